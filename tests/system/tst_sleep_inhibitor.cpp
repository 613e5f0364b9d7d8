// The inhibitor lock against a D-Bus daemon of the test's own with a mocked logind, and without any
// system bus (a second run of the same executable, VELTARO_TEST_NO_BUS set by CTest).

#include "system/sleep_inhibitor.h"

#include "../common/LogCapture.h"
#include "../common/PrivateSystemBus.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

class TestSleepInhibitor : public QObject {
    Q_OBJECT
    PrivateSystemBus bus_;

private slots:
    void initTestCase() { QVERIFY(bus_.start()); }

    void heldUntilReleased() {
        SleepInhibitor inhibitor(QStringLiteral("Tool"));
        QSignalSpy changed(&inhibitor, &SleepInhibitor::heldChanged);
        inhibitor.hold(QStringLiteral("writing"));
        inhibitor.hold(QStringLiteral("writing")); // asked for already: still one lock
        QVERIFY(changed.wait(5000));
        QVERIFY(inhibitor.held());
        QCOMPARE(bus_.inhibitors(), QStringList{QStringLiteral("sleep:shutdown:idle|Tool|writing|block")});
        inhibitor.release();
        QVERIFY(!inhibitor.held());
        QTRY_COMPARE_WITH_TIMEOUT(bus_.inhibitors(), QStringList(), 2000);
        QCOMPARE(changed.size(), 2);
    }

    // Released before logind answered: the lock that arrives is let go at once.
    void releasedWhileOnItsWay() {
        SleepInhibitor inhibitor(QStringLiteral("Tool"));
        QSignalSpy changed(&inhibitor, &SleepInhibitor::heldChanged);
        inhibitor.hold(QStringLiteral("writing"));
        inhibitor.release();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
        QVERIFY(!inhibitor.held());
        QTRY_COMPARE_WITH_TIMEOUT(bus_.inhibitors(), QStringList(), 2000);
    }

    void releasedWhenDestroyed() {
        auto inhibitor = std::make_unique<SleepInhibitor>(QStringLiteral("Tool"));
        inhibitor->hold(QStringLiteral("writing"));
        QTRY_VERIFY_WITH_TIMEOUT(inhibitor->held(), 5000);
        inhibitor.reset();
        QTRY_COMPARE_WITH_TIMEOUT(bus_.inhibitors(), QStringList(), 2000);
    }
};

class TestSleepInhibitorNoBus : public QObject {
    Q_OBJECT
private slots:
    // Nothing to talk to: the program goes on, and says so once however often it asks.
    void saysOnceAndGoesOn() {
        LogCapture log;
        SleepInhibitor inhibitor(QStringLiteral("Tool"));
        for (int i = 0; i < 3; ++i) {
            inhibitor.hold(QStringLiteral("writing"));
            QVERIFY(!inhibitor.held());
            inhibitor.release();
        }
        QCOMPARE(log.count(QStringLiteral(
                     "The system may sleep during an upgrade: no inhibitor lock, no system bus")),
                 1);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("VELTARO_TEST_NO_BUS")) {
        TestSleepInhibitorNoBus test;
        return QTest::qExec(&test, argc, argv);
    }
    TestSleepInhibitor test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sleep_inhibitor.moc"
