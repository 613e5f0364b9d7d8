// The whole program in real mode: its own unpacked dfu-util talks, through the stand-in libusb, to an
// emulated unit laid out from one of the simulator's scenarios. One process per scenario (start-up runs
// once per process); the scenario comes from VELTARO_E2E_SCENARIO (set by CTest). With
// VELTARO_E2E_TIMELINE=1 the program's log is also written to standard error with the milliseconds since
// start-up, to measure one upgrade.

#include "app/Program.h"
#include "app/startup.h"
#include "dfu/UnitOperations.h"
#include "files/Files.h"
#include "screens/UpgradeScreen.h"
#include "ui/MainWindow.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"

#include "../../common/LogCapture.h"
#include "../../common/Modal.h"
#include "../../common/ProcessWatch.h"
#include "../../common/WindowState.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <utility>

namespace {

const QString done_text = QStringLiteral("Done. Disconnect USB cable.");
const QString serial = QStringLiteral("3574364C3034");

using namespace window_state;

// Stamps each message and hands it on to the capture.
QElapsedTimer clock_;
QtMessageHandler captured_ = nullptr;
void timeline(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    std::fprintf(stderr, "%8lld ms  %s\n", static_cast<long long>(clock_.elapsed()),
                 qPrintable(msg.left(300).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    captured_(type, context, msg);
}

} // namespace

class TestProgramEmulated : public QObject {
    Q_OBJECT
    QTemporaryDir units_;
    QTemporaryDir sysfs_;
    QProcess bus_;
    QString scenario_ = QString::fromLocal8Bit(qgetenv("VELTARO_E2E_SCENARIO"));
    LogCapture* log_ = nullptr;

    // The simulator's layout for the scenario, plus the unit's knobs for the field's failures.
    bool prepare() {
        QString layout = scenario_;
        QStringList knobs;
        if (scenario_ == "outdated") {
            knobs << "reappear_ms=300";
        } else if (scenario_ == "realistic") {
            // The part's own erase and program times, and its usual absence after leaving DFU mode.
            layout = "outdated";
            qputenv("VELTARO_UNIT_TIMING", "realistic");
        } else if (scenario_ == "download_fails") {
            layout = "outdated";
            knobs << "reappear_ms=300"
                  << "download_fails=1";
        } else if (scenario_ == "access_denied") {
            layout = "outdated";
            knobs << "access_denied=1";
        } else if (scenario_ == "never_returns") {
            layout = "outdated";
            knobs << "never_returns=1";
        } else if (scenario_ == "interrupted") {
            // Slow enough to be cut short in the middle.
            layout = "outdated";
            knobs << "reappear_ms=300";
            qputenv("VELTARO_UNIT_TIMING", "realistic");
        } else if (scenario_ == "state_corrupt" || scenario_ == "state_unwritable") {
            layout = "outdated";
            knobs << "reappear_ms=300";
        } else if (scenario_ == "no_status_after_leave") {
            layout = "outdated";
            knobs << "reappear_ms=300"
                  << "no_status_after_leave=1";
        }
        if (qEnvironmentVariableIsSet("VELTARO_E2E_REAPPEAR_MS"))
            knobs.replaceInStrings(QRegularExpression("^reappear_ms=.*"),
                                   "reappear_ms=" + qEnvironmentVariable("VELTARO_E2E_REAPPEAR_MS"));
        QProcess setup;
        setup.start(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh",
                    {"--dfu-util-command", "setup_prepared_config", layout});
        if (!setup.waitForFinished(30000) || setup.exitCode() != 0)
            return false;
        return knobs.isEmpty() || writeKnobs(knobs, QIODevice::Append);
    }

    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString unitFile(const QString& name) const { return units_.path() + "/units/" + serial + "/" + name; }
    static QString stateDir() { return qEnvironmentVariable("XDG_STATE_HOME") + "/veltaro-upgrade"; }
    static QString recordFile() { return stateDir() + "/upgrade-" + serial + ".json"; }
    static QStringList history() {
        QFile file(stateDir() + "/history.txt");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // A first program, with its tool, is killed in the middle of the download, as a power failure or a
    // pulled cable would end it: the erase has begun, the image is not written.
    bool interruptFirstProgram() {
        QProcess first;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELTARO_E2E_SCENARIO", "interrupted_first");
        first.setProcessEnvironment(env);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QCoreApplication::applicationFilePath(), QStringList());
        if (!first.waitForStarted())
            return false;
        QFile flash(unitFile("flash.bin"));
        const auto erasing = [&] {
            if (!QFile::exists(recordFile()) || !flash.open(QIODevice::ReadOnly))
                return false;
            const QByteArray head = flash.read(4);
            flash.close();
            return head == QByteArray(4, '\xff');
        };
        const bool cut = QTest::qWaitFor(erasing, 60000);
        for (const process_watch::Process& p : process_watch::descendants(pid_t(first.processId())))
            ::kill(p.pid, SIGKILL);
        first.kill();
        first.waitForFinished(10000);
        return cut;
    }
    bool writeKnobs(const QStringList& knobs, QIODevice::OpenMode mode = QIODevice::Truncate) {
        QFile file(unitFile("knobs"));
        return file.open(QIODevice::WriteOnly | mode) && file.write((knobs.join('\n') + '\n').toUtf8()) > 0;
    }

    // Every value the bar took, with its caption at that moment.
    QVector<std::pair<int, QString>> bar_;
    void recordBar() {
        connect(program.mainWindow->progressBar, &QProgressBar::valueChanged, this, [this](int value) {
            bar_.append({value, barText()});
        });
    }
    QVector<int> barValuesUnder(const QString& caption) const {
        QVector<int> values;
        for (const auto& [value, text] : bar_)
            if (text == caption)
                values << value;
        return values;
    }

    void clickInstall() {
        QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
        QVERIFY2(status().contains("Connected to a Lx-50 with firmware version 2.3.1"), qPrintable(status()));
        if (qEnvironmentVariableIsSet("VELTARO_E2E_TIMELINE"))
            std::fprintf(stderr, "%8lld ms  -- click\n", static_cast<long long>(clock_.elapsed()));
        QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
        QVERIFY(barVisible());
        QCOMPARE(barText(), QString("Upgrading firmware"));
    }

    // The program's own unpacked tool wrote the working copy of the image.
    void downloadedByTheUnpackedTool() {
        QTRY_VERIFY_WITH_TIMEOUT(log_->contains("SM_A: /sig_FwDownloaded"), 120000);
        const QString dir = Files::external_dir.path();
        // Addressed to the judged unit by its serial: the tool refuses any other.
        QVERIFY(log_->contains(QString("Start  \"%1/dfu-util\" (\"-d\", \"0483\", \"-S\", \"3574364C3034\", "
                                       "\"-a\", \"0\", \"-s\", \"0x08000000:leave\", \"-D\", "
                                       "\"%1/firmware.bin\")")
                                   .arg(dir)));
    }

    void endsVerified() {
        QTRY_VERIFY_WITH_TIMEOUT(barText() == "Uploading & verifying" || barText() == done_text, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(barText(), done_text, 60000);
        if (qEnvironmentVariableIsSet("VELTARO_E2E_TIMELINE"))
            std::fprintf(stderr, "%8lld ms  -- done shown\n", static_cast<long long>(clock_.elapsed()));
        QVERIFY(barVisible());
        QCOMPARE(program.mainWindow->progressBar->value(), program.mainWindow->progressBar->maximum());
        QVERIFY2(status().contains("with firmware version " + program.settings.desired_FW_revision),
                 qPrintable(status()));
        QVERIFY(!program.mainWindow->verificationFailedShown);
        QVERIFY(!program.mainWindow->reportLink->isVisible());
        // The unit's flash now starts with the image, byte for byte.
        QFile image(UPGRADE_FIRMWARE_BIN);
        QFile flash(units_.path() + "/units/3574364C3034/flash.bin");
        QVERIFY(image.open(QIODevice::ReadOnly) && flash.open(QIODevice::ReadOnly));
        const QByteArray bytes = image.readAll();
        QCOMPARE(flash.read(bytes.size()), bytes);
    }

private slots:
    void initTestCase() {
        QVERIFY(!scenario_.isEmpty());
        if (scenario_ == "interrupted_first") {
            // Started by the "interrupted" scenario, on its units and bus.
            log_ = new LogCapture;
            QVERIFY(start_program());
            return;
        }
        QVERIFY(units_.isValid());
        qputenv("LD_LIBRARY_PATH", EMULATED_UNIT_LIBRARY_DIR);
        qputenv("VELTARO_UNITS_DIR", units_.path().toLocal8Bit());
        qputenv("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
        QVERIFY(prepare());
        // The units on a fake USB bus, as sysfs shows them: the program runs the tool only while one is
        // there, and wakes when one arrives.
        QVERIFY(sysfs_.isValid());
        QProcess once;
        once.start(EMULATED_BUS_PROGRAM, {"--once", units_.path(), sysfs_.path()});
        QVERIFY(once.waitForFinished(10000) && once.exitCode() == 0);
        bus_.start(EMULATED_BUS_PROGRAM, {units_.path(), sysfs_.path()});
        QVERIFY(bus_.waitForStarted());
        qputenv("VELTARO_SYSFS_ROOT", QFile::encodeName(sysfs_.path()));
        if (scenario_ == "access_denied") {
            // A pkexec that notes how it was started, then ends as the test tells it through a FIFO.
            QVERIFY(QDir(units_.path()).mkpath("bin"));
            const QString pkexec = units_.path() + "/bin/pkexec";
            QFile script(pkexec);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\n"
                         "echo \"$@\" >\"$0.args\"; echo $PPID >\"$0.parent\"; echo run >>\"$0.runs\"\n"
                         "read -r outcome <\"$0.fifo\"\n"
                         "case $outcome in\n"
                         "dismissed) exit 126 ;;\n"
                         "refused) printf 'Error executing command as another user: Not authorized\\n\\n"
                         "This incident has been reported.\\n' >&2; exit 127 ;;\n"
                         "*) echo 'Wrote the udev rule /etc/udev/rules.d/70-veltaro-upgrade.rules' ;;\n"
                         "esac\n");
            script.close();
            script.setPermissions(script.permissions() | QFile::ExeOwner);
            QVERIFY(::mkfifo(QFile::encodeName(pkexec + ".fifo").constData(), 0600) == 0);
            qputenv("PATH", QFile::encodeName(units_.path() + "/bin:") + qgetenv("PATH"));
        }
        if (scenario_ == "interrupted") {
            QVERIFY(interruptFirstProgram());
            // The power is off: the unit is away when the program starts again.
            QFile absent(unitFile("absent_until"));
            QVERIFY(absent.open(QIODevice::WriteOnly) && absent.write("99999999999999\n") > 0);
        }
        if (scenario_ == "state_corrupt") {
            QVERIFY(QDir().mkpath(stateDir()));
            QFile record(recordFile());
            QVERIFY(record.open(QIODevice::WriteOnly) && record.write("{\"serial\": \"3574") > 0);
        }
        if (scenario_ == "state_unwritable") {
            // Its parent is a file: no one can make it, root included.
            QFile file(units_.path() + "/not-a-directory");
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
            qputenv("XDG_STATE_HOME", QFile::encodeName(file.fileName() + "/state"));
        }

        log_ = new LogCapture;
        if (qEnvironmentVariableIsSet("VELTARO_E2E_TIMELINE"))
            captured_ = qInstallMessageHandler(timeline);
        clock_.start();
        QVERIFY(start_program());
        QVERIFY(program.mainWindow);
        if (scenario_ == "never_returns")
            program.screen->back_limit_ms = 3000;
        QVERIFY(log_->contains("Will use real device (i.e. no option 'use_simulator'.)"));
        QCOMPARE(program.tool.directory(), Files::external_dir.path());
    }

    void unitWalksItsRoad() {
        QTRY_VERIFY_WITH_TIMEOUT(log_->contains("Starting sm_A"), 5000);
        if (scenario_ == "outdated" || scenario_ == "no_status_after_leave") {
            clickInstall();
            downloadedByTheUnpackedTool();
            if (scenario_ == "no_status_after_leave")
                QVERIFY(log_->contains("Exit with 74 from"));
            endsVerified();
            // The unit did not confirm the leave request, but the image was written: no failure shown.
            QVERIFY(!log_->contains("Upgrade failed"));
            QVERIFY(!status().contains("could not be written"));
        } else if (scenario_ == "interrupted_first") {
            clickInstall();
            // Killed by the test that started it.
            QTest::qWait(120000);
            QFAIL("not killed during the download");
        } else if (scenario_ == "interrupted") {
            // While the unit is away, the window says what to do to bring it back.
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("The last upgrade of a unit did not finish"), 10000);
            QVERIFY(status().contains("DFU mode with steps 1 to 4"));
            QVERIFY(program.mainWindow->reportLink->isVisible());
            QVERIFY(!buttonEnabled());
            // Back in DFU mode; read again, it is greeted as what it is and offered at once, although
            // its firmware cannot be read.
            QVERIFY(QFile::remove(unitFile("absent_until")));
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QVERIFY2(status().contains("The last upgrade of this Lx-50 did not finish"),
                     qPrintable(status()));
            QVERIFY(program.mainWindow->reportLink->isVisible());
            QVERIFY(!log_->contains("status_unreadable"));
            QCOMPARE(log_->count("did not finish"), 1);
            QStringList lines = history();
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].contains("| 3574364C3034 | Lx-50 | 2.3.1 → " +
                                       program.settings.desired_FW_revision + " | interrupted |"),
                     qPrintable(lines[0]));
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            downloadedByTheUnpackedTool();
            endsVerified();
            // Finished: the record is gone, and the history says so.
            QVERIFY(!QFile::exists(recordFile()));
            lines = history();
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[1].contains("| 3574364C3034 | Lx-50 | unknown → " +
                                       program.settings.desired_FW_revision + " | succeeded | - |"),
                     qPrintable(lines[1]));
        } else if (scenario_ == "state_corrupt" || scenario_ == "state_unwritable") {
            // Nothing in the state directory stops an upgrade; it is only logged.
            clickInstall();
            downloadedByTheUnpackedTool();
            endsVerified();
            if (scenario_ == "state_corrupt") {
                QVERIFY(log_->contains("upgrade-3574364C3034.json\" is damaged; ignored"));
                QVERIFY(!QFile::exists(recordFile()));
                QCOMPARE(history().size(), 1);
            } else {
                QVERIFY(log_->contains("cannot be written; going on without it"));
            }
        } else if (scenario_ == "realistic") {
            recordBar();
            clickInstall();
            // While the unit is away the window says it restarts, with the bar still there.
            QTRY_COMPARE_WITH_TIMEOUT(barText(), caption("bar_restarting"), 60000);
            QVERIFY2(status().contains("the unit is restarting. Do not disconnect it"), qPrintable(status()));
            QVERIFY(barVisible());
            QCOMPARE(barValue(), program.mainWindow->progressBar->maximum());
            QVERIFY(!buttonEnabled());
            // The bar followed the tool: erasing in the first part, writing up to the end, never back.
            const QVector<int> erasing = barValuesUnder(caption("bar_erasing"));
            const QVector<int> writing = barValuesUnder(caption("bar_writingPhase"));
            QVERIFY2(
                erasing.size() >= 5 && writing.size() >= 5,
                qPrintable(QString("%1 erase, %2 write values").arg(erasing.size()).arg(writing.size())));
            QVERIFY(std::is_sorted(erasing.begin(), erasing.end()) && erasing.last() <= writing.first());
            QVERIFY(std::is_sorted(writing.begin(), writing.end()));
            QCOMPARE(writing.last(), program.mainWindow->progressBar->maximum());
            // Once the tool reported, the clock no longer moved the bar.
            int first_reported = 0;
            while (bar_[first_reported].second == caption("bar_writing"))
                ++first_reported;
            QVERIFY(barValuesUnder(caption("bar_writing")).size() == first_reported);
            endsVerified();
            QCOMPARE(log_->count("The unit is back after its upgrade"), 1);
            // The read-back moved the bar the same way, up to its end.
            const QVector<int> verifying = barValuesUnder(caption("bar_verifying"));
            QVERIFY2(verifying.size() >= 5, qPrintable(QString::number(verifying.size())));
            QVERIFY(std::is_sorted(verifying.begin(), verifying.end()));
            QCOMPARE(verifying.last(), program.mainWindow->progressBar->maximum());
        } else if (scenario_ == "download_fails") {
            clickInstall();
            downloadedByTheUnpackedTool();
            // Failed, with the tool's reason, and the bar says so.
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("The upgrade could not be written"), 10000);
            const QString reason = "Failed to write whole chunk: -1 of 2048 bytes";
            QVERIFY2(status().contains(reason), qPrintable(status()));
            QCOMPARE(barText(), caption("bar_failed"));
            QVERIFY(barVisible());
            // The unit is judged again and the upgrade offered, the failure still in sight.
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 30000);
            QCOMPARE(buttonText(), caption("button_downloadFailed"));
            QVERIFY(program.mainWindow->installButton->isVisible() && !barVisible());
            QVERIFY2(status().contains(reason), qPrintable(status()));
            QCOMPARE(log_->count("Upgrade failed:"), 1);
            // The status line's link saves a report that names the failure and the failed run.
            QVERIFY(program.mainWindow->reportLink->isVisible());
            const QString report_path = units_.path() + "/report.txt";
            answerModal([&](QWidget* modal) { answerFileDialog(modal, report_path); });
            emit program.mainWindow->reportLink->linkActivated("save-report");
            QFile report(report_path);
            QVERIFY(report.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(report.readAll());
            QVERIFY(text.contains("Last failure: the upgrade could not be written: " + reason));
            QVERIFY(text.contains("-a 0 -s 0x08000000:leave -D "));
            QVERIFY(text.contains("| 3574364C3034 | Lx-50 | 2.3.1 → " + program.settings.desired_FW_revision +
                                  " | failed | " + reason));
            // Without the fault, the next click upgrades the unit.
            QVERIFY(writeKnobs({"reappear_ms=300"}));
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QCOMPARE(barText(), caption("bar_writing"));
            QCOMPARE(buttonText(), QString("5. Click to start upgrade"));
            QVERIFY2(!status().contains(reason), qPrintable(status()));
            endsVerified();
        } else if (scenario_ == "access_denied") {
            // Within a poll the window says why the unit cannot be used, and how to fix it.
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("this user may not open it"), 5000);
            const QString command = QCoreApplication::applicationFilePath() + " --install-udev-rule";
            QVERIFY2(status().contains("sudo " + command), qPrintable(status()));
            QVERIFY(status().contains("<a href=\"install-udev-rule\">"));
            QVERIFY(!buttonEnabled());
            // The link starts the installer through pkexec, the program's own child; the window says
            // how it went each time, and offers it again until it is installed.
            const QString pkexec = units_.path() + "/bin/pkexec";
            auto install = [&](int run, const QByteArray& outcome) {
                emit program.mainWindow->statusLabel->linkActivated("install-udev-rule");
                QTRY_COMPARE_WITH_TIMEOUT(readFile(pkexec + ".runs").count('\n'), run, 5000);
                QVERIFY2(status().contains("Installing the USB rule: enter your password"),
                         qPrintable(status()));
                // Asked again while it runs: nothing more is started.
                emit program.mainWindow->statusLabel->linkActivated("install-udev-rule");
                QCOMPARE(readFile(pkexec + ".parent").trimmed(),
                         QByteArray::number(QCoreApplication::applicationPid()));
                QCOMPARE(QString::fromLocal8Bit(readFile(pkexec + ".args")).trimmed(),
                         "--disable-internal-agent " + command);
                QFile fifo(pkexec + ".fifo");
                QVERIFY(fifo.open(QIODevice::WriteOnly));
                fifo.write(outcome + "\n");
            };
            install(1, "dismissed");
            if (QTest::currentTestFailed())
                return;
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("the password window was closed"), 5000);
            QVERIFY(status().contains("<a href=\"install-udev-rule\">Try again</a>"));
            QVERIFY2(status().contains("sudo " + command), qPrintable(status()));
            install(2, "refused");
            if (QTest::currentTestFailed())
                return;
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("could not be installed"), 5000);
            QVERIFY2(status().contains("</b> Error executing command as another user: Not authorized<br>"),
                     qPrintable(status()));
            QVERIFY(status().contains("<a href=\"install-udev-rule\">Try again</a> or run sudo " + command));
            install(3, "installed");
            if (QTest::currentTestFailed())
                return;
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("The USB rule is installed."), 5000);
            QVERIFY(!buttonEnabled());
            QCOMPARE(log_->count("Installing the USB rule was dismissed"), 1);
            QCOMPARE(log_->count("Installing the USB rule failed: exit code 127"), 1);
            QCOMPARE(log_->count("The USB rule is installed:"), 1);
            QCOMPARE(readFile(pkexec + ".runs").count('\n'), 3);
            // Said once, not on every poll.
            QCOMPARE(log_->count("\"status_accessDenied\""), 1);
            // Access granted (the rule's trigger): the unit is read and offered without restarting the
            // program.
            QVERIFY(writeKnobs({"reappear_ms=300"}));
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QVERIFY2(status().contains("Connected to a Lx-50 with firmware version 2.3.1"),
                     qPrintable(status()));
        } else if (scenario_ == "other_product") {
            QTRY_VERIFY_WITH_TIMEOUT(log_->contains("SM_B: /sig_InvalidProduct"), 20000);
            QVERIFY2(status().contains("Connected to a K7."), qPrintable(status()));
            QVERIFY(status().contains("This tool upgrades only the Veltaro Lx-50"));
            QVERIFY(!buttonEnabled());
            QVERIFY(!barVisible());
        } else if (scenario_ == "corrupt") {
            // Already at the desired revision, so it is read back at once, and one byte differs.
            QTRY_VERIFY_WITH_TIMEOUT(program.mainWindow->verificationFailedShown, 30000);
            QVERIFY(log_->contains("Uploaded FW does not match"));
            QVERIFY(buttonEnabled());
            QVERIFY(program.mainWindow->installButton->isVisible());
            // Found with the desired revision, so writing it again is a repair.
            QCOMPARE(buttonText(), caption("button_repair"));
            QVERIFY2(status().contains("but its memory does not match that version"), qPrintable(status()));
            QVERIFY(!barVisible());
            QVERIFY(barText() != done_text);
        } else if (scenario_ == "never_returns") {
            clickInstall();
            downloadedByTheUnpackedTool();
            // The unit left and stays away: the window says it restarts, then, past the limit, that it
            // did not come back and what to do. The worker keeps polling, nothing claims success.
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("the unit is restarting"), 10000);
            QVERIFY(barVisible());
            QCOMPARE(barText(), caption("bar_restarting"));
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("has not come back after its upgrade"), 10000);
            QVERIFY(status().contains("holding<br>\nthe head button"));
            QVERIFY(barVisible());
            QCOMPARE(barText(), caption("bar_notBack"));
            QVERIFY(!QTest::qWaitFor([] { return buttonEnabled() || barText() == done_text; }, 3000));
            QCOMPARE(log_->count("has not come back within"), 1);
            QVERIFY(!log_->contains("SM_A: /sig_FwUploading"));
            QVERIFY(!log_->contains("SM_B: /sig_FwMatches"));
            QCOMPARE(DFU::make_scan(program.tool).code, 1);
            // Back after all (power reconnected in DFU mode): read, checked and done as usual.
            QVERIFY(QFile::remove(unitFile("absent_until")));
            endsVerified();
        } else if (scenario_ == "no_unit") {
            // Settings meant for tests are named at start, and the window says where units are looked for
            // instead of waiting for one that cannot be seen.
            QVERIFY(log_->contains("VELTARO_SYSFS_ROOT is set: units are looked for below " + sysfs_.path() +
                                   " instead of /sys"));
            QVERIFY(log_->contains(
                "VELTARO_SIM_FIRMWARE is set: the simulated units are given " UPGRADE_FIRMWARE_BIN
                " (not used without the simulator)"));
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("Units are looked for in " + sysfs_.path()), 5000);
            QVERIFY(!buttonEnabled());
        } else {
            QFAIL("no road for this scenario");
        }
    }

    void cleanupTestCase() {
        QTimer::singleShot(0, [] { program.mainWindow->close(); });
        const int result = qApp->exec();
        QCOMPARE(clean_up_program(result), 0);
        bus_.terminate();
        QVERIFY(bus_.waitForFinished(5000));
        if (captured_)
            qInstallMessageHandler(captured_);
        delete log_;
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestProgramEmulated test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_program_emulated.moc"
