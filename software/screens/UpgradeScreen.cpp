#include "screens/UpgradeScreen.h"

#include "device/Device.h"
#include "dfu/Presence.h"
#include "dfu/UnitOperations.h"
#include "files/support_misc.h"
#include "ui/MainWindow.h"
#include "ui/ProgressBar.h"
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

// Long enough for the reactions to one step of the machine to be over, short enough not to be noticed.
constexpr int announce_settle_ms = 150;
// The writing is announced every quarter: often enough to know it goes on, seldom enough to listen to.
constexpr int progress_step = 25;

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
    : QObject(parent), window(window), worker(worker), machine(machine), settings(settings),
      backTimer(new QTimer(this)), announceTimer(new QTimer(this)), ruleInstaller(std::move(ruleInstaller)) {
    backTimer->setSingleShot(true);
    announceTimer->setSingleShot(true);
    announceTimer->setInterval(announce_settle_ms);
    connect(announceTimer, &QTimer::timeout, this, &UpgradeScreen::announceNow);
    connect(window->progressBar, &QProgressBar::valueChanged, this, &UpgradeScreen::barMoved);
    connect(backTimer, &QTimer::timeout, this, &UpgradeScreen::notBackExpired);

    connect(machine, &UpgradeMachine::otherProductFound, this, &UpgradeScreen::otherProduct);

    // The worker emits on its own thread: these are queued, in the order it emitted them.
    connect(worker, &DeviceWorker::downloadStarted, this, [this] {
        setPhase(Phase::writing);
        task = Task::download;
    });
    connect(worker, &DeviceWorker::progressed, this, &UpgradeScreen::progress);
    connect(worker, &DeviceWorker::downloadFailed, this, &UpgradeScreen::downloadFailed);
    connect(worker, &DeviceWorker::downloadEnded, this, &UpgradeScreen::downloaded);
    connect(worker, &DeviceWorker::readBackStarted, this, [this] { task = Task::upload; });
    for (const auto signal :
         {&DeviceWorker::readBackMatched, &DeviceWorker::readBackMismatched, &DeviceWorker::noUnitFound})
        connect(worker, signal, this, [this] { task = Task::none; });
    connect(worker, &DeviceWorker::diagnosisChanged, this, &UpgradeScreen::diagnosis);
    connect(worker, &DeviceWorker::carriedFileDamaged, this, &UpgradeScreen::programDamaged);
    connect(worker, &DeviceWorker::stepEntered, this, [this](DeviceWorker::Step step) {
        if (step == DeviceWorker::Step::searching)
            workerStartsOver();
    });
    // Emitted on the worker's thread after everything else it emitted.
    connect(worker, &QThread::finished, this, [this] {
        workerEnded = true;
        if (stopped)
            showStopped();
    });
    connect(machine, &QStateMachine::stopped, this, &UpgradeScreen::workflowStopped);

    if (QLabel* status = window->statusLabel) {
        // Its one link starts the rule's installation; nothing opens a browser.
        status->setOpenExternalLinks(false);
        connect(status, &QLabel::linkActivated, this, &UpgradeScreen::linkActivated);
    }
    if (QLabel* link = window->reportLink)
        connect(link, &QLabel::linkActivated, this, &UpgradeScreen::linkActivated);
}

void UpgradeScreen::announce(const QStringList& parts) {
    pendingAnnouncement = parts;
    announceTimer->start();
}

void UpgradeScreen::announceNow() {
    QStringList parts = pendingAnnouncement;
    // The machine offers the upgrade before it has the status line say which unit it is.
    if (offerPending && window && window->downloadMode && !window->verificationFailedShown)
        parts << Settings::fill_text(text("announce_offered"), {settings->desired_FW_revision});
    offerPending = false;
    QStringList sentences;
    for (QString part : parts) {
        part = part.trimmed();
        if (part.isEmpty())
            continue;
        // A caption ends without a full stop; the listener should hear where it ends.
        if (part.back().isLetterOrNumber())
            part += QLatin1Char('.');
        sentences << part;
    }
    const QString spoken = sentences.join(QLatin1Char(' '));
    if (!window || spoken.isEmpty() || spoken == lastAnnouncement)
        return;
    lastAnnouncement = spoken;
    window->announce(spoken);
}

QString UpgradeScreen::spokenStatus() const {
    return window && window->statusLabel ? window->statusLabel->accessibleName() : QString();
}

void UpgradeScreen::barMoved(int value) {
    if (phase != Phase::requested && phase != Phase::writing)
        return;
    const int milestone = value / progress_step * progress_step;
    if (milestone <= lastMilestone || milestone <= 0 || milestone >= 100)
        return;
    lastMilestone = milestone;
    announce({Settings::fill_text(text("announce_progress"), {QString::number(milestone)})});
}

// Under way from the click until a verdict or a failure; a unit that stays away past the limit ends it
// too (nothing runs until the user brings it back).
void UpgradeScreen::setPhase(Phase next) {
    phase = next;
    setNotBack(notBack);
}

void UpgradeScreen::setNotBack(bool value) {
    notBack = value;
    const bool now = !notBack && (phase == Phase::requested || phase == Phase::writing ||
                                  phase == Phase::restarting || phase == Phase::judging);
    if (now != underWay) {
        underWay = now;
        emit upgradeUnderWay(underWay);
    }
}

bool UpgradeScreen::machineIn(UpgradeMachine::Stage stage) const {
    return machine && machine->stage() == stage;
}

QString UpgradeScreen::text(const char* id) const {
    return settings->gui.text(QString::fromLatin1(id));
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
    if (!window)
        return;
    // Nothing the workflow reports afterwards replaces this.
    const bool damaged = !damagedFile.isEmpty();
    const QString record = damaged ? QStringLiteral("status_programDamaged") : QString::fromLatin1(id);
    window->setStatusText(settings->gui.text(record), damaged ? QStringList{damagedFile} : values);
    if (window->reportLink)
        window->reportLink->setVisible(damaged || failure || is_failure(record));
    announce({spokenStatus()});
}

// The unit's product name and firmware revision, from the machine's copy of the record. The window
// escapes them: the revision comes from the unit's flash and may hold anything.
QString UpgradeScreen::unitName() const {
    const QString name = machine ? machine->unit().info.OTP_info.product_name() : QString();
    return name.isEmpty() ? text("product_unknown") : name;
}

void UpgradeScreen::showRevisionText(bool failure) {
    if (!machine)
        return;
    const QString product = unitName();
    const QString revision = machine->unit().info.FW_revision;
    if (revision.isEmpty())
        show("status_devRevUnknown", {product}, failure);
    else if (Judgement::compare_revisions(revision, settings->desired_FW_revision) == Judgement::Order::newer)
        show("status_devRevNewer", {product, revision, settings->desired_FW_revision}, failure);
    else
        show("status_devRev", {product, revision}, failure);
}

bool UpgradeScreen::confirmInstall() {
    if (!machine || !window || !machineIn(UpgradeMachine::Stage::offered))
        return true;
    const Judgement::Judgement judged = Judgement::judge(machine->unit().info, settings->desired_FW_type,
                                                         settings->desired_FW_revision, have_service_build());
    if (!judged.needs_confirmation)
        return true;
    const QString unit_revision = machine->unit().info.FW_revision;
    const QString carried = settings->desired_FW_revision;
    const QString serial = machine->unit().serial;
    qInfo() << "Asking before installing the older firmware" << carried << "over" << unit_revision;
    QMessageBox box(QMessageBox::Warning, window->windowTitle(),
                    Settings::fill_text(text("confirm_downgrade"), {unit_revision, carried}),
                    QMessageBox::NoButton, window);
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
    if (!machine || !machineIn(UpgradeMachine::Stage::offered) || machine->unit().serial != serial ||
        machine->unit().info.FW_revision != unit_revision) {
        qInfo() << "The unit changed while the question stood: nothing installed";
        return false;
    }
    qInfo() << "Installing the older firmware confirmed";
    return true;
}

void UpgradeScreen::showNoUnitStatus() {
    // What stands in the way, in this window's words.
    const char* cause = lastDiagnosis == DFU::Cause::busy         ? "status_busy"
                        : lastDiagnosis == DFU::Cause::two_units  ? "status_twoUnits"
                        : lastDiagnosis == DFU::Cause::unreadable ? "status_unreadable"
                                                                  : nullptr;
    if (lastDiagnosis == DFU::Cause::access_denied) {
        showAccessDenied();
    } else if (cause && settings->gui.label(QString::fromLatin1(cause))) {
        show(cause);
    } else if (phase == Phase::restarting) {
        show(notBack ? "status_notBack" : "status_restarting");
    } else if (phase == Phase::failed) {
        show("status_downloadFailed", {reasonText(failure)});
    } else if (!UpgradeRecords::all_unfinished().empty()) {
        // A unit left half written (here or in an earlier run) needs the DFU-mode steps to come back.
        show("status_interruptedNoDev");
    } else if (!DFU::Presence::root_override().isEmpty() && worker && worker->presence) {
        // A test setting hides every real unit: the window says so instead of waiting for one.
        show("status_noDevSysfsRoot", {DFU::Presence::root_override()});
    } else {
        show("status_noDev");
    }
}

void UpgradeScreen::offerUpgrade() {
    if (!window || !machine)
        return;
    if (!damagedFile.isEmpty()) {
        window->disableDownload();
        return;
    }
    window->enableDownload();
    // A failed verification says so itself, right after (the state is in the configuration already
    // while its entry is announced).
    if (machineIn(UpgradeMachine::Stage::readBackDiffers))
        return;
    // Offered again after a failed download, or the unit came back without the new firmware.
    if (phase == Phase::failed || phase == Phase::judging)
        window->showVerificationFailed(text("button_downloadFailed"));
    if (phase == Phase::judging)
        setPhase(Phase::idle);
    if (window->verificationFailedShown) {
        announce({window->installButton->text(), spokenStatus()});
    } else {
        offerPending = true;
        announce({spokenStatus()});
    }
}

void UpgradeScreen::unitConnected() {
    backTimer->stop();
    if (phase == Phase::restarting) {
        qInfo() << "The unit is back after its upgrade";
        setPhase(Phase::judging);
        setNotBack(false);
    }
    if (phase == Phase::failed) {
        failedUnitJudged = true;
        if (machine && machine->unit().serial != failedSerial) {
            // Another unit took its place: it is shown as itself.
            qInfo() << "Another unit than the one of the failed upgrade:" << machine->unit().serial;
            dropFailure();
        }
    }
    show("status_devConn", {unitName()});
}

void UpgradeScreen::showRevision() {
    if (phase == Phase::failed) {
        show("status_downloadFailed", {reasonText(failure)});
    } else if (machine && machine->unit().upgrade_unfinished) {
        // Cut short in this run or an earlier one: its firmware may be anything now, which is expected.
        noteFailure(QStringLiteral("the last upgrade of unit %1 did not finish").arg(machine->unit().serial));
        show("status_interrupted", {unitName()});
    } else {
        showRevisionText();
    }
}

void UpgradeScreen::noUnit() {
    if (!window)
        return;
    ProgressBar* bar = window->progressBar;
    switch (phase) {
    case Phase::restarting:
        // The unit left to start its new firmware; the upgrade is not over until it is back and checked.
        bar->showProgress(text("bar_restarting"), bar->maximum());
        if (!backTimer->isActive())
            backTimer->start(back_limit_ms);
        break;
    case Phase::failed:
        if (!failedUnitJudged) {
            // Back without a unit from the failed download itself: the unit is read again right away.
            bar->showProgress(text("bar_failed"), bar->minimum());
            break;
        }
        // Judged again after its failure and now gone: the failure leaves with it.
        qInfo() << "The unit of the failed upgrade is gone";
        failure = DFU::Reason();
        [[fallthrough]];
    default:
        setPhase(Phase::idle);
        doneShown = false;
        bar->setFormat(QString()); // hidden: no caption of a phase that is over
        bar->hide();
        break;
    }
    showNoUnitStatus();
}

void UpgradeScreen::downloadRequested() {
    // Only a click that the machine takes starts an upgrade; any other (the A key enables the button in
    // any state) changes nothing on the screen.
    if (stopped || !machine ||
        !(machineIn(UpgradeMachine::Stage::offered) || machineIn(UpgradeMachine::Stage::readBackDiffers) ||
          machineIn(UpgradeMachine::Stage::blankOtp))) {
        qInfo() << "Install clicked while no upgrade can start: nothing done";
        return;
    }
    backTimer->stop();
    doneShown = false;
    setNotBack(false);
    // A new attempt: the last one's failure no longer stands.
    if (phase == Phase::failed)
        showRevisionText();
    failure = DFU::Reason();
    attemptSerial = machine->unit().serial;
    setPhase(Phase::requested);
    lastMilestone = 0;
    // Timed until the tool reports its progress (an old tool, a simulation without progress lines).
    window->progressBar->startAutoProgress(text("bar_writing"), 60.0);
    announce({text("bar_writing")});
}

void UpgradeScreen::verifying() {
    // A tool that has reported its progress will report the read-back's too: a timed fill would run
    // ahead of it and then fall back.
    if (toolReports)
        window->progressBar->showProgress(text("bar_verifying"), window->progressBar->minimum());
    else
        window->progressBar->startAutoProgress(text("bar_verifying"), 0.5);
    announce({text("bar_verifying")});
}

void UpgradeScreen::verified() {
    setPhase(Phase::idle);
    doneShown = true;
    window->progressBar->showProgress(text("bar_done"), window->progressBar->maximum());
    showRevisionText();
    announce({text("bar_done"), spokenStatus()});
}

void UpgradeScreen::verificationDiffers() {
    showRevisionText();
    ProgressBar* bar = window->progressBar;
    bar->timer->stop();
    bar->setValue(bar->minimum());
    bar->setFormat(QString());
    bar->hide();
    // The failure must not pass unseen: the install button, back in the bar's place and enabled, says so
    // until it is clicked again. After a failed download the cause is that download.
    if (phase == Phase::failed) {
        show("status_downloadFailed", {reasonText(failure)});
        window->showVerificationFailed(text("button_downloadFailed"));
    } else if (phase == Phase::judging) {
        noteFailure(QStringLiteral("the read-back differs from the image"));
        showRevisionText(true);
        window->showVerificationFailed();
        setPhase(Phase::idle);
    } else {
        // Found with the desired revision but other bytes: writing the image again repairs it.
        noteFailure(QStringLiteral("the unit's firmware differs from its revision's image"));
        if (machine)
            show("status_repair", {unitName(), machine->unit().info.FW_revision}, true);
        window->showVerificationFailed(text("button_repair"));
        setPhase(Phase::idle);
    }
    // The failure is said first, then what the status line adds.
    announce({window->installButton->text(), spokenStatus()});
}

void UpgradeScreen::otherProduct() {
    setPhase(Phase::idle);
    window->progressBar->hide();
    if (!machine)
        return;
    Device::ProductInfo desired;
    desired.type = settings->desired_FW_type;
    show("status_otherProduct", {unitName(), desired.product_name_full()});
}

void UpgradeScreen::progress(int tool_phase, int percent) {
    ProgressBar* bar = window ? window->progressBar : nullptr;
    if (!bar)
        return;
    // Any run's percentages (the reads of a unit's information print them too) show that this tool
    // reports them; only those of the download and the read-back move the bar.
    toolReports = true;
    const auto step = DFU::Progress::Phase(tool_phase);
    if (task == Task::download && step == DFU::Progress::erase)
        bar->showProgress(text("bar_erasing"), UpgradeSteps::download_percent(step, percent));
    else if (task == Task::download && step == DFU::Progress::download)
        bar->showProgress(text("bar_writingPhase"), UpgradeSteps::download_percent(step, percent));
    else if (task == Task::upload && tool_phase == DFU::Progress::upload)
        bar->showProgress(text("bar_verifying"), percent);
}

void UpgradeScreen::downloadFailed(const DFU::Reason& reason) {
    qInfo() << "Upgrade failed:" << reason.english();
    noteFailure(QStringLiteral("the upgrade could not be written"), reason.english());
    failure = reason;
    failedSerial = attemptSerial;
    setPhase(Phase::failed);
    failedUnitJudged = false;
    startsSinceFailure = 0;
}

void UpgradeScreen::downloaded() {
    task = Task::none;
    if (phase != Phase::writing)
        return;
    qInfo() << (stopped ? "The upgrade is written; the workflow has stopped, so it is not checked"
                        : "The upgrade is written; waiting for the unit to restart");
    setPhase(Phase::restarting);
}

// The worker lists again from scratch: the first time after a failed download that is the download's own
// end; a second time, before the unit was read again, means it was not found.
void UpgradeScreen::workerStartsOver() {
    if (phase != Phase::failed || failedUnitJudged || ++startsSinceFailure < 2)
        return;
    qInfo() << "The unit of the failed upgrade is gone";
    dropFailure();
    if (!stopped && machine && machineIn(UpgradeMachine::Stage::noUnit))
        showNoUnitStatus();
}

void UpgradeScreen::dropFailure() {
    setPhase(Phase::idle);
    failure = DFU::Reason();
    if (!window || stopped)
        return;
    window->progressBar->timer->stop();
    window->progressBar->setFormat(QString());
    window->progressBar->hide();
}

void UpgradeScreen::workflowStopped() {
    stopped = true;
    if (!window)
        return;
    window->disableDownload();
    backTimer->stop();
    // A download goes on until the image is written; the final screen waits for the worker's last word.
    if (worker && (worker->isRunning() || worker->isFinished()) && !workerEnded) {
        if (worker->isDownloading() && !(programEnding && programEnding()))
            show("status_finishingStop");
        return;
    }
    showStopped();
}

void UpgradeScreen::showStopped() {
    if (!window)
        return;
    ProgressBar* bar = window->progressBar;
    window->disableDownload();
    switch (phase) {
    case Phase::restarting:
    case Phase::judging:
        qInfo() << "Workflow stopped: the upgrade is written but not checked";
        bar->showProgress(text("bar_writtenNotChecked"), bar->maximum());
        show("status_stoppedWritten");
        break;
    case Phase::failed:
        qInfo() << "Workflow stopped after a failed upgrade";
        bar->showProgress(text("bar_failed"), bar->minimum());
        show("status_stoppedFailed", {reasonText(failure)});
        break;
    default:
        // A verified unit keeps its result; anything else was cut short and is over.
        if (doneShown)
            break;
        qInfo() << "Workflow stopped";
        bar->timer->stop();
        bar->setFormat(QString());
        bar->hide();
        show("status_stopped");
        break;
    }
}

void UpgradeScreen::diagnosis(DFU::Cause cause) {
    lastDiagnosis = cause;
    if (cause != DFU::Cause::access_denied && rule != Rule::installing)
        rule = Rule::offered;
    if (cause != DFU::Cause::none)
        noteFailure(QStringLiteral("a unit could not be used"), DFU::log_name(cause));
    if (machine && machineIn(UpgradeMachine::Stage::noUnit))
        showNoUnitStatus();
}

void UpgradeScreen::notBackExpired() {
    if (phase != Phase::restarting || !window || !machine || !machine->isRunning() ||
        !machineIn(UpgradeMachine::Stage::noUnit))
        return;
    setNotBack(true);
    noteFailure(QStringLiteral("the unit did not come back after its upgrade"));
    qInfo() << "The unit has not come back within" << back_limit_ms / 1000.0 << "s after its upgrade";
    window->progressBar->showProgress(text("bar_notBack"), window->progressBar->minimum());
    showNoUnitStatus();
}

void UpgradeScreen::linkActivated(const QString& link) {
    if (link == save_report_link)
        emit reportRequested();
    else if (link == install_rule_link)
        installRule();
}

void UpgradeScreen::installRule() {
    if (rule == Rule::installing)
        return;
    if (!ruleInstaller.start)
        return;
    const bool started =
        ruleInstaller.start(this, [this](RuleInstaller::Outcome outcome, const QString& words) {
            rule = outcome == RuleInstaller::Outcome::installed   ? Rule::installed
                   : outcome == RuleInstaller::Outcome::dismissed ? Rule::dismissed
                                                                  : Rule::failed;
            ruleWords = words;
            if (machine && machineIn(UpgradeMachine::Stage::noUnit))
                showNoUnitStatus();
        });
    if (!started)
        return;
    rule = Rule::installing;
    if (machine && machineIn(UpgradeMachine::Stage::noUnit))
        showNoUnitStatus();
}

// Installed, the unit is triggered again and read within a poll; the text says what to do if it is not.
void UpgradeScreen::showAccessDenied() {
    const QString command = ruleInstaller.command ? ruleInstaller.command() : QString();
    switch (rule) {
    case Rule::installing:
        show("status_ruleInstalling");
        break;
    case Rule::installed:
        show("status_ruleInstalled");
        break;
    case Rule::dismissed:
        show("status_ruleDismissed", {command});
        break;
    case Rule::failed:
        show("status_ruleFailed", {ruleWords, command});
        break;
    case Rule::offered:
        show(!ruleInstaller.available || !ruleInstaller.available() ? "status_accessDenied"
                                                                    : "status_accessDeniedInstall",
             {command});
        break;
    }
}

void UpgradeScreen::programDamaged(const QString& file) {
    if (damagedFile.isEmpty())
        qWarning() << "The program is damaged: its file" << file
                   << "is not as it was built. No upgrade is offered.";
    damagedFile = file;
    backTimer->stop();
    task = Task::none;
    setPhase(Phase::idle);
    if (!window)
        return;
    window->disableDownload();
    window->progressBar->timer->stop();
    window->progressBar->hide();
    show("status_programDamaged");
}
