// The upgrade machine on its own: a worker that is never started stands in, the test fills its record
// and emits its signals on the main thread.

#include "DeviceRecord.h"
#include "LogCapture.h"
#include "files/support_misc.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The desired revision is a pre-release, which lets rows probe case differences and a leading v
// against it.
const QString desired_revision = QStringLiteral("3.0.0-rc1");

} // namespace


class tst_UpgradeMachine : public QObject {
    Q_OBJECT

private slots:
    // init builds a fresh worker and machine for each test and waits for B1, so every test starts
    // from the initial stage with only the start-up signal recorded.
    void init();
    void cleanup();

    void starts_in_B1_with_upgrade_impossible();
    void judges_a_unit_data();
    void judges_a_unit();
    void do_download_moves_only_from_B2_B7_B9_data();
    void do_download_moves_only_from_B2_B7_B9();
    void verification_results_and_lost_unit_data();
    void verification_results_and_lost_unit();
    void B1_entry_resets_the_copy();
    void debug_output();

private:
    // The active stage as its code string, e.g. "B1", the form that reach() and the data rows use.
    QString active() const;
    void reach(const QString& state);
    // Feeds a record to the machine as if the worker had just read a unit; the unit number
    // defaults to 1.
    void judge(const DFU::DeviceInfo& info, quint64 unit = 1);

    DFU::ToolRunner tool; // never run: the worker is not started
    std::unique_ptr<DeviceWorker> worker;
    std::unique_ptr<UpgradeMachine> machine;
    // Names of machine signals in emission order, appended by the connections made in init.
    QStringList signals_seen;
};

void tst_UpgradeMachine::init() {
    worker = std::make_unique<DeviceWorker>(tool, QStringLiteral("fw.dfu"), QStringLiteral("fw.bin"),
                                            QStringLiteral("up.bin"));
    machine = std::make_unique<UpgradeMachine>(worker.get(), DesiredFirmware{Device::VOSK, desired_revision});
    signals_seen.clear();
    // Connects one parameterless machine signal to append a fixed label. The labels are the short
    // names the test rows compare against, not the C++ signal names.
    const auto add = [this](void (UpgradeMachine::*signal)(), const char* name) {
        const QString text = QString::fromLatin1(name);
        connect(machine.get(), signal, this, [this, text] { signals_seen << text; });
    };
    add(&UpgradeMachine::upgradeWithheld, "UpgradeImpossible");
    add(&UpgradeMachine::upgradeOffered, "UpgradePossible");
    add(&UpgradeMachine::differingRevisionFound, "DifferingRevision");
    add(&UpgradeMachine::downloadRequested, "DoDownload");
    add(&UpgradeMachine::verificationStarted, "UploadingVerifying");
    add(&UpgradeMachine::unitVerified, "FwMatches");
    add(&UpgradeMachine::verificationFailed, "FwDiffers");
    add(&UpgradeMachine::unitConnected, "DeviceConnected");
    add(&UpgradeMachine::otherProductFound, "InvalidProduct");
    // The machine reaches B1 only once events have been processed, so QTRY waits instead of
    // checking at once.
    machine->start();
    QTRY_COMPARE(active(), QStringLiteral("B1"));
}

void tst_UpgradeMachine::cleanup() {
    // The machine was given a raw pointer to the worker, so it is destroyed first to keep that
    // pointer valid for its whole life.
    machine.reset();
    worker.reset();
}

QString tst_UpgradeMachine::active() const {
    return UpgradeMachine::stageCode(machine->stage());
}

void tst_UpgradeMachine::judge(const DFU::DeviceInfo& info, quint64 unit) {
    // The record is set on the worker before unitFound is emitted, so the machine finds the new
    // unit when it reacts.
    worker->setUnit({info, unit, QString(), false});
    emit worker->unitFound();
}

// Takes the machine from B1 along the shortest path to `state`.
void tst_UpgradeMachine::reach(const QString& state) {
    // 2.3.1 differs from the desired revision, which leads to B2; the desired revision itself
    // leads to B4.
    const DFU::DeviceInfo needs_upgrade = device_record(false, true, Device::VOSK, QStringLiteral("2.3.1"));
    const DFU::DeviceInfo up_to_date = device_record(false, true, Device::VOSK, desired_revision);
    if (state == QLatin1String("B2") || state == QLatin1String("B3"))
        judge(needs_upgrade);
    // B3 is B2 followed by the download click.
    if (state == QLatin1String("B3"))
        machine->requestDownload();
    // B6 and B7 both pass through B4, where the verification has started, and then take the
    // matching read-back verdict.
    if (state == QLatin1String("B4") || state == QLatin1String("B6") || state == QLatin1String("B7"))
        judge(up_to_date);
    if (state == QLatin1String("B6"))
        emit worker->readBackMatched();
    if (state == QLatin1String("B7"))
        emit worker->readBackMismatched();
    if (state == QLatin1String("B8"))
        judge(device_record(false, true, Device::HURM, QStringLiteral("1.2.0")));
    // A blank OTP record is the way into B9; B1 needs no steps at all.
    if (state == QLatin1String("B9"))
        judge(device_record(true, true, Device::invalid, QString()));
    // Transitions run through the event loop, so the stage is awaited rather than read straight
    // away.
    QTRY_COMPARE(active(), state);
}

void tst_UpgradeMachine::starts_in_B1_with_upgrade_impossible() {
    // Entering B1 at start-up emits exactly one signal, and no unit has been copied yet.
    QCOMPARE(signals_seen, QStringList{QStringLiteral("UpgradeImpossible")});
    QVERIFY(!machine->unit().info.valid);
}

// Rows: a record, the stage it leads to, the signals in order and how many device_has_valid_type
// trace lines it produces.
void tst_UpgradeMachine::judges_a_unit_data() {
    QTest::addColumn<DFU::DeviceInfo>("info");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("emitted");
    QTest::addColumn<int>("guard_lines");

    // A blank unit is offered only in a service build, and DifferingRevision follows either way.
    const QStringList blank_signals{QStringLiteral("DeviceConnected"),
                                    have_service_build() ? QStringLiteral("UpgradePossible")
                                                         : QStringLiteral("UpgradeImpossible"),
                                    QStringLiteral("DifferingRevision")};
    const QStringList offered{QStringLiteral("DeviceConnected"), QStringLiteral("UpgradePossible"),
                              QStringLiteral("DifferingRevision")};
    // A blank OTP wins over everything else, even a record of the desired type and revision.
    QTest::newRow("blank OTP") << device_record(true, true, Device::invalid, QString()) << "B9"
                               << blank_signals << 0;
    // A blank OTP outranks even a record with the desired type and revision.
    QTest::newRow("blank OTP, desired revision")
        << device_record(true, true, Device::VOSK, desired_revision) << "B9" << blank_signals << 0;
    QTest::newRow("other product") << device_record(false, true, Device::HURM, QStringLiteral("1.2.0"))
                                   << "B8"
                                   << QStringList{QStringLiteral("DeviceConnected"),
                                                  QStringLiteral("InvalidProduct")}
                                   << 1;
    // An invalid type with the first flag clear counts as another product, not as blank.
    QTest::newRow("unknown type") << device_record(false, true, Device::invalid, QString()) << "B8"
                                  << QStringList{QStringLiteral("DeviceConnected"),
                                                 QStringLiteral("InvalidProduct")}
                                  << 1;
    QTest::newRow("other revision") << device_record(false, true, Device::VOSK, QStringLiteral("2.3.1"))
                                    << "B2" << offered << 2;
    QTest::newRow("empty revision") << device_record(false, true, Device::VOSK, QString()) << "B2" << offered
                                    << 2;
    // "3.0.0-RC1" counts as a different revision from "3.0.0-rc1", while "v3.0.0-rc1" below counts
    // as the desired one.
    QTest::newRow("revision differs in case")
        << device_record(false, true, Device::VOSK, QStringLiteral("3.0.0-RC1")) << "B2" << offered << 2;
    // A newer unit is offered like any differing one; the machine does not ask for confirmation
    // itself.
    QTest::newRow("newer revision: offered, the window asks first")
        << device_record(false, true, Device::VOSK, QStringLiteral("3.1.0")) << "B2" << offered << 2;
    QTest::newRow("desired revision written another way")
        << device_record(false, true, Device::VOSK, QStringLiteral("v3.0.0-rc1")) << "B4"
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("UploadingVerifying")} << 3;
    // Only the desired revision goes to B4, starts verification and leaves the worker with the
    // verify command; its guards log three lines.
    QTest::newRow("desired revision")
        << device_record(false, true, Device::VOSK, desired_revision) << "B4"
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("UploadingVerifying")} << 3;
    // An invalid record emits nothing and keeps the machine in B1, yet two guard lines are still
    // logged.
    QTest::newRow("invalid record") << device_record(false, false, Device::VOSK, desired_revision) << "B1"
                                    << QStringList() << 2;
}

void tst_UpgradeMachine::judges_a_unit() {
    QFETCH(DFU::DeviceInfo, info);
    QFETCH(QString, state);
    QFETCH(QStringList, emitted);
    QFETCH(int, guard_lines);

    signals_seen.clear();
    LogCapture log;
    // Number 42 instead of the default 1, so the check below proves the number was copied from
    // this record.
    judge(info, 42);

    QTRY_COMPARE(active(), state);
    QCOMPARE(signals_seen, emitted);
    // The guards' trace is in the log, the first guard's line once per question.
    const QStringList trace = log.lines().filter(QStringLiteral("device_has_valid_type("));
    QCOMPARE(trace.size(), guard_lines);
    if (guard_lines > 0)
        QCOMPARE(trace.first(), QStringLiteral("debug: device_has_valid_type(4): valid %1, device_type: %2")
                                    .arg(int(info.valid))
                                    .arg(int(info.device_type)));
    // Leaving B1 takes the copy; staying leaves the default record.
    QCOMPARE(machine->unit().info.valid, state != QLatin1String("B1") && info.valid);
    QCOMPARE(machine->unit().info.FW_revision, state != QLatin1String("B1") ? info.FW_revision : QString());
    QCOMPARE(machine->unit().number, state != QLatin1String("B1") ? quint64(42) : quint64(0));
    // Of all the stages, only B4 leaves a command for the worker.
    QCOMPARE(worker->command(),
             state == QLatin1String("B4") ? DeviceWorker::Command::verify : DeviceWorker::Command::none);
}

// Rows: the stage reached before the click and the stage expected after it. B2, B7 and B9 go to
// B3; every other stage stays where it is.
void tst_UpgradeMachine::do_download_moves_only_from_B2_B7_B9_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    for (const char* state : {"B1", "B3", "B4", "B6", "B8"})
        QTest::newRow(state) << state << state;
    for (const char* state : {"B2", "B7", "B9"})
        QTest::newRow(state) << state << "B3";
}

void tst_UpgradeMachine::do_download_moves_only_from_B2_B7_B9() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    reach(from);
    // reach("B4") leaves a verify command behind, so the command is cleared first; the check below
    // then reflects the click alone.
    worker->setCommand(DeviceWorker::Command::none, 0);
    signals_seen.clear();

    machine->requestDownload();
    QTRY_COMPARE(active(), to);
    // The click is always reported, whether the machine follows it or not.
    QCOMPARE(signals_seen, QStringList{QStringLiteral("DoDownload")});
    // The download command is set only when the machine actually moves to B3.
    QCOMPARE(worker->command(), to != from ? DeviceWorker::Command::download : DeviceWorker::Command::none);
}

// Rows: a start stage, which worker signal is emitted, the stage expected afterwards and the
// machine signals expected in order.
void tst_UpgradeMachine::verification_results_and_lost_unit_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("emitted");
    QTest::newRow("matches") << "B4"
                             << "FwUploadedMatches"
                             << "B6" << QStringList{QStringLiteral("FwMatches")};
    // A mismatch reports UpgradePossible before FwDiffers.
    QTest::newRow("differs") << "B4"
                             << "FwUploadedDiffers"
                             << "B7"
                             << QStringList{QStringLiteral("UpgradePossible"), QStringLiteral("FwDiffers")};
    // The unit is gone before its verdict: back to B1, never to B6 or B7.
    QTest::newRow("lost in B4") << "B4"
                                << "NoDevConn"
                                << "B1" << QStringList{QStringLiteral("UpgradeImpossible")};
    // A read-back verdict outside B4 is ignored: the stage stays and nothing is emitted.
    QTest::newRow("result in B1") << "B1"
                                  << "FwUploadedMatches"
                                  << "B1" << QStringList();
    QTest::newRow("result in B2") << "B2"
                                  << "FwUploadedDiffers"
                                  << "B2" << QStringList();
    // Losing the unit from any of these stages returns to B1 with UpgradeImpossible.
    for (const char* state : {"B2", "B3", "B6", "B7", "B8", "B9"})
        QTest::newRow(qPrintable(QStringLiteral("lost in %1").arg(QString::fromLatin1(state))))
            << state << "NoDevConn"
            << "B1" << QStringList{QStringLiteral("UpgradeImpossible")};
}

void tst_UpgradeMachine::verification_results_and_lost_unit() {
    QFETCH(QString, from);
    QFETCH(QString, signal);
    QFETCH(QString, to);
    QFETCH(QStringList, emitted);
    reach(from);
    signals_seen.clear();

    // Each row's signal name maps to the worker signal that carries that event.
    if (signal == QLatin1String("FwUploadedMatches"))
        emit worker->readBackMatched();
    else if (signal == QLatin1String("FwUploadedDiffers"))
        emit worker->readBackMismatched();
    else
        emit worker->noUnitFound();
    QTRY_COMPARE(active(), to);
    QCOMPARE(signals_seen, emitted);

    // A late verdict after the unit was lost moves nothing.
    if (from == QLatin1String("B4") && to == QLatin1String("B1")) {
        emit worker->readBackMatched();
        emit worker->readBackMismatched();
        // Lets any queued reaction to the late verdicts run before the stage and signals are
        // checked; nothing is expected to change, so there is nothing to wait for.
        QCoreApplication::processEvents();
        QCOMPARE(active(), QStringLiteral("B1"));
        QCOMPARE(signals_seen, emitted);
    }
}

void tst_UpgradeMachine::B1_entry_resets_the_copy() {
    reach(QStringLiteral("B2"));
    QCOMPARE(machine->unit().info.FW_revision, QStringLiteral("2.3.1"));
    // Reactions to upgradeWithheld still see the unit; anything after B1's entry sees none.
    QString seen_in_reaction;
    // Connected after init's own connection, so it also runs during the emission of
    // upgradeWithheld.
    connect(machine.get(), &UpgradeMachine::upgradeWithheld, this,
            [&] { seen_in_reaction = machine->unit().info.FW_revision; });
    emit worker->noUnitFound();
    QTRY_COMPARE(active(), QStringLiteral("B1"));
    // The reaction saw 2.3.1, so the record is still in place while upgradeWithheld is emitted.
    QCOMPARE(seen_in_reaction, QStringLiteral("2.3.1"));
    // After B1 is entered the copy is back to the default: invalid, with no revision and number 0.
    QVERIFY(!machine->unit().info.valid);
    QVERIFY(machine->unit().info.FW_revision.isEmpty());
    QCOMPARE(machine->unit().number, quint64(0));
}

void tst_UpgradeMachine::debug_output() {
    LogCapture log;
    machine->enableDebugOutput();
    // Debug output is enabled first, so every later transition is traced.
    judge(device_record(false, true, Device::VOSK, QStringLiteral("2.3.1")));
    QTRY_COMPARE(active(), QStringLiteral("B2"));
    // The click moves B2 to B3, and the loss that follows returns to B1 before the blank unit is
    // judged.
    machine->requestDownload();
    emit worker->noUnitFound();
    judge(device_record(true, true, Device::invalid, QString()));
    QTRY_COMPARE(active(), QStringLiteral("B9"));

    // What B9 announces depends on the build, as in judges_a_unit.
    const QString b9_signal =
        have_service_build() ? QStringLiteral("UpgradePossible") : QStringLiteral("UpgradeImpossible");
    const QStringList expected{
        QStringLiteral("info: SM_B: Add connections to show emitted signals"),
        // The guards asked before the unit was judged one to upgrade.
        QStringLiteral("debug: device_has_valid_type(4): valid 1, device_type: 4"),
        QStringLiteral("debug: device_has_valid_type(4): valid 1, device_type: 4"),
        QStringLiteral(
            "info: Device connected with:\n DeviceInfo:\n\tDevice type:\t4\n\tFW_revision:\t2.3.1\n"),
        QStringLiteral("debug: \"SM_B: /sig_DeviceConnected\""),
        QStringLiteral("debug: \"SM_B: /sig_UpgradePossible\""),
        QStringLiteral("debug: \"SM_B: /sig_DifferingRevision\""),
        QStringLiteral("debug: \"SM_B: entered B2: Conn. to (DFU-SE) dev. with diff. FW rev.\""),
        QStringLiteral("debug: \"SM_B: /sig_DoDownload\""),
        QStringLiteral("debug: \"SM_B: entered B3: Upgrading FW\""),
        QStringLiteral("debug: \"SM_B: /sig_UpgradeImpossible\""),
        QStringLiteral("debug: \"SM_B: entered B1: No (DFU-SE) dev. conn.\""),
        QStringLiteral("info: Device connected with:\n DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\t\n"),
        QStringLiteral("debug: \"SM_B: /sig_DeviceConnected\""),
        QStringLiteral("debug: \"SM_B: /sig_%1\"").arg(b9_signal),
        QStringLiteral("debug: \"SM_B: /sig_DifferingRevision\""),
    };
    // The whole log is compared line by line, so an added, lost or reordered line fails the test.
    QCOMPARE(log.lines(), expected);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_UpgradeMachine)
#include "tst_upgrade_machine.moc"
