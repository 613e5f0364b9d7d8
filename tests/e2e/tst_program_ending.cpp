// How the program ends when the user acts in the middle of the work, one process per case (start-up runs
// once per process), in simulator mode. The case comes from VELTARO_E2E_SCENARIO (set by CTest):
//   exchange_after_click  the unit is exchanged right after the click: the tool refuses the other unit,
//                         which keeps its firmware and is judged on its own
//   hung_read_close       the window is closed while a read hangs: the read is ended, the program ends
//   slow_download_close   the window is closed during the download: it stays open, says why, and the
//                         program ends once the image is written
//   finish_keys_during_download
//                         Escape during the download: it is written to the end, the window says that the
//                         upgrade stops there, then shows that it is written but not checked, and stays
//   failure_stays_with_its_unit
//                         a failed download is shown while its unit is there (a click that nothing takes
//                         changes nothing); once it leaves, the next unit is shown as itself
//   unit_gone_after_failed_download
//                         the unit leaves during a download that fails: the no-unit screen returns
//   unit_exchanged_during_failed_download
//                         another unit takes its place meanwhile: that one is shown as itself
// Each case ends with the window closed and checks the event loop's result, that the loop ended within
// a loose limit, and that no process is left; CTest's wrapper checks that no working directory is left.

#include "app/Program.h"
#include "app/startup.h"
#include "ui/MainWindow.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"

#include "../common/LogCapture.h"
#include "../common/ProcessWatch.h"
#include "../common/SimulatorMain.h"
#include "../common/WindowState.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>

using namespace window_state;

namespace {

const QString serial_X = QStringLiteral("3574364C3034");
const QString serial_Y = QStringLiteral("3574364C3035");

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The screen without a unit: nothing offered, no bar, and the status line names no failure of a unit that
// is gone (it may still say that a unit's last upgrade did not finish and how to bring it back).
bool noUnitScreen() {
    return !barVisible() && !buttonEnabled() && !status().contains("could not be written") &&
           (status().contains("Note: Once the update is finished") ||
            status().contains("Bring it into DFU mode with steps 1 to 4"));
}

bool set_up(const QString& units, const QString& scenario) {
    QProcess setup;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELTARO_UNITS_DIR"), units);
    setup.setProcessEnvironment(env);
    setup.start(QStringLiteral(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh"),
                {QStringLiteral("--dfu-util-command"), QStringLiteral("setup_prepared_config"), scenario});
    return setup.waitForFinished(30000) && setup.exitCode() == 0;
}

} // namespace

class TestProgramEnding : public QObject {
    Q_OBJECT
    QTemporaryDir units_;
    QTemporaryDir held_;
    QString scenario_ = QString::fromLocal8Bit(qgetenv("VELTARO_E2E_SCENARIO"));
    LogCapture* log_ = nullptr;

    QString unit_file(const QString& serial, const QString& name) const {
        return units_.path() + QStringLiteral("/units/") + serial + QLatin1Char('/') + name;
    }

    // Closes the window the way the window manager does, and runs the event loop until it ends, at most
    // `limit_ms`; returns the loop's result, or -1 when it had to be ended.
    int closeAndRun(int limit_ms, bool held) {
        QTimer::singleShot(0, [held] {
            QCOMPARE(program.mainWindow->close(), !held);
            QCOMPARE(program.mainWindow->isVisible(), held);
        });
        bool too_late = false;
        QTimer::singleShot(limit_ms, [&too_late] {
            too_late = true;
            QCoreApplication::exit(-1);
        });
        const int result = qApp->exec();
        return too_late ? -1 : result;
    }

private slots:
    void initTestCase() {
        QVERIFY(process_watch::become_subreaper());
        QVERIFY(!scenario_.isEmpty());
        qputenv("VELTARO_UNITS_DIR", units_.path().toLocal8Bit());
        qputenv("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
        QVERIFY(set_up(units_.path(), QStringLiteral("outdated")));
        QFile knobs(unit_file(serial_X, QStringLiteral("knobs")));
        QVERIFY(knobs.open(QIODevice::Append));
        // Back soon after its download; a unit that stops answering in the read of its information.
        knobs.write(scenario_ == "hung_read_close" ? "slow_read_ms=600000\n" : "reappear_ms=300\n");
        if (scenario_.endsWith("_failed_download"))
            knobs.write("download_fails=1\n");
        knobs.close();
        if (scenario_ == "exchange_after_click" || scenario_ == "failure_stays_with_its_unit" ||
            scenario_ == "unit_exchanged_during_failed_download") {
            // Y: the same kind of unit, waiting to be put in X's place.
            QVERIFY(set_up(held_.path(), QStringLiteral("outdated")));
        }
        log_ = new LogCapture;
        QVERIFY(start_program());
    }

    void endsAsTheUserAsks() {
        QTRY_VERIFY_WITH_TIMEOUT(log_->contains("Starting sm_A"), 10000);
        if (scenario_ == "exchange_after_click") {
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            const QByteArray flash_Y = read_all(held_.path() + "/units/" + serial_X + "/flash.bin");
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            // In the same instant, before the worker takes the command: X out, Y in.
            QVERIFY(QDir().rename(units_.path() + "/units/" + serial_X, held_.path() + "/X"));
            QVERIFY(QDir().rename(held_.path() + "/units/" + serial_X, units_.path() + "/units/" + serial_Y));
            // Y is judged on its own and offered its upgrade; its flash was never touched.
            QTRY_COMPARE_WITH_TIMEOUT(log_->count("SM_B: entered B2:"), 2, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 10000);
            // The tool refused the command addressed to X, or the worker saw Y first and dropped it.
            QVERIFY(log_->contains("No DFU capable USB device available") ||
                    log_->contains("SM_A: command dropped"));
            QCOMPARE(read_all(unit_file(serial_Y, QStringLiteral("flash.bin"))), flash_Y);
            QCOMPARE(closeAndRun(10000, false), 0);
        } else if (scenario_ == "hung_read_close") {
            QTRY_VERIFY_WITH_TIMEOUT(log_->contains("\"0x08000000:2048\""), 20000);
            QCOMPARE(closeAndRun(10000, false), 0);
            // The worker ends the read as soon as it sees the request.
            QTRY_VERIFY_WITH_TIMEOUT(log_->contains("Stop requested: ended"), 5000);
            QVERIFY(!log_->contains("SM_A: /sig_DevConn"));
        } else if (scenario_ == "slow_download_close") {
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(program.worker->isDownloading(), 20000);
            QSignalSpy announced(program.mainWindow, &MainWindow::announced);
            // Held open with the reason until the image is written (about 5 s in the simulator).
            QCOMPARE(closeAndRun(60000, true), 0);
            // Said when asked, among the writing's progress, which goes on.
            QVERIFY(std::any_of(announced.begin(), announced.end(), [](const QList<QVariant>& said) {
                return said.at(0).toString().startsWith(
                    "The upgrade is being written: keep the unit connected.");
            }));
            QVERIFY(log_->contains("The upgrade is being written:"));
            QVERIFY(log_->contains("SM_A: /sig_FwDownloaded"));
            QVERIFY(!log_->contains("Stop requested"));
            const QByteArray image = read_all(UPGRADE_FIRMWARE_BIN);
            QCOMPARE(read_all(unit_file(serial_X, QStringLiteral("flash.bin"))).left(image.size()), image);
        } else if (scenario_ == "finish_keys_during_download") {
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(program.worker->isDownloading(), 20000);
            QTest::keyClick(program.mainWindow, Qt::Key_Escape);
            // The finish keys put Qt's own message handler back: capture afresh.
            delete log_;
            log_ = new LogCapture;
            // Not cut short; the window says what happens next and that it stays.
            QTRY_VERIFY2_WITH_TIMEOUT(status().contains("The upgrade then stops without checking the unit"),
                                      qPrintable(status()), 5000);
            QVERIFY(status().contains("this window stays open"));
            QVERIFY(!buttonEnabled());
            // Once written, a final screen: written, not checked, and what to do.
            QTRY_VERIFY_WITH_TIMEOUT(program.worker->isFinished(), 60000);
            QTRY_COMPARE_WITH_TIMEOUT(barText(), caption("bar_writtenNotChecked"), 5000);
            QVERIFY2(status().contains("written but not checked"), qPrintable(status()));
            QVERIFY(status().contains("start the program again with the unit connected"));
            QVERIFY(barVisible());
            QCOMPARE(barValue(), program.mainWindow->progressBar->maximum());
            QVERIFY(!program.mainWindow->progressBar->timer->isActive());
            QVERIFY(!buttonEnabled());
            QVERIFY(program.mainWindow->isVisible());
            QVERIFY(!log_->contains("Stop requested"));
            const QByteArray image = read_all(UPGRADE_FIRMWARE_BIN);
            QCOMPARE(read_all(unit_file(serial_X, QStringLiteral("flash.bin"))).left(image.size()), image);
            // Nothing brings back a phase that is over: not the unit's return, not a click.
            QTest::keyClick(program.mainWindow, Qt::Key_A);
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QVERIFY(!QTest::qWaitFor([] { return barText() != caption("bar_writtenNotChecked"); }, 2000));
            QVERIFY(status().contains("written but not checked"));
            QCOMPARE(closeAndRun(10000, false), 0);
        } else if (scenario_ == "failure_stays_with_its_unit") {
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            // X fails its download, and its reading afterwards is slow: the machine waits in B1 meanwhile.
            QFile knobs(unit_file(serial_X, QStringLiteral("knobs")));
            QVERIFY(knobs.open(QIODevice::Append));
            knobs.write("download_fails=1\nslow_read_ms=4000\n");
            knobs.close();
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("The upgrade could not be written"), 30000);
            QCOMPARE(program.machine->stage(), UpgradeMachine::Stage::noUnit);
            QCOMPARE(barText(), caption("bar_failed"));
            // A click that the machine does not take starts nothing and names no unit.
            const QString failed = status();
            QTest::keyClick(program.mainWindow, Qt::Key_A);
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QCOMPARE(status(), failed);
            QCOMPARE(barText(), caption("bar_failed"));
            QVERIFY(!program.mainWindow->progressBar->timer->isActive());
            // X read again: offered again, the failure still in sight.
            QTRY_COMPARE_WITH_TIMEOUT(buttonText(), caption("button_downloadFailed"), 30000);
            QVERIFY(status().contains("The upgrade could not be written"));
            // X leaves: its failure leaves with it.
            QVERIFY(QDir().rename(units_.path() + "/units/" + serial_X, held_.path() + "/X"));
            QTRY_VERIFY2_WITH_TIMEOUT(noUnitScreen(), qPrintable(status()), 20000);
            QCOMPARE(buttonText(), caption("8b2"));
            // Y comes: shown as itself, with a normal offer.
            QVERIFY(QDir().rename(held_.path() + "/units/" + serial_X, units_.path() + "/units/" + serial_Y));
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QVERIFY2(status().contains("Connected to a Lx-50 with firmware version 2.3.1"),
                     qPrintable(status()));
            QCOMPARE(buttonText(), caption("8b2"));
            QVERIFY(!barVisible());
            QCOMPARE(closeAndRun(10000, false), 0);
        } else if (scenario_ == "unit_exchanged_during_failed_download") {
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(program.worker->isDownloading(), 20000);
            QVERIFY(QDir().rename(units_.path() + "/units/" + serial_X, held_.path() + "/X"));
            QVERIFY(QDir().rename(held_.path() + "/units/" + serial_X, units_.path() + "/units/" + serial_Y));
            QTRY_VERIFY_WITH_TIMEOUT(log_->contains("Upgrade failed:"), 30000);
            // Y is judged on its own: its revision, a normal offer, no word of X's failure.
            QTRY_COMPARE_WITH_TIMEOUT(log_->count("SM_B: entered B2:"), 2, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 10000);
            QVERIFY2(status().contains("Connected to a Lx-50 with firmware version 2.3.1"),
                     qPrintable(status()));
            QCOMPARE(buttonText(), caption("8b2"));
            QVERIFY(!barVisible());
            QCOMPARE(closeAndRun(10000, false), 0);
        } else if (scenario_ == "unit_gone_after_failed_download") {
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(program.worker->isDownloading(), 20000);
            QVERIFY(QDir().rename(units_.path() + "/units/" + serial_X, held_.path() + "/X"));
            QTRY_VERIFY_WITH_TIMEOUT(log_->contains("Upgrade failed:"), 30000);
            QTRY_VERIFY2_WITH_TIMEOUT(noUnitScreen(), qPrintable(status()), 20000);
            QVERIFY(!QTest::qWaitFor([] { return !noUnitScreen(); }, 2000));
            QCOMPARE(closeAndRun(10000, false), 0);
        } else {
            QFAIL("no such case");
        }
    }

    void cleanupTestCase() {
        QCOMPARE(clean_up_program(0), 0);
        QVERIFY(!program.worker && !program.machine);
        QTRY_COMPARE_WITH_TIMEOUT(process_watch::left(), QStringList(), 10000);
        delete log_;
    }
};

int main(int argc, char** argv) {
    return run_in_simulator_mode<TestProgramEnding>(argc, argv);
}

#include "tst_program_ending.moc"
