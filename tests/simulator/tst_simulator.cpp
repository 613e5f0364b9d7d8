// The program's own path into simulator mode: the simulator's tool runner, and the DFU functions (scan,
// reads, download, read-back and comparison) driving the simulating script scenario by scenario.

#include "dfu/ToolCheck.h"
#include "dfu/UnitOperations.h"
#include "dfu/simulator.h"
#include "files/Files.h"

#include "../common/LogCapture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Each slot runs against one shared simulator runner and a private temporary units directory,
// whose path initTestCase exports before any tool call.
class TestSimulator : public QObject {
    Q_OBJECT
    QTemporaryDir units_;
    // The commands as the program starts the real tool.
    const DFU::ToolRunner original_;
    // Built once, on the first call, as a function-local static, so every test uses the same
    // fast-progress runner; the Qt environment variables set in initTestCase are already in place
    // by then.
    static DFU::ToolRunner& tool() {
        static DFU::ToolRunner runner = simulator::tool_runner(simulator::fast_progress);
        return runner;
    }

    // For example, "firmware.bin" becomes the external directory's path followed by
    // "/firmware.bin".
    static QString working(const QString& name) { return Files::external_dir.path() + "/" + name; }

    // Asks the simulator script to lay out the named scenario; any nonzero return code fails the
    // comparison.
    static void setup(const QString& scenario) {
        QCOMPARE(simulator::sim_setup_prepared_config(tool(), scenario), 0);
    }
    // Scans first and reads only the first listed device, and only when the scan code is 0.
    // Otherwise it returns a default DeviceInfo and leaves *result untouched; the scenarios table
    // expects such a default to have valid false, type 0 and an empty revision.
    static DFU::DeviceInfo read_unit(DFU::Result* result = nullptr) {
        const DFU::ScanResult scan = DFU::make_scan(tool());
        DFU::DeviceInfo info;
        if (scan.code == 0) {
            const DFU::Result r = DFU::read_device_info(tool(), &scan.devices.front(), &info);
            if (result)
                *result = r;
        }
        return info;
    }

private slots:
    // Both variables must be set before the first tool() call starts the script, because the
    // script inherits the process environment.
    void initTestCase() {
        // A state directory of our own, so that tests can run in parallel.
        qputenv("VELTARO_UNITS_DIR", units_.path().toLocal8Bit());
        qputenv("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));
    }

    // Every entry must keep the original command's arguments after the prefix. For DFU::version
    // without fast progress, that prefix is "--dfu-util-command", the command word and then "-V",
    // which renders as script(--dfu-util-command,version,-V).
    void commandTable() {
        const QString script = simulator::dfu_util_path("dfu-util_simulator.sh");
        QVERIFY(QFileInfo(script).isAbsolute() && QFileInfo::exists(script));
        QVERIFY(tool().directory().isEmpty());
        for (const auto& [id, command] : tool().commands()) {
            QCOMPARE(command.program, script);
            QCOMPARE(command.arguments.mid(0, 1), QStringList{"--dfu-util-command"});
            QCOMPARE(command.arguments.at(2), QString("--fast-progress"));
            QCOMPARE(command.arguments.mid(3), original_.command(id).arguments);
        }
        // Both flash reads reach the script with one word; the "-s" value tells them apart.
        QCOMPARE(tool().command(DFU::upload_FW_info).arguments.at(1), QString("upload_FW"));
        QCOMPARE(tool().command(DFU::upload_FW).arguments.at(1), QString("upload_FW"));
        // The info read asks the script for 2048 bytes starting at address 0x08000000.
        QVERIFY(tool().command(DFU::upload_FW_info).arguments.contains("0x08000000:2048"));

        // Without fast progress, and the rendering of one entry.
        QCOMPARE(QString(original_.command(DFU::version)), QString("dfu-util(-V)"));
        const DFU::ToolRunner normal = simulator::tool_runner(simulator::normal);
        QCOMPARE(QString(normal.command(DFU::version)), script + "(--dfu-util-command,version,-V)");
        QCOMPARE(normal.command(DFU::list).arguments,
                 QStringList({"--dfu-util-command", "list", "-d", "0483", "-l"}));
    }

    void versionMatchesTheExpectedBanner() { QVERIFY(DFU::dfu_util::execution_test(tool())); }

    // The log line quotes the scenario name, and the return code follows it.
    void unknownConfigurationIsReported() {
        LogCapture log;
        QVERIFY(simulator::sim_setup_prepared_config(tool(), "no_such_scenario") != 0);
        QVERIFY(log.contains("info: Failed to setup simulation config  \"no_such_scenario\" with code"));
    }

    // In scanCode, 0 stands for a scan code of 0 and 1 stands for any other code. In verified, -1
    // skips the read-back, 0 expects the comparison to fail and 1 expects it to succeed.
    void scenarios_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("scanCode");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<int>("verified"); // -1: not tried
        QTest::newRow("outdated") << "outdated" << 0 << true << 4 << "2.3.1" << 0;
        QTest::newRow("current") << "current" << 0 << true << 4 << "2.4.0" << 1;
        QTest::newRow("corrupt") << "corrupt" << 0 << true << 4 << "2.4.0" << 0;
        QTest::newRow("blank_otp") << "blank_otp" << 0 << true << 0 << "" << -1;
        QTest::newRow("other_product") << "other_product" << 0 << true << 43 << "1.2.0" << -1;
        QTest::newRow("unknown_type") << "unknown_type" << 0 << true << 0 << "" << -1;
        QTest::newRow("no_unit") << "no_unit" << 1 << false << 0 << "" << -1;
        QTest::newRow("two_units") << "two_units" << 1 << false << 0 << "" << -1;
        QTest::newRow("unreadable") << "unreadable" << 0 << false << 0 << "" << -1;
        QTest::newRow("bad_listing") << "bad_listing" << 1 << false << 0 << "" << -1;
    }
    void scenarios() {
        QFETCH(QString, scenario);
        QFETCH(int, scanCode);
        QFETCH(bool, valid);
        QFETCH(int, type);
        QFETCH(QString, revision);
        QFETCH(int, verified);
        setup(scenario);
        // Folds every nonzero scan code to 1, so the table does not depend on the exact failure
        // code.
        QCOMPARE(DFU::make_scan(tool()).code == 0 ? 0 : 1, scanCode);
        const DFU::DeviceInfo info = read_unit();
        QCOMPARE(info.valid, valid);
        QCOMPARE(int(info.device_type), type);
        QCOMPARE(info.FW_revision, revision);
        // Only rows where a unit is read try the read-back; each read-back writes into
        // working("uploaded_FW.bin").
        if (verified >= 0)
            QCOMPARE(
                DFU::upload_and_compare_FW_bin(tool(), working("firmware.bin"), working("uploaded_FW.bin")),
                verified == 1);
    }

    // The whole road of one unit: download, the unit leaves and comes back, read-back matches.
    void outdatedUnitIsUpgraded() {
        // The order matters here. Right after the download, the unit is restarting, so the first
        // scan must fail; QTRY then polls the scan for up to 15 s until the unit reappears with
        // the new revision.
        setup("outdated");
        QCOMPARE(read_unit().FW_revision, QString("2.3.1"));
        QCOMPARE(DFU::download_FW_to_device(tool(), working("firmware.bin")).code, 0);
        QVERIFY(DFU::make_scan(tool()).code != 0); // gone while it restarts
        QTRY_VERIFY_WITH_TIMEOUT(DFU::make_scan(tool()).code == 0, 15000);
        QCOMPARE(read_unit().FW_revision, QString("2.4.0"));
        QVERIFY(DFU::upload_and_compare_FW_bin(tool(), working("firmware.bin"), working("uploaded_FW.bin")));
    }

    void failingDownloadIsReported() {
        setup("download_fails");
        QVERIFY(DFU::download_FW_to_device(tool(), working("firmware.bin")).code != 0);
    }

    // The unit reads normally first, then disappears during the read-back, so the comparison fails
    // and the unit is still absent when scanned afterwards.
    void unitVanishingDuringVerifyFailsTheComparison() {
        setup("vanishes_during_verify");
        QCOMPARE(read_unit().FW_revision, QString("2.4.0"));
        QVERIFY(!DFU::upload_and_compare_FW_bin(tool(), working("firmware.bin"), working("uploaded_FW.bin")));
        QVERIFY(DFU::make_scan(tool()).code != 0);
    }
};

// The tests run under a QCoreApplication, with no windows.
QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
