/*
 * Builds the upgrade decision machine: one flat state per stage, entered after each unit the
 * worker reads and left again when the worker reports no unit. Worker signals reach it only
 * through the relay, and the four guarded transitions out of noUnit pick the next stage from the
 * worker's record judged against the desired firmware. Entering a stage emits stageChanged and
 * that stage's own signals. Entering writing or verifying gives the worker its command for the
 * unit number copied when noUnit was left.
 */
#include "workflow/UpgradeMachine.h"

#include "files/support_misc.h"

#include <QDebug>

// The guard is kept in the transition and is called again on every event that reaches it.
GuardedTransition::GuardedTransition(const QObject* sender, const char* signal, Guard guard)
    : QSignalTransition(sender, signal), guard_(std::move(guard)) {}

bool GuardedTransition::eventTest(QEvent* event) {
    // The signal test comes first, so the guard runs only for this transition's own signal and
    // never for events of other signals.
    return QSignalTransition::eventTest(event) && guard_();
}

// Each worker signal is re-emitted through a signal-to-signal connection; the relay has the
// machine as its parent, so these connections last as long as the machine.
WorkerRelay::WorkerRelay(DeviceWorker* worker, QObject* parent) : QObject(parent) {
    connect(worker, &DeviceWorker::noUnitFound, this, &WorkerRelay::noUnitFound);
    connect(worker, &DeviceWorker::unitFound, this, &WorkerRelay::unitFound);
    connect(worker, &DeviceWorker::readBackMismatched, this, &WorkerRelay::readBackMismatched);
    connect(worker, &DeviceWorker::readBackMatched, this, &WorkerRelay::readBackMatched);
}

// Codes follow the state names given in the constructor: for example Stage::verified maps to "B6",
// and no stage has B5.
QString UpgradeMachine::stageCode(Stage stage) {
    switch (stage) {
    case Stage::stopped:
        return QString();
    case Stage::noUnit:
        return QStringLiteral("B1");
    case Stage::offered:
        return QStringLiteral("B2");
    case Stage::writing:
        return QStringLiteral("B3");
    case Stage::verifying:
        return QStringLiteral("B4");
    case Stage::verified:
        return QStringLiteral("B6");
    case Stage::readBackDiffers:
        return QStringLiteral("B7");
    case Stage::otherProduct:
        return QStringLiteral("B8");
    case Stage::blankOtp:
        return QStringLiteral("B9");
    }
    // Reached only for a value that is none of the enumerators.
    return QString();
}

// The trace of the first guard is part of the log that support reads.
bool UpgradeMachine::hasDesiredType() const {
    const DFU::DeviceInfo& info = worker_->unit().info;
    qDebug("device_has_valid_type(%i): valid %i, device_type: %i", int(desired_.type), int(info.valid),
           int(info.device_type));
    // An invalid record never counts as the desired type, whatever its device_type says.
    return info.valid && info.device_type == desired_.type;
}

// Reads the worker's record, not unit_: the guards run while noUnit is still active, before its
// exited handler copies the record. Each guard calls this anew, so one unitFound can judge the
// same record several times.
Judgement::Judgement UpgradeMachine::judgement() const {
    const ConnectedUnit& unit = worker_->unit();
    return Judgement::judge(unit.info, desired_.type, desired_.revision, have_service_build(),
                            unit.upgrade_unfinished);
}

bool UpgradeMachine::hasBlankOtp() const {
    return judgement().verdict == Judgement::Verdict::blank_OTP;
}

// An invalid record, or one of the desired type, is never another product, even when the verdict
// is other_product.
bool UpgradeMachine::isOtherProduct() const {
    return worker_->unit().info.valid && !hasDesiredType() &&
           judgement().verdict == Judgement::Verdict::other_product;
}

// Four verdicts lead to the offer: upgrade, unknown_revision, downgrade and interrupted; any other
// verdict, or another type, fails this guard.
bool UpgradeMachine::needsUpgrade() const {
    if (!hasDesiredType())
        return false;
    const Judgement::Verdict verdict = judgement().verdict;
    return verdict == Judgement::Verdict::upgrade || verdict == Judgement::Verdict::unknown_revision ||
           verdict == Judgement::Verdict::downgrade || verdict == Judgement::Verdict::interrupted;
}

// An up-to-date unit still gets checked: this guard leads to verifying, where its flash is read
// back and compared.
bool UpgradeMachine::isUpToDate() const {
    return hasDesiredType() && judgement().verdict == Judgement::Verdict::same_revision;
}

// The state is created without a parent; addState hands it to the machine, which then owns it.
// states_ maps the stage to it for stage() and connectStages.
QState* UpgradeMachine::addStage(Stage stage, const char* name) {
    QState* state = new QState();
    state->setObjectName(QString::fromLatin1(name));
    addState(state);
    states_[stage] = state;
    connect(state, &QState::entered, this, [this, stage] { emit stageChanged(stage); });
    return state;
}

UpgradeMachine::UpgradeMachine(DeviceWorker* worker, DesiredFirmware desired, QObject* parent)
    : QStateMachine(parent), worker_(worker), relay_(new WorkerRelay(worker, this)),
      desired_(std::move(desired)) {
    // Registered so that Stage can travel through queued connections between threads.
    qRegisterMetaType<UpgradeMachine::Stage>();
    // The names are the log's.
    QState* noUnit = addStage(Stage::noUnit, "B1: No (DFU-SE) dev. conn.");
    QState* offered = addStage(Stage::offered, "B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
    QState* writing = addStage(Stage::writing, "B3: Upgrading FW");
    QState* verifying = addStage(Stage::verifying, "B4: Uploading and verifying FW");
    QState* verified = addStage(Stage::verified, "B6: FW in dev. matches");
    QState* differs = addStage(Stage::readBackDiffers, "B7: FW in dev. differs");
    QState* other = addStage(Stage::otherProduct, "B8: Invalid (DFU-SE) dev. conn.");
    QState* blank = addStage(Stage::blankOtp, "B9: Conn. to (DFU-SE) dev. with Empty OTP.");
    setInitialState(noUnit);

    // Tried in this order; the first guard that holds wins.
    const auto guarded = [this, noUnit](GuardedTransition::Guard guard, QState* target) {
        // A string-based signal because GuardedTransition takes QSignalTransition's old-style
        // sender and signal arguments. A unitFound for which no guard holds finds no transition
        // and leaves the machine in noUnit.
        auto* transition = new GuardedTransition(relay_, SIGNAL(unitFound()), std::move(guard));
        transition->setTargetState(target);
        noUnit->addTransition(transition);
    };
    guarded([this] { return hasBlankOtp(); }, blank);
    guarded([this] { return isOtherProduct(); }, other);
    guarded([this] { return needsUpgrade(); }, offered);
    guarded([this] { return isUpToDate(); }, verifying);

    // A download request is followed only in offered, readBackDiffers and blankOtp; in any other
    // stage the signal finds no transition and is dropped.
    offered->addTransition(this, &UpgradeMachine::downloadRequested, writing);
    offered->addTransition(relay_, &WorkerRelay::noUnitFound, noUnit);
    // Writing is left only when the worker reports no unit, which leads back to noUnit, whose
    // entry clears unit_.
    writing->addTransition(relay_, &WorkerRelay::noUnitFound, noUnit);
    verifying->addTransition(relay_, &WorkerRelay::readBackMatched, verified);
    verifying->addTransition(relay_, &WorkerRelay::readBackMismatched, differs);
    // The unit is gone before its verification ended: no verdict will come for it.
    verifying->addTransition(relay_, &WorkerRelay::noUnitFound, noUnit);
    // verified and otherProduct end only with the unit's removal, so a new unit is judged only
    // after noUnit is entered again.
    verified->addTransition(relay_, &WorkerRelay::noUnitFound, noUnit);
    differs->addTransition(this, &UpgradeMachine::downloadRequested, writing);
    differs->addTransition(relay_, &WorkerRelay::noUnitFound, noUnit);
    other->addTransition(relay_, &WorkerRelay::noUnitFound, noUnit);
    blank->addTransition(this, &UpgradeMachine::downloadRequested, writing);
    blank->addTransition(relay_, &WorkerRelay::noUnitFound, noUnit);

    connectStages();
}

UpgradeMachine::Stage UpgradeMachine::stage() const {
    // configuration() holds the active states; the states are flat, so at most one stage is
    // active. Before start or after stop, no state is active and stopped is returned.
    const QSet<QAbstractState*> active = configuration();
    for (const auto& [stage, state] : states_)
        if (active.contains(state))
            return stage;
    return Stage::stopped;
}

void UpgradeMachine::connectStages() {
    // Entering noUnit withholds the upgrade and forgets the last unit, so its number is not reused
    // for the next one.
    connect(states_.at(Stage::noUnit), &QState::entered, this, [this] {
        emit upgradeWithheld();
        unit_ = ConnectedUnit();
    });
    // Exit runs before the target stage is entered, so unit_ already holds the new record, and
    // unitConnected comes before the target's signals, such as upgradeOffered in offered.
    connect(states_.at(Stage::noUnit), &QState::exited, this, [this] {
        unit_ = worker_->unit();
        qInfo().noquote() << "Device connected with:\n" << unit_.info;
        emit unitConnected();
    });
    connect(states_.at(Stage::offered), &QState::entered, this, [this] {
        emit upgradeOffered();
        emit differingRevisionFound();
    });
    // A blank unit is offered only in a service build; differingRevisionFound is emitted either
    // way.
    connect(states_.at(Stage::blankOtp), &QState::entered, this, [this] {
        if (have_service_build())
            emit upgradeOffered();
        else
            emit upgradeWithheld();
        emit differingRevisionFound();
    });
    // The command carries the number copied when noUnit was left, so the worker acts on the unit
    // that was judged.
    connect(states_.at(Stage::writing), &QState::entered, this,
            [this] { worker_->setCommand(DeviceWorker::Command::download, unit_.number); });
    connect(states_.at(Stage::verifying), &QState::entered, this, [this] {
        emit verificationStarted();
        worker_->setCommand(DeviceWorker::Command::verify, unit_.number);
    });
    connect(states_.at(Stage::verified), &QState::entered, this, [this] { emit unitVerified(); });
    // A failed read-back offers the upgrade again; the way back to writing is the
    // downloadRequested transition.
    connect(states_.at(Stage::readBackDiffers), &QState::entered, this, [this] {
        emit upgradeOffered();
        emit verificationFailed();
    });
    connect(states_.at(Stage::otherProduct), &QState::entered, this, [this] { emit otherProductFound(); });
}

// The names the log has always given the events and stages: support logs and scripts read them.
void UpgradeMachine::enableDebugOutput() {
    qInfo() << "SM_B: Add connections to show emitted signals";
    const auto log_signal = [this](void (UpgradeMachine::*signal)(), const char* name) {
        const QString text = QStringLiteral("SM_B: /sig_%1").arg(QString::fromLatin1(name));
        connect(this, signal, this, [text] { qDebug() << text; });
    };
    log_signal(&UpgradeMachine::upgradeWithheld, "UpgradeImpossible");
    log_signal(&UpgradeMachine::upgradeOffered, "UpgradePossible");
    log_signal(&UpgradeMachine::differingRevisionFound, "DifferingRevision");
    log_signal(&UpgradeMachine::downloadRequested, "DoDownload");
    log_signal(&UpgradeMachine::verificationStarted, "UploadingVerifying");
    log_signal(&UpgradeMachine::unitVerified, "FwMatches");
    log_signal(&UpgradeMachine::verificationFailed, "FwDiffers");
    log_signal(&UpgradeMachine::unitConnected, "DeviceConnected");
    log_signal(&UpgradeMachine::otherProductFound, "InvalidProduct");

    // Not the blank unit's stage: its entry was never logged.
    for (const Stage stage : {Stage::noUnit, Stage::offered, Stage::writing, Stage::verifying,
                              Stage::verified, Stage::readBackDiffers, Stage::otherProduct}) {
        QState* state = states_.at(stage);
        const QString text = QStringLiteral("SM_B: entered %1").arg(state->objectName());
        // These handlers are connected after connectStages, so they run after a stage's own
        // signals. For example, entering noUnit logs sig_UpgradeImpossible before its entered
        // line.
        connect(state, &QState::entered, this, [text] { qDebug() << text; });
    }
}

void UpgradeMachine::requestDownload() {
    emit downloadRequested();
}
