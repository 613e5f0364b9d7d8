// The system may not sleep while a unit is upgraded: the whole program in simulator mode against a D-Bus
// daemon of its own with logind played by python3-dbusmock, one process per case (VELTARO_E2E_SCENARIO):
//   upgrade    the lock is taken at the click, held through the unit's restart, released at Done;
//              never taken while the upgrade is only offered
//   fails      released as soon as the download has failed, and not held while offered again
//   no_logind  a system bus without logind: the upgrade runs all the same, said once in the log

#include "app/Program.h"
#include "app/startup.h"
#include "ui/MainWindow.h"
#include "ui/Settings.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"

#include "../common/LogCapture.h"
#include "../common/PrivateSystemBus.h"
#include "../common/SimulatorMain.h"
#include "../common/WindowState.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace window_state;

class TestProgramSleep : public QObject {
    Q_OBJECT
    QTemporaryDir units_;
    QString scenario_ = QString::fromLocal8Bit(qgetenv("VELTARO_E2E_SCENARIO"));
    PrivateSystemBus bus_;
    LogCapture* log_ = nullptr;

    QString lock() const {
        return QStringLiteral("sleep:shutdown:idle|Veltaro Firmware Upgrade Tool|%1|block")
            .arg(program.settings.gui.text(QStringLiteral("inhibit_why")));
    }
    bool inhibitCalled() {
        return bus_.logindLog().contains(QRegularExpression(QStringLiteral("\\bInhibit\\b")));
    }
    bool setKnobs(const QByteArray& lines) {
        QFile knobs(units_.path() + QStringLiteral("/units/3574364C3034/knobs"));
        return knobs.open(QIODevice::WriteOnly | QIODevice::Truncate) && knobs.write(lines) == lines.size();
    }
    void offeredWithoutLock() {
        QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
        if (scenario_ != QLatin1String("no_logind")) {
            QCOMPARE(bus_.inhibitors(), QStringList());
            QVERIFY(!inhibitCalled());
        }
        QVERIFY(!log_->contains(QStringLiteral("Sleep inhibitor taken")));
    }

private slots:
    void initTestCase() {
        QVERIFY(!scenario_.isEmpty());
        QVERIFY(bus_.start(scenario_ != QLatin1String("no_logind")));
        qputenv("VELTARO_UNITS_DIR", units_.path().toLocal8Bit());
        qputenv("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
        QProcess setup;
        setup.start(QStringLiteral(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh"),
                    {QStringLiteral("--dfu-util-command"), QStringLiteral("setup_prepared_config"),
                     QStringLiteral("outdated")});
        QVERIFY(setup.waitForFinished(30000) && setup.exitCode() == 0);
        QVERIFY(setKnobs(scenario_ == QLatin1String("upgrade") ? "reappear_ms=1500\n"
                                                               : "reappear_ms=300\ndownload_fails=1\n"));
        log_ = new LogCapture;
        QVERIFY(start_program());
    }

    void lockFollowsTheUpgrade() {
        offeredWithoutLock();
        QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
        if (scenario_ == QLatin1String("upgrade")) {
            QTRY_COMPARE_WITH_TIMEOUT(bus_.inhibitors(), QStringList{lock()}, 5000);
            QVERIFY(barText() != caption("bar_restarting"));
            QTRY_COMPARE_WITH_TIMEOUT(barText(), caption("bar_restarting"), 60000);
            QCOMPARE(bus_.inhibitors(), QStringList{lock()});
            QTRY_COMPARE_WITH_TIMEOUT(barText(), caption("bar_done"), 60000);
            QTRY_COMPARE_WITH_TIMEOUT(bus_.inhibitors(), QStringList(), 1000);
            QCOMPARE(log_->count(QStringLiteral("Sleep inhibitor taken")), 1);
            QCOMPARE(log_->count(QStringLiteral("Sleep inhibitor released")), 1);
        } else if (scenario_ == QLatin1String("fails")) {
            QTRY_COMPARE_WITH_TIMEOUT(bus_.inhibitors(), QStringList{lock()}, 5000);
            QTRY_VERIFY_WITH_TIMEOUT(status().contains(QStringLiteral("The upgrade could not be written")),
                                     60000);
            QTRY_COMPARE_WITH_TIMEOUT(bus_.inhibitors(), QStringList(), 1000);
            // Offered again: no lock until the next click.
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QCOMPARE(bus_.inhibitors(), QStringList());
        } else if (scenario_ == QLatin1String("no_logind")) {
            // Fails once, then succeeds: two upgrades, one line about the missing lock, and no harm done.
            QTRY_VERIFY_WITH_TIMEOUT(status().contains(QStringLiteral("The upgrade could not be written")),
                                     60000);
            QTRY_VERIFY_WITH_TIMEOUT(buttonEnabled(), 20000);
            QVERIFY(setKnobs("reappear_ms=300\n"));
            QTest::mouseClick(program.mainWindow->installButton, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(barText(), caption("bar_done"), 60000);
            QCOMPARE(
                log_->count(QStringLiteral("The system may sleep during an upgrade: no inhibitor lock,")), 1);
            QVERIFY(!log_->contains(QStringLiteral("Sleep inhibitor taken")));
        } else {
            QFAIL("no such case");
        }
    }

    void cleanupTestCase() {
        QTimer::singleShot(0, [] { program.mainWindow->close(); });
        QCOMPARE(clean_up_program(qApp->exec()), 0);
        delete log_;
    }
};

int main(int argc, char** argv) {
    return run_in_simulator_mode<TestProgramSleep>(argc, argv);
}

#include "tst_program_sleep.moc"
