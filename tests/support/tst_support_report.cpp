// The report for support: every section there, with what this session saw (tool runs with their
// standard error, the USB devices of a fake sysfs, the udev rule, the records and the history), the
// home directory as "~"; the summary on the clipboard; and "--report FILE" from a terminal without a
// display.

#include "dfu/ToolRunner.h"
#include "dfu/UnitOperations.h"
#include "files/Files.h"
#include "files/SessionLog.h"
#include "support/SupportReport.h"
#include "ui/Settings.h"
#include "workflow/UpgradeRecords.h"

#include "../common/Modal.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Creates any missing parent directories first, so one call can write deep into the fake sysfs and
// udev trees; returns true only when the file opened and every byte was written.
bool write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Returns the hex SHA-256 of the whole file, or an empty array if it cannot be opened, which then
// makes the report comparison fail instead of crashing.
QByteArray sha256_of(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly)
               ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()
               : QByteArray();
}

// Headings that every report must contain; both the in-process test and the command-line test look
// for each one after a newline, so a heading only counts at the start of a line.
const QStringList sections = {"== Program",      "== System",          "== USB access",
                              "== This session", "== Upgrade records", "== Upgrade history",
                              "== Tool runs",    "== Last listing",    "== Session log"};

} // namespace

// The temporary directory lives as long as the test object, so the fake home, sysfs and udev trees
// made in initTestCase serve every test. QtTest runs the slots in declaration order, and the
// command-line test expects the failed record that sections_and_contents writes.
class TestSupportReport : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    QString home_;

private slots:
    void initTestCase() {
        home_ = tmp_.path() + "/home/someone";
        QVERIFY(QDir().mkpath(home_));
        // HOME points at a known directory, so the "~" replacement and the proposed save path can
        // be checked against home_.
        qputenv("HOME", QFile::encodeName(home_));
        // A bus with one unit and a keyboard; a rule in the package's place.
        const QString sys = tmp_.path() + "/sys/bus/usb/devices/";
        // Two devices plus an interface directory named with a colon; the report must list both
        // devices, leave out the interface entry and show no serial for the second device.
        for (const auto& [name, value] :
             std::vector<std::pair<QString, QByteArray>>{{"1-1.4/idVendor", "0483\n"},
                                                         {"1-1.4/idProduct", "df11\n"},
                                                         {"1-1.4/product", "STM32  BOOTLOADER\n"},
                                                         {"1-1.4/serial", "3574364C3034\n"},
                                                         {"1-1.4:1.0/bInterfaceClass", "fe\n"},
                                                         {"1-1.1/idVendor", "046d\n"},
                                                         {"1-1.1/idProduct", "c31c\n"},
                                                         {"1-1.1/serial", "KEYBOARD-SERIAL\n"}})
            QVERIFY(write(sys + name, value));
        // Points the program's sysfs reading at the tree above, so the USB section lists these
        // devices instead of the machine's.
        qputenv("VELTARO_SYSFS_ROOT", QFile::encodeName(tmp_.path() + "/sys"));
        // The rule sits under the usr/lib path of the fake udev root; later the report must name
        // this full path as installed.
        QVERIFY(write(tmp_.path() + "/udev/usr/lib/udev/rules.d/" + Files::udev_rule_fileName, "rule\n"));
        qputenv("VELTARO_UDEV_ROOT", QFile::encodeName(tmp_.path() + "/udev"));
        // Records go under the fake home, so the report must show the state directory starting
        // with "~".
        UpgradeRecords::set_directory(home_ + "/.local/state/veltaro-upgrade");
    }

    void sections_and_contents() {
        // Two tool runs: one that fails with words on standard error, and a listing.
        const DFU::ToolRunner tool(UPGRADE_FIXTURES_DIR);
        QVERIFY(write(tmp_.path() + "/stderr", "dfu-util: Cannot open DFU device 0483:df11\n"));
        QVERIFY(write(tmp_.path() + "/listing", "Found DFU: [0483:df11] ver=2200, devnum=7\n"));
        qputenv("FIXTURE_STDERR", QFile::encodeName(tmp_.path() + "/stderr"));
        qputenv("FIXTURE_EXIT", "74");
        // The upload must return the exit code the fixture was given; its "~/otp.bin" argument is
        // checked later in the Tool runs text.
        QCOMPARE(tool.run(DFU::upload_OTP, {home_ + "/otp.bin"}).code, 74);
        qunsetenv("FIXTURE_STDERR");
        qunsetenv("FIXTURE_EXIT");
        qputenv("FIXTURE_STDOUT", QFile::encodeName(tmp_.path() + "/listing"));
        QCOMPARE(tool.run(DFU::list).code, 0);
        qunsetenv("FIXTURE_STDOUT");

        UpgradeRecords::Record record;
        record.serial = "3574364C3034";
        record.product = "Lx-50";
        record.from = "2.3.1";
        record.to = "2.4.0";
        // begin followed by failed leaves the record both under "Unfinished" and as a failed row
        // with its cause in the history table.
        QVERIFY(UpgradeRecords::begin(record));
        UpgradeRecords::failed(record.serial, "LIBUSB_ERROR_PIPE");
        // The first path must become "~/Downloads/x.txt". The second only starts with the home
        // path's characters and names another directory, so it must stay unchanged.
        SessionLog::add(QtInfoMsg,
                        "a line that names \"" + home_ + "/Downloads/x.txt\" and \"" + home_ + "2/other\"");

        // Default Facts are enough here, because everything checked comes from the tool runs,
        // files and records set up above.
        const QString report = support_report::text(support_report::Facts());
        for (const QString& s : sections)
            QVERIFY2(report.contains("\n" + s), qPrintable(s));
        // On failure, section(..., 0, 0) prints only the report text before the System heading.
        QVERIFY2(
            report.contains("firmware.bin SHA-256: " + QString::fromLatin1(sha256_of(UPGRADE_FIRMWARE_BIN)) +
                            " (as built), the carried file matches"),
            qPrintable(report.section("== System", 0, 0)));
        QVERIFY(report.contains("Qt: " + QString::fromLatin1(qVersion())));
        QVERIFY(report.contains("Kernel: "));
        // The failed run with its arguments, exit code and standard error; the listing with its output.
        QVERIFY2(report.contains("/dfu-util -d 0483 -a 2 -s 0x1FFF7800:512 -U ~/otp.bin  exit 74 after "),
                 qPrintable(report));
        // Each standard error line of a run is shown indented by six spaces beneath it.
        QVERIFY(report.contains("      dfu-util: Cannot open DFU device 0483:df11"));
        QVERIFY(report.contains("1 successful listings"));
        QVERIFY(report.contains("Found DFU: [0483:df11] ver=2200, devnum=7"));
        // The unit with its serial, the keyboard without.
        QVERIFY(report.contains("1-1.4  0483:df11  \"STM32  BOOTLOADER\"  serial 3574364C3034"));
        QVERIFY(report.contains("1-1.1  046d:c31c"));
        QVERIFY(!report.contains("KEYBOARD-SERIAL"));
        // A directory name with a colon must not be listed as a device.
        QVERIFY(!report.contains("1-1.4:1.0"));
        QVERIFY(report.contains("udev rule: installed: " + tmp_.path() + "/udev/usr/lib/udev/rules.d/" +
                                Files::udev_rule_fileName));
        QVERIFY(report.contains("Group plugdev: "));
        QVERIFY(report.contains("Unfinished: 3574364C3034  Lx-50  2.3.1 → 2.4.0"));
        QVERIFY(report.contains("| 3574364C3034 | Lx-50 | 2.3.1 → 2.4.0 | failed | LIBUSB_ERROR_PIPE |"));
        // The home directory only as "~", also in the state directory's path; a longer name stays.
        QVERIFY(!report.contains(home_ + "/"));
        QVERIFY(report.contains("\"~/Downloads/x.txt\""));
        QVERIFY(report.contains("\"" + home_ + "2/other\""));
        QVERIFY(report.contains("State directory: ~/.local/state/veltaro-upgrade"));
    }

    // The session's log is kept within its bounds: the start, the latest lines, and a count between.
    void session_log_bounded() {
        // Clears the line logged by the previous test so only these ten are counted.
        SessionLog::clear();
        const int head = SessionLog::head_lines;
        const int tail = SessionLog::tail_lines;
        SessionLog::head_lines = 2;
        SessionLog::tail_lines = 3;
        for (int i = 0; i < 10; ++i)
            SessionLog::add(i == 0 ? QtWarningMsg : QtInfoMsg, QString("line %1").arg(i));
        const QStringList lines = SessionLog::lines();
        SessionLog::head_lines = head;
        SessionLog::tail_lines = tail;
        QCOMPARE(lines, QStringList({"Warning: line 0", "line 1", "[... 5 lines left out ...]", "line 7",
                                     "line 8", "line 9"}));
    }

    void summary_on_clipboard() {
        support_report::Facts facts;
        facts.last_failure = "the upgrade could not be written";
        facts.last_failure_cause = "LIBUSB_ERROR_PIPE";
        // The summary must fit in at most six lines, and it joins the failure and its cause with
        // ": ".
        support_report::copy_summary(facts);
        const QString text = QGuiApplication::clipboard()->text();
        QVERIFY2(text.startsWith("Veltaro Firmware Upgrade Tool "), qPrintable(text));
        QVERIFY(text.contains("Qt " + QString::fromLatin1(qVersion())));
        QVERIFY(text.contains("Unit: none connected"));
        QVERIFY(text.contains("Last failure: the upgrade could not be written: LIBUSB_ERROR_PIPE"));
        QVERIFY(text.count('\n') <= 5);
    }

    // The file dialog proposes a dated name in the home directory, with the window's texts; a path that
    // cannot be written is said in a box, and nothing is left.
    void save_with_dialog() {
        const Settings::GUI gui = Settings::make_GUI(":resources/settings_GUI.json");
        QString title;
        QString proposed;
        const QString path = tmp_.path() + "/saved-report.txt";
        // The callback runs on the next modal window: it records the dialog's title and
        // preselected file, then answers with path.
        answerModal([&](QWidget* modal) {
            title = modal->windowTitle();
            proposed = qobject_cast<QFileDialog*>(modal)->selectedFiles().value(0);
            answerFileDialog(modal, path);
        });
        support_report::save_interactively(nullptr, gui, support_report::Facts());
        QCOMPARE(title, gui.text("report_dialogTitle"));
        // Expects home_, then a date as four, two and two digits, then four more digits and
        // ".txt".
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(home_) +
                                    "/veltaro-upgrade-report-\\d{4}-\\d\\d-\\d\\d-\\d{4}\\.txt$")
                     .match(proposed)
                     .hasMatch(),
                 qPrintable(proposed));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().startsWith("Veltaro Firmware Upgrade Tool: report for support\n"));

        QString boxTitle;
        QString boxText;
        answerModal([&](QWidget* modal) {
            // The inner handler is registered before the dialog is answered, so it catches the
            // message box that the failed write opens and accepts it so the call can return.
            answerModal([&](QWidget* box) {
                boxTitle = box->windowTitle();
                boxText = qobject_cast<QMessageBox*>(box)->text();
                qobject_cast<QMessageBox*>(box)->accept();
            });
            answerFileDialog(modal, tmp_.path() + "/none/report.txt");
        });
        support_report::save_interactively(nullptr, gui, support_report::Facts());
        QCOMPARE(boxTitle, gui.text("report_errorTitle"));
        QVERIFY2(
            boxText.startsWith("The report could not be written to " + tmp_.path() + "/none/report.txt: "),
            qPrintable(boxText));
        // The missing parent directory must not have been created by the attempt.
        QVERIFY(!QFile::exists(tmp_.path() + "/none"));
    }

    // From a terminal without any display: the report is written and the program says where.
    void report_option_without_display() {
        // Counts "upgrade_*" directories in the temp path; the count must be the same after the
        // run, so the program has to remove the working directory it used.
        const auto working_directories = [] {
            return QDir(QDir::tempPath()).entryList({"upgrade_*"}, QDir::Dirs).size();
        };
        const int before = working_directories();
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removing these variables makes the child run as if from a terminal with no display.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        env.insert("HOME", home_);
        env.insert("XDG_STATE_HOME", home_ + "/.local/state");
        program.setProcessEnvironment(env);
        // The relative "report.txt" resolves against this directory, which is why the output names
        // home_ + "/report.txt".
        program.setWorkingDirectory(home_);
        program.start(UPGRADE_BINARY_DIR "/veltaro-upgrade", {"--report", "report.txt", "--language", "de"});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(program.readAllStandardOutput()).trimmed(),
                 "Report written to " + home_ + "/report.txt");
        // Standard error must stay completely empty, even without a display.
        QCOMPARE(program.readAllStandardError(), QByteArray());
        QFile file(home_ + "/report.txt");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString report = QString::fromUtf8(file.readAll());
        for (const QString& s : sections)
            QVERIFY2(report.contains("\n" + s), qPrintable(s));
        QVERIFY(report.contains("from the command line (--report)"));
        QVERIFY(report.contains("\nLanguage: de (system locale "));
        // The carried tool was unpacked and run; the history of the earlier test is there.
        QVERIFY2(report.contains("Result of execution test: status was ok"), qPrintable(report));
        QVERIFY(QRegularExpression("\nTool: dfu-util \\d+\\.\\d+ \\(status was ok\\)\n")
                    .match(report)
                    .hasMatch());
        QVERIFY(report.contains("| failed | LIBUSB_ERROR_PIPE |"));
        QVERIFY(!report.contains(home_ + "/"));
        // Its working directory is gone.
        QCOMPARE(working_directories(), before);
    }

    void report_option_unwritable() {
        QProcess program;
        // The child inherits this process's environment; the parent directory of the target does
        // not exist, so it must exit with 1 and explain on standard error.
        program.start(UPGRADE_BINARY_DIR "/veltaro-upgrade", {"--report", tmp_.path() + "/none/report.txt"});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitCode(), 1);
        QVERIFY(program.readAllStandardError().startsWith("Cannot write the report to "));
    }
};

// The clipboard and dialog tests need the application object that QTEST_MAIN creates.
QTEST_MAIN(TestSupportReport)
#include "tst_support_report.moc"
