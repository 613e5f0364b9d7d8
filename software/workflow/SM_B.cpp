/*
 * Builds the main-thread decision machine that follows the device worker: the worker's signals
 * reach the transitions through a WorkerRelay owned by this machine, and the state entered from B1
 * on sig_DevConn is chosen by guards that judge the record the worker last handed over. The guards
 * are static and read the global worker and the static desired type and revision. Leaving B1
 * copies the handed-over record, unit number included, and B3 and B4 send their commands with that
 * number, so the worker drops a command meant for a unit that is no longer there. Each state's
 * entry emits the signals the window listens to.
 */
#include "SM_B.h"

#include "SM_A.h"
#include "support_misc.h"

#include <QDebug>

#include <cstdio>

SM_B* sm_B = nullptr;

// Static, like the guards that read them: a guard is called with no object, so the constructor's
// arguments are kept here, and every guard sees the values of the machine constructed last.
Device::Type SM_B::desired_ID = Device::Type(0);
QString SM_B::desired_revision;

GuardedTransition::GuardedTransition(const QObject* sender, const char* signal, Guard guard)
    : QSignalTransition(sender, signal), guard(guard) {}

// The guard is asked only once the relayed signal matched; a false guard leaves this transition
// disabled.
bool GuardedTransition::eventTest(QEvent* event) {
    return QSignalTransition::eventTest(event) && guard();
}

WorkerRelay::WorkerRelay(SM_A* sm_A, QObject* parent) : QObject(parent) {
    connect(sm_A, &SM_A::sig_NoDevConn, this, &WorkerRelay::sig_NoDevConn);
    connect(sm_A, &SM_A::sig_DevConn, this, &WorkerRelay::sig_DevConn);
    connect(sm_A, &SM_A::sig_FwUploadedDiffers, this, &WorkerRelay::sig_FwUploadedDiffers);
    connect(sm_A, &SM_A::sig_FwUploadedMatches, this, &WorkerRelay::sig_FwUploadedMatches);
}

bool SM_B::device_has_valid_type() {
    // The global worker, not the member: this guard is static and has no object to reach it
    // through.
    const DFU::DeviceInfo& info = ::sm_A->device_info;
    std::printf("device_has_valid_type(%i): valid %i, device_type: %i\n", int(desired_ID), int(info.valid),
                int(info.device_type));
    std::fflush(stdout);
    return info.valid && info.device_type == desired_ID;
}

Judgement::Judgement SM_B::judgement() {
    return Judgement::judge(::sm_A->device_info, desired_ID, desired_revision, have_service_build(),
                            ::sm_A->device_upgrade_unfinished);
}

bool SM_B::device_has_blank_OTP() {
    return judgement().verdict == Judgement::Verdict::blank_OTP;
}

// Checked after the blank-OTP guard, so a record that judge() calls blank_OTP never reaches B8
// through this one.
bool SM_B::device_has_invalid_type() {
    return ::sm_A->device_info.valid && !device_has_valid_type() &&
           judgement().verdict == Judgement::Verdict::other_product;
}

bool SM_B::device_needs_upgrade() {
    if (!device_has_valid_type())
        return false;
    const Judgement::Verdict verdict = judgement().verdict;
    // All four verdicts lead to B2; the guard reads neither `offer` nor `needs_confirmation` of
    // the judgement.
    return verdict == Judgement::Verdict::upgrade || verdict == Judgement::Verdict::unknown_revision ||
           verdict == Judgement::Verdict::downgrade || verdict == Judgement::Verdict::interrupted;
}

bool SM_B::device_is_up_to_date() {
    // Only the same revision goes to B4, whose entry asks the worker to read back and compare.
    return device_has_valid_type() && judgement().verdict == Judgement::Verdict::same_revision;
}

SM_B::SM_B(SM_A* sm_A, Device::Type desired_ID, QString desired_revision)
    : QStateMachine(nullptr), sm_A(sm_A), worker(new WorkerRelay(sm_A, this)) {
    SM_B::desired_ID = desired_ID;
    SM_B::desired_revision = std::move(desired_revision);

    const auto make_state = [this](const char* name) {
        QState* state = new QState();
        state->setObjectName(QString::fromLatin1(name));
        addState(state);
        return state;
    };
    B1 = make_state("B1: No (DFU-SE) dev. conn.");
    B2 = make_state("B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
    B3 = make_state("B3: Upgrading FW");
    B4 = make_state("B4: Uploading and verifying FW");
    B6 = make_state("B6: FW in dev. matches");
    B7 = make_state("B7: FW in dev. differs");
    B8 = make_state("B8: Invalid (DFU-SE) dev. conn.");
    B9 = make_state("B9: Conn. to (DFU-SE) dev. with Empty OTP.");
    setInitialState(B1);

    // Tried in this order; the first guard that holds wins.
    const auto guarded = [this](GuardedTransition::Guard guard, QState* target) {
        auto* transition = new GuardedTransition(worker, SIGNAL(sig_DevConn()), guard);
        transition->setTargetState(target);
        B1->addTransition(transition);
    };
    // A record that no guard accepts, such as an unreadable one with `valid` false, keeps the
    // machine in B1 until the next sig_DevConn.
    guarded(&SM_B::device_has_blank_OTP, B9);
    guarded(&SM_B::device_has_invalid_type, B8);
    guarded(&SM_B::device_needs_upgrade, B2);
    guarded(&SM_B::device_is_up_to_date, B4);

    // B3 leaves only on sig_NoDevConn: after a download the worker goes back to A0 and A1, which
    // emits it, and the returning unit is judged again from B1.
    B2->addTransition(this, &SM_B::sig_DoDownload, B3);
    B2->addTransition(worker, &WorkerRelay::sig_NoDevConn, B1);
    B3->addTransition(worker, &WorkerRelay::sig_NoDevConn, B1);
    B4->addTransition(worker, &WorkerRelay::sig_FwUploadedMatches, B6);
    B4->addTransition(worker, &WorkerRelay::sig_FwUploadedDiffers, B7);
    // The unit is gone before its verification ended: no verdict will come for it.
    B4->addTransition(worker, &WorkerRelay::sig_NoDevConn, B1);
    B6->addTransition(worker, &WorkerRelay::sig_NoDevConn, B1);
    B7->addTransition(this, &SM_B::sig_DoDownload, B3);
    B7->addTransition(worker, &WorkerRelay::sig_NoDevConn, B1);
    B8->addTransition(worker, &WorkerRelay::sig_NoDevConn, B1);
    B9->addTransition(this, &SM_B::sig_DoDownload, B3);
    B9->addTransition(worker, &WorkerRelay::sig_NoDevConn, B1);

    add_connections();
}

void SM_B::add_connections() {
    connect(B1, &QState::entered, this, [this] {
        emit sig_UpgradeImpossible();
        device_info = DFU::DeviceInfo();
        device_unit = 0;
        device_serial.clear();
        device_upgrade_unfinished = false;
    });
    connect(B1, &QState::exited, this, [this] {
        // Runs when a guarded transition fires on sig_DevConn; the worker's queued hand-over was
        // posted ahead of that signal, so these fields already describe the unit just read.
        device_info = sm_A->device_info;
        device_unit = sm_A->device_info_unit;
        device_serial = sm_A->device_serial;
        device_upgrade_unfinished = sm_A->device_upgrade_unfinished;
        qInfo().noquote() << "Device connected with:\n" << device_info;
        emit sig_DeviceConnected();
    });
    connect(B2, &QState::entered, this, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
    });
    connect(B9, &QState::entered, this, [this] {
        // A blank unit may be written only by the service build, so only there is the upgrade
        // offered.
        if (have_service_build())
            emit sig_UpgradePossible();
        else
            emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
    });
    // The unit number lets the worker compare the command with its current unit. On a mismatch it
    // drops the command and reads the connected unit again.
    connect(B3, &QState::entered, this, [this] { sm_A->set_command(SM_A::download, device_unit); });
    connect(B4, &QState::entered, this, [this] {
        emit sig_UploadingVerifying();
        sm_A->set_command(SM_A::upload_and_verify, device_unit);
    });
    connect(B6, &QState::entered, this, [this] { emit sig_FwMatches(); });
    connect(B7, &QState::entered, this, [this] {
        emit sig_UpgradePossible();
        emit sig_FwDiffers();
    });
    connect(B8, &QState::entered, this, [this] { emit sig_InvalidProduct(); });
}

void SM_B::enable_debug_output() {
    qInfo() << "SM_B: Add connections to show emitted signals";
    const auto log_signal = [this](void (SM_B::*signal)(), const char* name) {
        const QString text = QStringLiteral("SM_B: /sig_%1").arg(QString::fromLatin1(name));
        connect(this, signal, this, [text] { qDebug() << text; });
    };
    log_signal(&SM_B::sig_UpgradeImpossible, "UpgradeImpossible");
    log_signal(&SM_B::sig_UpgradePossible, "UpgradePossible");
    log_signal(&SM_B::sig_DifferingRevision, "DifferingRevision");
    log_signal(&SM_B::sig_DoDownload, "DoDownload");
    log_signal(&SM_B::sig_UploadingVerifying, "UploadingVerifying");
    log_signal(&SM_B::sig_FwMatches, "FwMatches");
    log_signal(&SM_B::sig_FwDiffers, "FwDiffers");
    log_signal(&SM_B::sig_DeviceConnected, "DeviceConnected");
    log_signal(&SM_B::sig_InvalidProduct, "InvalidProduct");

    for (QState* state : {B1, B2, B3, B4, B6, B7, B8}) {
        const QString text = QStringLiteral("SM_B: entered %1").arg(state->objectName());
        connect(state, &QState::entered, this, [text] { qDebug() << text; });
    }
}

void SM_B::do_download() {
    // Only B2, B7 and B9 have a transition on this signal; in any other state it changes nothing.
    emit sig_DoDownload();
}
