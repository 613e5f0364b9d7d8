// The real start-up in simulator mode, one process per scenario (start-up runs once per process):
// start_program builds everything, the event loop runs, the simulated unit walks its road, and the window
// shows each step. The scenario comes from VELTARO_E2E_SCENARIO (set by CTest).

#include "app/Program.h"
#include "app/startup.h"
#include "files/Files.h"
#include "ui/LogWindow.h"
#include "ui/MainWindow.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"

#include "../common/LogCapture.h"
#include "../common/Modal.h"
#include "../common/SimulatorMain.h"
#include "../common/WindowState.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace window_state;

namespace {
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestProgram : public QObject {
    Q_OBJECT
    QTemporaryDir units_;
    QString scenario_ = QString::fromLocal8Bit(qgetenv("VELTARO_E2E_SCENARIO"));
    LogCapture* log_ = nullptr;
    // What the status line says for a unit that cannot be used, per scenario.
    const QMap<QString, QStringList> diagnoses = {
        {"two_units", {"More than one unit in DFU mode is connected", "Connect only the one to upgrade"}},
        {"unreadable", {"connected but could not be read", "follow steps 1 to 4 again"}},
        {"busy", {"another program is using it", "Close that program"}},
    };

private slots:
    void initTestCase() {
        QVERIFY(!scenario_.isEmpty());
        qputenv("VELTARO_UNITS_DIR", units_.path().toLocal8Bit());
        qputenv("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
        QProcess setup;
        setup.start(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh",
                    {"--dfu-util-command", "setup_prepared_config",
                     scenario_ == "damaged_image" ? QString("outdated") : scenario_});
        QVERIFY(setup.waitForFinished(30000));
        QCOMPARE(setup.exitCode(), 0);

        log_ = new LogCapture;
        QVERIFY(start_program());
        // The worker starts from the event loop, never during start-up.
        QVERIFY(!log_->contains("Starting sm_A"));
        QVERIFY(program.mainWindow);
        QCOMPARE(program.mainWindow->windowTitle(), QString("Veltaro Firmware Upgrade Tool"));
        QVERIFY(log_->contains("info: Will use simulator (i.e. option 'use_simulator)."));
    }

    void startsWithNoUnitScreen() {
        QTRY_VERIFY_WITH_TIMEOUT(log_->contains("Starting sm_A"), 5000);
        QVERIFY(status().contains("Note: Once the update is finished"));
        QVERIFY(!buttonEnabled());
        QVERIFY(!barVisible());
    }

    void unitWalksItsRoad() {
        if (scenario_ == "outdated") {
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QVERIFY2(status().contains("Connected to a Lx-50 with firmware version 2.3.1"),
                     qPrintable(status()));
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QVERIFY(barVisible());
            QCOMPARE(barText(), QString("Upgrading firmware"));
            QTRY_VERIFY_WITH_TIMEOUT(barText() == "Uploading & verifying", 60000);
            QTRY_COMPARE_WITH_TIMEOUT(barText(), QString("Done. Disconnect USB cable."), 30000);
            QVERIFY(barVisible());
            QCOMPARE(program.mainWindow->progressBar->value(), program.mainWindow->progressBar->maximum());
            QVERIFY(status().contains("Connected to a Lx-50 with firmware version 2.4.0"));
        } else if (scenario_ == "damaged_image") {
            // The unpacked image is changed after start-up (a bad disk, another program): the click
            // writes nothing, the window says the program is damaged, and nothing is offered again.
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            const QString flash = units_.path() + "/units/3574364C3034/flash.bin";
            const QByteArray before = readAll(flash);
            QFile image(Files::external_dir.filePath("firmware.bin"));
            QVERIFY(image.setPermissions(image.permissions() | QFileDevice::WriteOwner));
            QVERIFY(image.open(QIODevice::ReadWrite) && image.seek(image.size() / 2));
            QVERIFY(image.write("\x5a", 1) == 1);
            image.close();
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("This program is damaged: its file firmware.bin"),
                                     10000);
            QVERIFY(status().contains("Obtain the program again"));
            QVERIFY(!buttonEnabled());
            QVERIFY(!barVisible());
            QVERIFY(log_->contains(
                QString("Carried file damaged: \"%1\" SHA-256 expected %2, found ")
                    .arg(image.fileName(), QString::fromLatin1(Files::built_digest(Files::desired_FW_bin)))));
            // The unit is judged again; still nothing is offered, the status stays, the unit is untouched.
            QTRY_COMPARE_WITH_TIMEOUT(log_->count("SM_B: /sig_DeviceConnected"), 2, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(log_->count("SM_B: /sig_UpgradePossible"), 2, 5000);
            QVERIFY(!buttonEnabled());
            QVERIFY(status().contains("This program is damaged"));
            QVERIFY(!log_->contains("SM_A: /sig_FwDownloading"));
            QCOMPARE(readAll(flash), before);
        } else if (scenario_ == "corrupt") {
            QTRY_VERIFY_WITH_TIMEOUT(program.mainWindow->verificationFailedShown, 30000);
            QVERIFY(buttonEnabled());
            QVERIFY(program.mainWindow->installButton->isVisible());
            QVERIFY(!barVisible());
            // Found with the desired revision but other bytes: offered as a repair.
            QVERIFY2(status().contains("with firmware version 2.4.0, <b>but its memory does not match"),
                     qPrintable(status()));
            QCOMPARE(buttonText(), caption("button_repair"));
        } else if (scenario_ == "newer") {
            // The unit's firmware is newer: named with both versions, offered only behind a question.
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QVERIFY2(status().contains("with firmware version 2.10.0, <b>newer than version 2.4.0"),
                     qPrintable(status()));
            const QString flash = units_.path() + "/units/3574364C3034/flash.bin";
            const QByteArray before = readAll(flash);
            // Escape and Enter both keep the newer firmware: the default answer is to cancel.
            for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
                QString asked;
                bool cancelIsDefault = false;
                answerModal([&](QWidget* modal) {
                    auto* box = qobject_cast<QMessageBox*>(modal);
                    QVERIFY(box);
                    asked = box->text();
                    cancelIsDefault = box->defaultButton() && box->defaultButton() == box->escapeButton() &&
                                      box->defaultButton()->text() == caption("confirm_downgradeCancel");
                    QTest::keyClick(box, key);
                });
                QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
                QVERIFY2(asked.contains("firmware version 2.10.0, which is newer than version 2.4.0") &&
                             asked.contains("replaces it with the older firmware 2.4.0"),
                         qPrintable(asked));
                QVERIFY(cancelIsDefault);
                QVERIFY(!QApplication::activeModalWidget());
                QVERIFY(!barVisible());
                QVERIFY(buttonEnabled());
            }
            QCOMPARE(log_->count("Installing the older firmware cancelled"), 2);
            QVERIFY(!log_->contains("SM_B: /sig_DoDownload"));
            QCOMPARE(readAll(flash), before);
            // Confirmed with the keyboard: written and verified.
            answerModal([](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                QVERIFY(box);
                for (QAbstractButton* button : box->buttons())
                    if (box->buttonRole(button) == QMessageBox::AcceptRole) {
                        QCOMPARE(button->text(), QString("Install older version 2.4.0"));
                        QTest::keyClick(button, Qt::Key_Space);
                    }
            });
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QVERIFY(barVisible());
            QTRY_COMPARE_WITH_TIMEOUT(barText(), caption("bar_done"), 90000);
            QVERIFY2(status().contains("with firmware version 2.4.0</span>"), qPrintable(status()));
            QFile image(UPGRADE_FIRMWARE_BIN);
            QVERIFY(image.open(QIODevice::ReadOnly));
            const QByteArray bytes = image.readAll();
            QCOMPARE(readAll(flash).left(bytes.size()), bytes);
        } else if (scenario_ == "other_product") {
            QTRY_VERIFY_WITH_TIMEOUT(status().contains("Connected to a K7."), 20000);
            // Judged and refused: the button stays disabled while the unit stays connected, and the
            // status names the product found and the one this tool is for.
            QTRY_VERIFY_WITH_TIMEOUT(log_->contains("B8: Invalid (DFU-SE) dev. conn."), 5000);
            QTRY_VERIFY2(status().contains("This tool upgrades only the Veltaro Lx-50"),
                         qPrintable(status()));
            QVERIFY(!buttonEnabled());
        } else if (diagnoses.contains(scenario_)) {
            // A unit is there but cannot be used: the status says why and what to do, nothing is offered.
            for (const QString& words : diagnoses[scenario_])
                QTRY_VERIFY2_WITH_TIMEOUT(status().contains(words), qPrintable(status()), 20000);
            QVERIFY(!buttonEnabled());
            QVERIFY(!barVisible());
            if (scenario_ == "two_units") {
                // One unit left: it is judged and offered as usual.
                QVERIFY(QDir(units_.path() + "/units/3574364C3035").removeRecursively());
                QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
                QVERIFY2(status().contains("Connected to a Lx-50 with firmware version 2.3.1"),
                         qPrintable(status()));
            } else {
                // Gone: the window is back at the no-unit screen.
                QProcess unplug;
                unplug.start(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh",
                             {"--dfu-util-command", "setup_prepared_config", "no_unit"});
                QVERIFY(unplug.waitForFinished(30000) && unplug.exitCode() == 0);
                QTRY_VERIFY_WITH_TIMEOUT(status().contains("Note: Once the update is finished"), 20000);
            }
        } else {
            QSKIP("no road for this scenario");
        }
    }

    // Ctrl+L opens and closes the log window from either window, also without "-l".
    void ctrlLTogglesTheLogWindow() {
        QApplication::setActiveWindow(program.mainWindow);
        QTRY_VERIFY(program.mainWindow->isActiveWindow());
        QTest::keyClick(program.mainWindow, Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY(logWindow->dialog->isVisible());
        QApplication::setActiveWindow(logWindow->dialog);
        QTRY_VERIFY(logWindow->dialog->isActiveWindow());
        QTest::keyClick(logWindow->dialog, Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY(!logWindow->dialog->isVisible());
    }

    // The finish keys stop the machine and the worker but leave the window open.
    void finishKeysStopTheWorkflow() {
        if (scenario_ != "other_product")
            QSKIP("once is enough");
        QTest::keyClick(program.mainWindow, Qt::Key_Escape);
        QVERIFY(program.worker->isFinished());
        QTRY_VERIFY(!program.machine->isRunning());
        QVERIFY(program.mainWindow->isVisible());
    }

    // Closing the window ends the event loop; clean-up stops and deletes in order and hands the loop's
    // result back.
    void shutdownInOrder() {
        QTimer::singleShot(0, [] { program.mainWindow->close(); });
        const int result = qApp->exec();
        QCOMPARE(result, 0);
        // The finish keys may have put Qt's default handler back: capture afresh.
        delete log_;
        log_ = new LogCapture;
        QCOMPARE(clean_up_program(result), result);
        const QStringList texts = log_->texts();
        const int returns = texts.indexOf("app.exec() returns:  0");
        const int waiting = texts.indexOf("Waiting 2 s before deleting objects");
        const int dtor = texts.indexOf("SM_A: Waiting in dtor");
        QVERIFY2(returns >= 0 && waiting > returns && dtor > waiting, qPrintable(texts.join('\n')));
        QVERIFY(!program.worker && !program.machine);
        delete log_;
    }
};

int main(int argc, char** argv) {
    return run_in_simulator_mode<TestProgram>(argc, argv);
}

#include "tst_program.moc"
