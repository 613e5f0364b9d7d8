#include "screens/UpgradeScreen.h"

#include "screens/Announcer.h"
#include "screens/RuleOffer.h"
#include "screens/UpgradeAttempt.h"

#include "device/Device.h"
#include "dfu/Presence.h"
#include "dfu/UnitOperations.h"
#include "files/support_misc.h"
#include "ui/MainWindow.h"
#include "ui/Settings.h"
#include "workflow/DeviceWorker.h"
#include "workflow/Judgement.h"
#include "workflow/UpgradeMachine.h"
#include "workflow/UpgradeRecords.h"
#include "workflow/UpgradeSteps.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

const QString install_rule_link = QStringLiteral("install-udev-rule");
const QString save_report_link = QStringLiteral("save-report");

// The states in which something went wrong: their status line offers a report for support.
bool is_failure(const QString& id) {
    static const QStringList failures = {
        QStringLiteral("status_downloadFailed"),      QStringLiteral("status_notBack"),
        QStringLiteral("status_unreadable"),          QStringLiteral("status_accessDenied"),
        QStringLiteral("status_accessDeniedInstall"), QStringLiteral("status_ruleDismissed"),
        QStringLiteral("status_ruleFailed"),          QStringLiteral("status_busy"),
        QStringLiteral("status_interrupted"),         QStringLiteral("status_interruptedNoDev"),
        QStringLiteral("status_stoppedFailed"),
    };
    return failures.contains(id);
}

} // namespace

UpgradeScreen::UpgradeScreen(MainWindow* window, DeviceWorker* worker, UpgradeMachine* machine,
                             const Settings::Settings* settings, RuleInstaller ruleInstaller, QObject* parent)
    : QObject(parent), window_(window), worker_(worker), machine_(machine), settings_(settings),
      backTimer_(new QTimer(this)), announcer_(new Announcer(window, settings, this)),
      attempt_(new UpgradeAttempt(this)), ruleOffer_(new RuleOffer(std::move(ruleInstaller), this)) {
    backTimer_->setSingleShot(true);
    connect(backTimer_, &QTimer::timeout, this, &UpgradeScreen::notBackExpired);
    connect(attempt_, &UpgradeAttempt::underWayChanged, this, &UpgradeScreen::upgradeUnderWay);
    connect(ruleOffer_, &RuleOffer::ended, this, [this] {
        if (machine_ && machineIn(UpgradeMachine::Stage::noUnit))
            showNoUnitStatus();
    });

    connect(machine_, &UpgradeMachine::otherProductFound, this, &UpgradeScreen::otherProduct);

    // The worker emits on its own thread: these are queued, in the order it emitted them.
    connect(worker_, &DeviceWorker::downloadStarted, this, [this] {
        setPhase(Phase::writing);
        attempt_->task = Task::download;
    });
    connect(worker_, &DeviceWorker::progressed, this, &UpgradeScreen::progress);
    connect(worker_, &DeviceWorker::downloadFailed, this, &UpgradeScreen::downloadFailed);
    connect(worker_, &DeviceWorker::downloadEnded, this, &UpgradeScreen::downloaded);
    connect(worker_, &DeviceWorker::readBackStarted, this, [this] { attempt_->task = Task::upload; });
    for (const auto signal :
         {&DeviceWorker::readBackMatched, &DeviceWorker::readBackMismatched, &DeviceWorker::noUnitFound})
        connect(worker_, signal, this, [this] { attempt_->task = Task::none; });
    connect(worker_, &DeviceWorker::diagnosisChanged, this, &UpgradeScreen::diagnosis);
    connect(worker_, &DeviceWorker::carriedFileDamaged, this, &UpgradeScreen::programDamaged);
    connect(worker_, &DeviceWorker::stepEntered, this, [this](DeviceWorker::Step step) {
        if (step == DeviceWorker::Step::searching)
            workerStartsOver();
    });
    // Emitted on the worker's thread after everything else it emitted.
    connect(worker_, &QThread::finished, this, [this] {
        workerEnded_ = true;
        if (stopped_)
            showStopped();
    });
    connect(machine_, &QStateMachine::stopped, this, &UpgradeScreen::workflowStopped);

    if (QLabel* status = window_->statusLabel) {
        // Its one link starts the rule's installation; nothing opens a browser.
        status->setOpenExternalLinks(false);
        connect(status, &QLabel::linkActivated, this, &UpgradeScreen::linkActivated);
    }
    if (QLabel* link = window_->reportLink)
        connect(link, &QLabel::linkActivated, this, &UpgradeScreen::linkActivated);
}

void UpgradeScreen::announce(const QStringList& parts) {
    announcer_->announce(parts);
}

QString UpgradeScreen::spokenStatus() const {
    return announcer_->spokenStatus();
}

UpgradeScreen::Phase UpgradeScreen::phase() const {
    return attempt_->phase();
}

// The announcer follows the writing from the click until the tool has written the image.
void UpgradeScreen::setPhase(Phase next) {
    attempt_->setPhase(next);
    announcer_->followWriting(next == Phase::requested || next == Phase::writing);
}

bool UpgradeScreen::machineIn(UpgradeMachine::Stage stage) const {
    return machine_ && machine_->stage() == stage;
}

QString UpgradeScreen::text(const char* id) const {
    return settings_->gui.text(QString::fromLatin1(id));
}

QString UpgradeScreen::reasonText(const DFU::Reason& reason) const {
    using Kind = DFU::Reason::Kind;
    switch (reason.kind) {
    case Kind::tool_said:
        // The tool's words, as it wrote them.
        return reason.words;
    case Kind::timed_out:
        return text("reason_timedOut");
    case Kind::stopped:
        return text("reason_stopped");
    case Kind::crashed:
        return text("reason_crashed");
    case Kind::exit_code:
        return Settings::fill_text(text("reason_exitCode"), {QString::number(reason.exit_code)});
    }
    return reason.english();
}

void UpgradeScreen::noteFailure(const QString& what, const QString& cause) {
    lastFailure_ = {what, cause};
}

void UpgradeScreen::show(const char* id, const QStringList& values, bool failure) {
    if (!window_)
        return;
    // Nothing the workflow reports afterwards replaces this.
    const bool damaged = !damagedFile_.isEmpty();
    const QString record = damaged ? QStringLiteral("status_programDamaged") : QString::fromLatin1(id);
    window_->setStatusText(settings_->gui.text(record), damaged ? QStringList{damagedFile_} : values);
    if (window_->reportLink)
        window_->reportLink->setVisible(damaged || failure || is_failure(record));
    announce({spokenStatus()});
}

// The unit's product name and firmware revision, from the machine's copy of the record. The window
// escapes them: the revision comes from the unit's flash and may hold anything.
QString UpgradeScreen::unitName() const {
    const QString name = machine_ ? machine_->unit().info.OTP_info.product_name() : QString();
    return name.isEmpty() ? text("product_unknown") : name;
}

void UpgradeScreen::showRevisionText(bool failure) {
    if (!machine_)
        return;
    const QString product = unitName();
    const QString revision = machine_->unit().info.FW_revision;
    if (revision.isEmpty())
        show("status_devRevUnknown", {product}, failure);
    else if (Judgement::compare_revisions(revision, settings_->desired_FW_revision) ==
             Judgement::Order::newer)
        show("status_devRevNewer", {product, revision, settings_->desired_FW_revision}, failure);
    else
        show("status_devRev", {product, revision}, failure);
}

bool UpgradeScreen::confirmInstall() {
    if (!machine_ || !window_ || !machineIn(UpgradeMachine::Stage::offered))
        return true;
    const Judgement::Judgement judged =
        Judgement::judge(machine_->unit().info, settings_->desired_FW_type, settings_->desired_FW_revision,
                         have_service_build());
    if (!judged.needs_confirmation)
        return true;
    const QString unit_revision = machine_->unit().info.FW_revision;
    const QString carried = settings_->desired_FW_revision;
    const QString serial = machine_->unit().serial;
    qInfo() << "Asking before installing the older firmware" << carried << "over" << unit_revision;
    QMessageBox box(QMessageBox::Warning, window_->windowTitle(),
                    Settings::fill_text(text("confirm_downgrade"), {unit_revision, carried}),
                    QMessageBox::NoButton, window_);
    box.setTextFormat(Qt::RichText);
    QPushButton* install = box.addButton(Settings::fill_text(text("confirm_downgradeInstall"), {carried}),
                                         QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(text("confirm_downgradeCancel"), QMessageBox::RejectRole);
    // Enter and Escape both keep the newer firmware; only a deliberate choice installs the older one.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() != install) {
        qInfo() << "Installing the older firmware cancelled";
        return false;
    }
    // The unit may have changed while the question stood.
    if (!machine_ || !machineIn(UpgradeMachine::Stage::offered) || machine_->unit().serial != serial ||
        machine_->unit().info.FW_revision != unit_revision) {
        qInfo() << "The unit changed while the question stood: nothing installed";
        return false;
    }
    qInfo() << "Installing the older firmware confirmed";
    return true;
}

void UpgradeScreen::showNoUnitStatus() {
    // What stands in the way, in this window's words.
    const char* cause = lastDiagnosis_ == DFU::Cause::busy         ? "status_busy"
                        : lastDiagnosis_ == DFU::Cause::two_units  ? "status_twoUnits"
                        : lastDiagnosis_ == DFU::Cause::unreadable ? "status_unreadable"
                                                                   : nullptr;
    if (lastDiagnosis_ == DFU::Cause::access_denied) {
        showAccessDenied();
    } else if (cause && settings_->gui.label(QString::fromLatin1(cause))) {
        show(cause);
    } else if (phase() == Phase::restarting) {
        show(attempt_->notBack() ? "status_notBack" : "status_restarting");
    } else if (phase() == Phase::failed) {
        show("status_downloadFailed", {reasonText(attempt_->failure())});
    } else if (!UpgradeRecords::all_unfinished().empty()) {
        // A unit left half written (here or in an earlier run) needs the DFU-mode steps to come back.
        show("status_interruptedNoDev");
    } else if (!DFU::Presence::root_override().isEmpty() && worker_ && worker_->presence) {
        // A test setting hides every real unit: the window says so instead of waiting for one.
        show("status_noDevSysfsRoot", {DFU::Presence::root_override()});
    } else {
        show("status_noDev");
    }
}

void UpgradeScreen::offerUpgrade() {
    if (!window_ || !machine_)
        return;
    if (!damagedFile_.isEmpty()) {
        window_->disableDownload();
        return;
    }
    window_->enableDownload();
    // A failed verification says so itself, right after (the state is in the configuration already
    // while its entry is announced).
    if (machineIn(UpgradeMachine::Stage::readBackDiffers))
        return;
    // Offered again after a failed download, or the unit came back without the new firmware.
    if (phase() == Phase::failed || phase() == Phase::judging)
        window_->showVerificationFailed(text("button_downloadFailed"));
    if (phase() == Phase::judging)
        setPhase(Phase::idle);
    if (window_->verificationFailedShown) {
        announce({window_->installButton->text(), spokenStatus()});
    } else {
        announcer_->offerNext();
        announce({spokenStatus()});
    }
}

void UpgradeScreen::unitConnected() {
    backTimer_->stop();
    if (phase() == Phase::restarting) {
        qInfo() << "The unit is back after its upgrade";
        setPhase(Phase::judging);
        attempt_->setNotBack(false);
    }
    if (phase() == Phase::failed) {
        if (!attempt_->judgedAgain(machine_ ? machine_->unit().serial : QString()) && machine_) {
            // Another unit took its place: it is shown as itself.
            qInfo() << "Another unit than the one of the failed upgrade:" << machine_->unit().serial;
            dropFailure();
        }
    }
    show("status_devConn", {unitName()});
}

void UpgradeScreen::showRevision() {
    if (phase() == Phase::failed) {
        show("status_downloadFailed", {reasonText(attempt_->failure())});
    } else if (machine_ && machine_->unit().upgrade_unfinished) {
        // Cut short in this run or an earlier one: its firmware may be anything now, which is expected.
        noteFailure(
            QStringLiteral("the last upgrade of unit %1 did not finish").arg(machine_->unit().serial));
        show("status_interrupted", {unitName()});
    } else {
        showRevisionText();
    }
}

void UpgradeScreen::noUnit() {
    if (!window_)
        return;
    switch (phase()) {
    case Phase::restarting:
        // The unit left to start its new firmware; the upgrade is not over until it is back and checked.
        window_->showProgressFull(text("bar_restarting"));
        if (!backTimer_->isActive())
            backTimer_->start(back_limit_ms);
        break;
    case Phase::failed:
        if (!attempt_->failedUnitJudged()) {
            // Back without a unit from the failed download itself: the unit is read again right away.
            window_->showProgressEmpty(text("bar_failed"));
            break;
        }
        // Judged again after its failure and now gone: the failure leaves with it.
        qInfo() << "The unit of the failed upgrade is gone";
        attempt_->clearFailure();
        [[fallthrough]];
    default:
        setPhase(Phase::idle);
        doneShown_ = false;
        window_->hideProgress();
        break;
    }
    showNoUnitStatus();
}

void UpgradeScreen::downloadRequested() {
    // Only a click that the machine takes starts an upgrade; any other (the A key enables the button in
    // any state) changes nothing on the screen.
    if (stopped_ || !machine_ ||
        !(machineIn(UpgradeMachine::Stage::offered) || machineIn(UpgradeMachine::Stage::readBackDiffers) ||
          machineIn(UpgradeMachine::Stage::blankOtp))) {
        qInfo() << "Install clicked while no upgrade can start: nothing done";
        return;
    }
    backTimer_->stop();
    doneShown_ = false;
    attempt_->setNotBack(false);
    // A new attempt: the last one's failure no longer stands.
    if (phase() == Phase::failed)
        showRevisionText();
    attempt_->begin(machine_->unit().serial);
    setPhase(Phase::requested);
    announcer_->newWriting();
    // Timed until the tool reports its progress (an old tool, a simulation without progress lines).
    window_->startProgressFill(text("bar_writing"), 60.0);
    announce({text("bar_writing")});
}

void UpgradeScreen::verifying() {
    // A tool that has reported its progress will report the read-back's too: a timed fill would run
    // ahead of it and then fall back.
    if (attempt_->toolReports)
        window_->showProgressEmpty(text("bar_verifying"));
    else
        window_->startProgressFill(text("bar_verifying"), 0.5);
    announce({text("bar_verifying")});
}

void UpgradeScreen::verified() {
    setPhase(Phase::idle);
    doneShown_ = true;
    window_->showProgressFull(text("bar_done"));
    showRevisionText();
    announce({text("bar_done"), spokenStatus()});
}

void UpgradeScreen::verificationDiffers() {
    showRevisionText();
    window_->hideProgress();
    // The failure must not pass unseen: the install button, back in the bar's place and enabled, says so
    // until it is clicked again. After a failed download the cause is that download.
    if (phase() == Phase::failed) {
        show("status_downloadFailed", {reasonText(attempt_->failure())});
        window_->showVerificationFailed(text("button_downloadFailed"));
    } else if (phase() == Phase::judging) {
        noteFailure(QStringLiteral("the read-back differs from the image"));
        showRevisionText(true);
        window_->showVerificationFailed();
        setPhase(Phase::idle);
    } else {
        // Found with the desired revision but other bytes: writing the image again repairs it.
        noteFailure(QStringLiteral("the unit's firmware differs from its revision's image"));
        if (machine_)
            show("status_repair", {unitName(), machine_->unit().info.FW_revision}, true);
        window_->showVerificationFailed(text("button_repair"));
        setPhase(Phase::idle);
    }
    // The failure is said first, then what the status line adds.
    announce({window_->installButton->text(), spokenStatus()});
}

void UpgradeScreen::otherProduct() {
    setPhase(Phase::idle);
    window_->hideProgress();
    if (!machine_)
        return;
    Device::ProductInfo desired;
    desired.type = settings_->desired_FW_type;
    show("status_otherProduct", {unitName(), desired.product_name_full()});
}

void UpgradeScreen::progress(int tool_phase, int percent) {
    if (!window_)
        return;
    // Any run's percentages (the reads of a unit's information print them too) show that this tool
    // reports them; only those of the download and the read-back move the bar.
    attempt_->toolReports = true;
    const Task task = attempt_->task;
    const auto step = DFU::Progress::Phase(tool_phase);
    if (task == Task::download && step == DFU::Progress::erase)
        window_->showProgress(text("bar_erasing"), UpgradeSteps::download_percent(step, percent));
    else if (task == Task::download && step == DFU::Progress::download)
        window_->showProgress(text("bar_writingPhase"), UpgradeSteps::download_percent(step, percent));
    else if (task == Task::upload && step == DFU::Progress::upload)
        window_->showProgress(text("bar_verifying"), percent);
}

void UpgradeScreen::downloadFailed(const DFU::Reason& reason) {
    qInfo() << "Upgrade failed:" << reason.english();
    noteFailure(QStringLiteral("the upgrade could not be written"), reason.english());
    attempt_->fail(reason);
    announcer_->followWriting(false);
}

void UpgradeScreen::downloaded() {
    attempt_->task = Task::none;
    if (phase() != Phase::writing)
        return;
    qInfo() << (stopped_ ? "The upgrade is written; the workflow has stopped, so it is not checked"
                         : "The upgrade is written; waiting for the unit to restart");
    setPhase(Phase::restarting);
}

// The worker lists again from scratch: the first time after a failed download that is the download's own
// end; a second time, before the unit was read again, means it was not found.
void UpgradeScreen::workerStartsOver() {
    if (!attempt_->failedUnitNotFound())
        return;
    qInfo() << "The unit of the failed upgrade is gone";
    dropFailure();
    if (!stopped_ && machine_ && machineIn(UpgradeMachine::Stage::noUnit))
        showNoUnitStatus();
}

void UpgradeScreen::dropFailure() {
    setPhase(Phase::idle);
    attempt_->clearFailure();
    if (!window_ || stopped_)
        return;
    window_->hideProgress();
}

void UpgradeScreen::workflowStopped() {
    stopped_ = true;
    if (!window_)
        return;
    window_->disableDownload();
    backTimer_->stop();
    // A download goes on until the image is written; the final screen waits for the worker's last word.
    if (worker_ && (worker_->isRunning() || worker_->isFinished()) && !workerEnded_) {
        if (worker_->isDownloading() && !(programEnding && programEnding()))
            show("status_finishingStop");
        return;
    }
    showStopped();
}

void UpgradeScreen::showStopped() {
    if (!window_)
        return;
    window_->disableDownload();
    switch (phase()) {
    case Phase::restarting:
    case Phase::judging:
        qInfo() << "Workflow stopped: the upgrade is written but not checked";
        window_->showProgressFull(text("bar_writtenNotChecked"));
        show("status_stoppedWritten");
        break;
    case Phase::failed:
        qInfo() << "Workflow stopped after a failed upgrade";
        window_->showProgressEmpty(text("bar_failed"));
        show("status_stoppedFailed", {reasonText(attempt_->failure())});
        break;
    default:
        // A verified unit keeps its result; anything else was cut short and is over.
        if (doneShown_)
            break;
        qInfo() << "Workflow stopped";
        window_->hideProgress();
        show("status_stopped");
        break;
    }
}

void UpgradeScreen::diagnosis(DFU::Cause cause) {
    lastDiagnosis_ = cause;
    if (cause != DFU::Cause::access_denied)
        ruleOffer_->reset();
    if (cause != DFU::Cause::none)
        noteFailure(QStringLiteral("a unit could not be used"), DFU::log_name(cause));
    if (machine_ && machineIn(UpgradeMachine::Stage::noUnit))
        showNoUnitStatus();
}

void UpgradeScreen::notBackExpired() {
    if (phase() != Phase::restarting || !window_ || !machine_ || !machine_->isRunning() ||
        !machineIn(UpgradeMachine::Stage::noUnit))
        return;
    attempt_->setNotBack(true);
    noteFailure(QStringLiteral("the unit did not come back after its upgrade"));
    qInfo() << "The unit has not come back within" << back_limit_ms / 1000.0 << "s after its upgrade";
    window_->showProgressEmpty(text("bar_notBack"));
    showNoUnitStatus();
}

void UpgradeScreen::linkActivated(const QString& link) {
    if (link == save_report_link)
        emit reportRequested();
    else if (link == install_rule_link)
        installRule();
}

void UpgradeScreen::installRule() {
    if (ruleOffer_->install() && machine_ && machineIn(UpgradeMachine::Stage::noUnit))
        showNoUnitStatus();
}

void UpgradeScreen::showAccessDenied() {
    const RuleOffer::Status status = ruleOffer_->status();
    show(status.id, status.values);
}

void UpgradeScreen::programDamaged(const QString& file) {
    if (damagedFile_.isEmpty())
        qWarning() << "The program is damaged: its file" << file
                   << "is not as it was built. No upgrade is offered.";
    damagedFile_ = file;
    backTimer_->stop();
    attempt_->task = Task::none;
    setPhase(Phase::idle);
    if (!window_)
        return;
    window_->disableDownload();
    window_->hideProgress();
    show("status_programDamaged");
}
