// The bench in the whole program (simulator mode, "--station"), against a D-Bus daemon of its own with
// logind played by python3-dbusmock, one process per case (VELTARO_E2E_SCENARIO):
//   closed_while_writing  closed while it writes three units at once: the window stays and says why,
//                         every download is written to its end, each outcome is journaled, the system
//                         may not sleep until the downloads have ended, and the program then ends with
//                         nothing left running
//   upgraded              three units upgraded: the system may not sleep from the click until the last
//                         one is verified, their restart included
// CTest's wrapper checks that no working directory is left.

#include "app/Program.h"
#include "app/startup.h"
#include "screens/BenchWindow.h"
#include "station/Bench.h"
#include "station/Journal.h"
#include "ui/MainWindow.h"

#include "../common/LogCapture.h"
#include "../common/PrivateSystemBus.h"
#include "../common/ProcessWatch.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestBenchEnding : public QObject {
    Q_OBJECT
    QTemporaryDir units_;
    QTemporaryDir state_;
    QString scenario_ = qEnvironmentVariable("VELTARO_E2E_SCENARIO");
    std::unique_ptr<PrivateSystemBus> bus_ = std::make_unique<PrivateSystemBus>();
    LogCapture* log_ = nullptr;

    QString flash(const QString& port) const { return units_.path() + "/units/" + port + "/flash.bin"; }
    QStringList lock() const {
        return {QStringLiteral("sleep:shutdown:idle|Veltaro Firmware Upgrade Bench|%1|block")
                    .arg(program.settings.gui.text(QStringLiteral("inhibit_why")))};
    }
    QByteArray journal() {
        // The simulator's own journal: simulated units never go into the real one.
        if (QFileInfo::exists(Journal::default_path()))
            return "the real journal was written";
        QString problem;
        const std::unique_ptr<Journal> journal = Journal::open(QString(), &problem, JournalOptions{true});
        if (!journal || !journal->export_csv(state_.filePath("journal.csv"), &problem))
            return problem.toUtf8();
        return read_all(state_.filePath("journal.csv"));
    }
    // Every row judged: the units are read side by side and finish in any order, and "upgrade all" takes
    // only the units judged by then.
    static bool all_judged() {
        const Bench* bench = program.bench;
        if (bench->rowCount() != 4)
            return false;
        for (int r = 0; r < 4; ++r)
            if (!bench->row(r).judged || bench->row(r).busy)
                return false;
        return true;
    }

private slots:
    void initTestCase() {
        QVERIFY(process_watch::become_subreaper());
        qputenv("VELTARO_UNITS_DIR", units_.path().toLocal8Bit());
        qputenv("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
        qputenv("XDG_STATE_HOME", state_.path().toLocal8Bit());
        QVERIFY(bus_->start());
        QProcess setup;
        setup.start(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh",
                    {"--dfu-util-command", "setup_prepared_config", "bench"});
        QVERIFY(setup.waitForFinished(30000) && setup.exitCode() == 0);
        log_ = new LogCapture;
        QVERIFY(start_program());
        QVERIFY(program.bench && program.benchWindow && !program.mainWindow);
    }

    void closedWhileWriting() {
        if (scenario_ != QLatin1String("closed_while_writing"))
            QSKIP("another scenario");
        QTRY_VERIFY_WITH_TIMEOUT(all_judged(), 30000);
        QCOMPARE(bus_->inhibitors(), QStringList());
        const QByteArray other = read_all(flash("1-1.3"));
        QTest::mouseClick(program.benchWindow->upgradeAllButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(program.bench->downloadsRunning() == 3, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(bus_->inhibitors(), lock(), 5000);

        QTimer::singleShot(0, [] {
            QVERIFY(!program.benchWindow->close());
            QVERIFY(program.benchWindow->isVisible());
            QVERIFY(program.benchWindow->statusLine->text().contains("keep the units connected"));
            QVERIFY(!program.benchWindow->upgradeAllButton->isEnabled());
        });
        bool too_late = false;
        QTimer::singleShot(150000, [&too_late] {
            too_late = true;
            QCoreApplication::exit(-1);
        });
        QCOMPARE(qApp->exec(), 0);
        QVERIFY(!too_late);
        // Held until the last download had ended, not a moment longer.
        QTRY_COMPARE_WITH_TIMEOUT(bus_->inhibitors(), QStringList(), 5000);
        QCOMPARE(log_->count("Sleep inhibitor taken"), 1);

        const QByteArray image = read_all(UPGRADE_FIRMWARE_BIN);
        for (const char* port : {"1-1.1", "1-1.2", "1-1.4"})
            QVERIFY2(read_all(flash(port)).left(image.size()) == image, port);
        QCOMPARE(read_all(flash("1-1.3")), other);
        QVERIFY(log_->contains("The download has ended"));

        const QByteArray rows = journal();
        QCOMPARE(rows.count("written, not verified"), 3);
        QCOMPARE(rows.count("not offered"), 1);
    }

    void upgradedWithoutSleep() {
        if (scenario_ != QLatin1String("upgraded"))
            QSKIP("another scenario");
        QTRY_VERIFY_WITH_TIMEOUT(all_judged(), 30000);
        QCOMPARE(bus_->inhibitors(), QStringList());
        QTest::mouseClick(program.benchWindow->upgradeAllButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(bus_->inhibitors(), lock(), 5000);
        // Held while the units restart and are verified, released once the last one is.
        const Bench* bench = program.bench;
        const auto count = [bench](BenchRow::Phase phase) {
            int n = 0;
            for (int r = 0; r < bench->rowCount(); ++r)
                n += bench->row(r).phase == phase ? 1 : 0;
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(count(BenchRow::Phase::restarting) > 0, 60000);
        QCOMPARE(bus_->inhibitors(), lock());
        QTRY_VERIFY_WITH_TIMEOUT(count(BenchRow::Phase::done) == 3 || bus_->inhibitors().isEmpty(), 120000);
        QCOMPARE(count(BenchRow::Phase::done), 3);
        QTRY_COMPARE_WITH_TIMEOUT(bus_->inhibitors(), QStringList(), 5000);
        QCOMPARE(log_->count("Sleep inhibitor taken"), 1);
        QCOMPARE(log_->count("Sleep inhibitor released"), 1);
        QCOMPARE(journal().count(",upgraded,"), 3);
        QTimer::singleShot(0, [] { program.benchWindow->close(); });
        QCOMPARE(qApp->exec(), 0);
    }

    void cleanupTestCase() {
        QCOMPARE(clean_up_program(0), 0);
        bus_.reset();
        QVERIFY(!program.bench);
        QTRY_COMPARE_WITH_TIMEOUT(process_watch::left(), QStringList(), 10000);
        delete log_;
    }
};

// The program gets "-s --station" as a user would give them; QtTest sees only its own arguments.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char simulator[] = "-s";
    char station[] = "--station";
    args.insert(args.begin() + 1, {simulator, station});
    int count = int(args.size());
    QApplication app(count, args.data());
    TestBenchEnding test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_bench_ending.moc"
