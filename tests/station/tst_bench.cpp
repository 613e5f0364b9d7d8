// The bench with the program's own unpacked dfu-util against several emulated units at once (the
// stand-in libusb): upgrades side by side, the automatic switch, a unit that does not come back, a unit
// exchanged on its port. The window is the real one, clicked as a technician clicks it.

#include "dfu/ToolCheck.h"
#include "dfu/UnitOperations.h"
#include "files/Files.h"
#include "files/support_misc.h"
#include "screens/BenchModel.h"
#include "screens/BenchWindow.h"
#include "station/Bench.h"
#include "ui/Settings.h"

#include "LogCapture.h"
#include "ProcessWatch.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool append(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

// Copies `from` to `to` with one byte changed.
bool damaged_copy(const QString& from, const QString& to) {
    if (!QFile::copy(from, to) || !QFile::setPermissions(to, QFile::permissions(to) | QFile::WriteOwner))
        return false;
    QFile file(to);
    return file.open(QIODevice::ReadWrite) && file.seek(4096) && file.write("!", 1) == 1;
}

// Units in the emulated unit's layout: the n-th directory (in name order) sits on port 1-1.(4+n).
QString port(int n) {
    return QStringLiteral("1-1.%1").arg(4 + n);
}

} // namespace

class TestBench : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> units_;
    std::unique_ptr<QTemporaryDir> files_;
    // The program's own unpacked tool.
    DFU::ToolRunner tool_;
    Settings::Settings settings_;
    QByteArray image_;

    QString unitDir(const QString& serial) const { return units_->path() + "/units/" + serial; }

    // A unit of the simulator's scenario under the given serial, with knobs; it appears whole, at once.
    bool addUnit(const QString& scenario, const QString& serial, const QStringList& knobs = {}) {
        QTemporaryDir scratch(units_->path() + "/scratch-XXXXXX");
        QProcess setup;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELTARO_UNITS_DIR", scratch.path());
        setup.setProcessEnvironment(env);
        setup.start(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh",
                    {"--dfu-util-command", "setup_prepared_config", scenario});
        if (!setup.waitForFinished(30000) || setup.exitCode() != 0)
            return false;
        const QString from =
            scratch.path() + "/units/" +
            QDir(scratch.path() + "/units").entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        if (!knobs.isEmpty() && !append(from + "/knobs", (knobs.join('\n') + '\n').toUtf8()))
            return false;
        return QDir().mkpath(units_->path() + "/units") && QDir().rename(from, unitDir(serial));
    }

    // A scenario of the simulator as it is, each unit with the knobs.
    bool layOut(const QString& scenario, const QStringList& knobs) {
        QProcess setup;
        setup.start(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh",
                    {"--dfu-util-command", "setup_prepared_config", scenario});
        if (!setup.waitForFinished(30000) || setup.exitCode() != 0)
            return false;
        for (const QString& unit :
             QDir(units_->path() + "/units").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (!append(unitDir(unit) + "/knobs", (knobs.join('\n') + '\n').toUtf8()))
                return false;
        return true;
    }

    bool holdsImage(const QString& serial) const {
        return read_all(unitDir(serial) + "/flash.bin").left(image_.size()) == image_;
    }

    struct Run {
        std::unique_ptr<Bench> bench;
        std::unique_ptr<BenchWindow> window;
        std::unique_ptr<QSignalSpy> outcomes;
        int maxWriting = 0; // most rows in "writing" at one time
    };

    // `damaged_at_start`: a carried file that start-up found damaged.
    std::unique_ptr<Run> start(int back_limit_ms = 60000, int poll_interval_ms = 200,
                               QString image = QString(), const QString& damaged_at_start = QString()) {
        auto run = std::make_unique<Run>();
        if (image.isEmpty())
            image = Files::external_dir.filePath(Files::desired_FW_fileName_bin);
        run->bench = std::make_unique<Bench>(
            tool_, DesiredFirmware{settings_.desired_FW_type, settings_.desired_FW_revision}, image,
            files_->path());
        if (!damaged_at_start.isEmpty())
            run->bench->programDamaged(damaged_at_start);
        run->bench->back_limit_ms = back_limit_ms;
        run->bench->listing()->poll_interval_ms = poll_interval_ms;
        run->window = std::make_unique<BenchWindow>(run->bench.get(), &settings_);
        const Settings::GUI& gui = settings_.gui;
        run->bench->cause_words = [&gui](BenchRow::Cause cause, const QStringList& values) {
            return BenchModel::causeText(gui, cause, values);
        };
        run->outcomes = std::make_unique<QSignalSpy>(run->bench.get(), &Bench::outcomeReached);
        Run* r = run.get();
        Bench* bench = run->bench.get();
        connect(bench, &Bench::rowChanged, this, [r, bench] {
            int writing = 0;
            for (int i = 0; i < bench->rowCount(); ++i)
                writing += bench->row(i).phase == BenchRow::Phase::writing ? 1 : 0;
            r->maxWriting = std::max(r->maxWriting, writing);
        });
        run->window->show();
        run->bench->start();
        return run;
    }

    static const BenchRow* row(Run& run, const QString& path) {
        const int r = run.bench->rowOf(path);
        return r < 0 ? nullptr : &run.bench->row(r);
    }
    static bool judged(Run& run, const QString& path) {
        const BenchRow* r = row(run, path);
        return r && r->judged && !r->busy;
    }
    static bool ended(Run& run, const QString& path) {
        const BenchRow* r = row(run, path);
        return r && (r->phase == BenchRow::Phase::done || r->phase == BenchRow::Phase::failed);
    }
    static QStringList outcomes(Run& run, const QString& path) {
        QStringList out;
        for (const QList<QVariant>& args : *run.outcomes) {
            const JournalEntry entry = args.value(0).value<JournalEntry>();
            if (entry.port_path == path)
                out << entry.result;
        }
        return out;
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void fourUnitsSideBySide();
    void twoUnitsWithOneSerial();
    void autoSwitchLeavesOtherProducts();
    void unitThatDoesNotComeBack();
    void autoSwitchTriesAFailedUnitOnce();
    void unitExchangedOnItsPort();
    void stopLetsDownloadsFinish();
    void unitsThisUserMayNotOpen();
    void damagedProgramWritesNothing_data();
    void damagedProgramWritesNothing();
    void timedRun();
};

// As start-up does it: unpack tool, library and image, make the tool executable, run it from there. The
// stand-in library comes first in LD_LIBRARY_PATH, which the tool inherits.
void TestBench::initTestCase() {
    QVERIFY(Files::extract_resources(
        {Files::dfu_util_executable, Files::libusb_library, Files::desired_FW_bin}, true));
    QVERIFY(support_misc::mark_file_executable(DFU::dfu_util::full_path()));
    tool_.set_directory(Files::external_dir.path());
    qputenv("LD_LIBRARY_PATH", EMULATED_UNIT_LIBRARY_DIR);
    qputenv("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
    const Device::FW_Info desired = DFU::desired_FW_Info();
    QVERIFY(desired.valid);
    settings_.gui = Settings::make_GUI(":resources/settings_GUI.json");
    settings_.desired_FW_type = desired.product_info.type;
    settings_.desired_FW_revision = desired.revision;
    image_ = read_all(UPGRADE_FIRMWARE_BIN);
    QVERIFY(!image_.isEmpty());
}

void TestBench::init() {
    units_ = std::make_unique<QTemporaryDir>();
    files_ = std::make_unique<QTemporaryDir>();
    qputenv("VELTARO_UNITS_DIR", units_->path().toLocal8Bit());
    qunsetenv("VELTARO_UNIT_TIMING");
}

void TestBench::cleanup() {
    units_.reset();
    files_.reset();
}

// Four units at the part's own erase and program times: clicked once, all are written side by side,
// each by port and serial, and each comes back and is verified.
void TestBench::fourUnitsSideBySide() {
    const QStringList serials{"3574364C3031", "3574364C3032", "3574364C3033", "3574364C3034"};
    for (const QString& serial : serials)
        QVERIFY(addUnit("outdated", serial, {"reappear_ms=500"}));
    qputenv("VELTARO_UNIT_TIMING", "realistic");
    LogCapture log;
    auto run = start();
    QString problem;
    std::unique_ptr<Journal> journal = Journal::open(files_->filePath("journal.sqlite"), &problem);
    QVERIFY2(journal, qPrintable(problem));
    Journal* kept = journal.get();
    run->bench->setJournal(std::move(journal));
    for (int n = 0; n < 4; ++n)
        QTRY_VERIFY_WITH_TIMEOUT(judged(*run, port(n)), 30000);
    for (int n = 0; n < 4; ++n) {
        QCOMPARE(row(*run, port(n))->serial, serials[n]);
        QCOMPARE(row(*run, port(n))->judgement.verdict, Judgement::Verdict::upgrade);
        QVERIFY(run->window->rowButton(row(*run, port(n)) - &run->bench->row(0))->isVisible());
    }
    QTest::mouseClick(run->window->upgradeAllButton, Qt::LeftButton);
    for (int n = 0; n < 4; ++n)
        QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(n)), 90000);
    for (int n = 0; n < 4; ++n) {
        const BenchRow* r = row(*run, port(n));
        QCOMPARE(int(r->result), int(BenchRow::Result::upgraded));
        QVERIFY(r->duration_ms > 0);
        QVERIFY(holdsImage(serials[n]));
        QCOMPARE(outcomes(*run, port(n)), QStringList{"upgraded"});
        // Written once, to its own port and serial.
        QCOMPARE(
            log.count(QString("\"-p\", \"%1\", \"-S\", \"%2\", \"-a\", \"0\", \"-s\", \"0x08000000:leave\"")
                          .arg(port(n), serials[n])),
            1);
    }
    QVERIFY2(run->maxWriting >= 2, "the downloads ran one after another");
    // One row per unit in the journal, with the carried firmware's digest.
    QVERIFY(kept->export_csv(files_->filePath("journal.csv"), &problem));
    const QList<QByteArray> lines = read_all(files_->filePath("journal.csv")).trimmed().split('\n');
    QCOMPARE(lines.size(), 5);
    const QByteArray digest = QCryptographicHash::hash(image_, QCryptographicHash::Sha256).toHex();
    for (int n = 0; n < 4; ++n) {
        const QByteArray unit = "," + port(n).toLatin1() + "," + serials[n].toLatin1() + ",";
        const auto row =
            std::find_if(lines.begin(), lines.end(), [&](const QByteArray& l) { return l.contains(unit); });
        QVERIFY2(row != lines.end(), unit.constData());
        QVERIFY2(row->contains(",2.3.1,2.4.0,upgraded,") && row->contains(digest), row->constData());
    }
}

// Serials taken from the chip can repeat: each of the two units is written exactly once, on its port.
void TestBench::twoUnitsWithOneSerial() {
    QVERIFY(layOut("same_serial", {"reappear_ms=300"}));
    const QString serial = "3574364C3034";
    LogCapture log;
    auto run = start();
    QTRY_VERIFY_WITH_TIMEOUT(judged(*run, "1-1.1") && judged(*run, "1-1.2"), 30000);
    QCOMPARE(run->bench->rowCount(), 2);
    QTest::mouseClick(run->window->upgradeAllButton, Qt::LeftButton);
    for (const QString& path : QStringList{"1-1.1", "1-1.2"}) {
        QTRY_VERIFY_WITH_TIMEOUT(ended(*run, path), 60000);
        QCOMPARE(int(row(*run, path)->result), int(BenchRow::Result::upgraded));
        QVERIFY(holdsImage(path)); // the scenario names each unit's directory after its port
        QCOMPARE(outcomes(*run, path), QStringList{"upgraded"});
        QCOMPARE(
            log.count(QString("\"-p\", \"%1\", \"-S\", \"%2\", \"-a\", \"0\", \"-s\", \"0x08000000:leave\"")
                          .arg(path, serial)),
            1);
    }
}

// The switch upgrades a unit of the desired product as soon as it is read, and never another product.
void TestBench::autoSwitchLeavesOtherProducts() {
    QVERIFY(addUnit("outdated", "3574364C3031", {"reappear_ms=300"}));
    QVERIFY(addUnit("other_product", "3574364C3032"));
    const QByteArray other_flash = read_all(unitDir("3574364C3032") + "/flash.bin");
    LogCapture log;
    auto run = start();
    QVERIFY(!run->window->autoSwitch->isChecked());
    run->window->autoSwitch->click();
    QVERIFY(run->bench->autoUpgrade());
    QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(0)), 60000);
    QCOMPARE(int(row(*run, port(0))->result), int(BenchRow::Result::upgraded));
    QTRY_VERIFY_WITH_TIMEOUT(judged(*run, port(1)), 10000);
    const BenchRow* other = row(*run, port(1));
    QCOMPARE(other->judgement.verdict, Judgement::Verdict::other_product);
    QCOMPARE(int(other->result), int(BenchRow::Result::not_offered));
    QVERIFY(!other->clickable());
    QCOMPARE(outcomes(*run, port(1)), QStringList{"not offered"});
    QCOMPARE(read_all(unitDir("3574364C3032") + "/flash.bin"), other_flash);
    QVERIFY(!log.contains("\"-S\", \"3574364C3032\", \"-a\", \"0\", \"-s\", \"0x08000000:leave\""));
}

// A unit that never comes back after its upgrade is marked so while the other one finishes; the
// automatic switch does not try it again.
void TestBench::unitThatDoesNotComeBack() {
    QVERIFY(addUnit("outdated", "3574364C3031", {"never_returns=1"}));
    QVERIFY(addUnit("outdated", "3574364C3032", {"reappear_ms=300"}));
    auto run = start(3000);
    QTRY_VERIFY_WITH_TIMEOUT(judged(*run, port(0)) && judged(*run, port(1)), 30000);
    QTest::mouseClick(run->window->upgradeAllButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(1)), 60000);
    QCOMPARE(int(row(*run, port(1))->result), int(BenchRow::Result::upgraded));
    QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(0)), 30000);
    const BenchRow* lost = row(*run, port(0));
    QCOMPARE(int(lost->result), int(BenchRow::Result::failed));
    QCOMPARE(lost->cause, BenchRow::Cause::not_back);
    QVERIFY(lost->held);
    QCOMPARE(outcomes(*run, port(0)), QStringList{"failed"});
    QVERIFY(run->window->model()
                ->data(run->window->model()->index(0, BenchModel::phase))
                .toString()
                .contains("did not come back"));
}

// A unit whose upgrade failed is not written again by the switch, not even once it is reconnected;
// its row's button is.
void TestBench::autoSwitchTriesAFailedUnitOnce() {
    QVERIFY(addUnit("outdated", "3574364C3031", {"erase_fails=1"}));
    const QString download = "\"-S\", \"3574364C3031\", \"-a\", \"0\", \"-s\", \"0x08000000:leave\"";
    LogCapture log;
    const auto downloads = [&log, &download] {
        int n = 0;
        for (const QString& line : log.texts())
            n += line.startsWith("Start ") && line.contains(download) ? 1 : 0;
        return n;
    };
    auto run = start();
    run->window->autoSwitch->click();
    QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(0)), 30000);
    QCOMPARE(row(*run, port(0))->cause, BenchRow::Cause::download);
    // Reconnected: away for a moment, then read and judged again.
    const qint64 back = QDateTime::currentMSecsSinceEpoch() + 1000;
    QVERIFY(append(unitDir("3574364C3031") + "/absent_until", QByteArray::number(back)));
    QTRY_VERIFY_WITH_TIMEOUT(!row(*run, port(0))->present, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(row(*run, port(0))->present && judged(*run, port(0)), 20000);
    QCOMPARE(row(*run, port(0))->judgement.verdict, Judgement::Verdict::upgrade);
    QVERIFY(!QTest::qWaitFor([&] { return downloads() > 1; }, 1000));
    QCOMPARE(downloads(), 1);
    QTest::mouseClick(run->window->rowButton(0), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(downloads(), 2, 10000);
}

// The unit that comes back on the port after the upgrade is another one: the upgraded unit counts as
// failed, and the newcomer is read and judged but never written.
void TestBench::unitExchangedOnItsPort() {
    QVERIFY(addUnit("outdated", "3574364C3031", {"never_returns=1"}));
    LogCapture log;
    auto run = start();
    QTRY_VERIFY_WITH_TIMEOUT(judged(*run, port(0)), 30000);
    QTest::mouseClick(run->window->rowButton(0), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(row(*run, port(0))->phase == BenchRow::Phase::restarting, 60000);
    // While it restarts, another unit takes its place on the port.
    QVERIFY(QDir(unitDir("3574364C3031")).removeRecursively());
    QVERIFY(addUnit("outdated", "3574364C3039"));
    const QByteArray newcomer_flash = read_all(unitDir("3574364C3039") + "/flash.bin");
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(*run, port(0)), QStringList{"failed"}, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(judged(*run, port(0)) && row(*run, port(0))->serial == "3574364C3039", 30000);
    QCOMPARE(row(*run, port(0))->judgement.verdict, Judgement::Verdict::upgrade);
    QVERIFY(log.contains("came back instead of"));
    QCOMPARE(read_all(unitDir("3574364C3039") + "/flash.bin"), newcomer_flash);
    QVERIFY(!log.contains("\"-S\", \"3574364C3039\", \"-a\", \"0\", \"-s\", \"0x08000000:leave\""));
}

// Stopping ends the listing at once and drops what waits for a worker, but a download that runs is
// written to its end: the bench says it has ended only then, and no tool run is left.
void TestBench::stopLetsDownloadsFinish() {
    QVERIFY(process_watch::become_subreaper());
    QVERIFY(addUnit("outdated", "3574364C3031"));
    QVERIFY(addUnit("outdated", "3574364C3032"));
    qputenv("VELTARO_UNIT_TIMING", "realistic");
    auto run = start();
    run->bench->setParallel(1);
    QTRY_VERIFY_WITH_TIMEOUT(judged(*run, port(0)) && judged(*run, port(1)), 30000);
    QTest::mouseClick(run->window->upgradeAllButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(row(*run, port(0))->phase == BenchRow::Phase::writing, 30000);
    // The row writes from when its job starts, but the tool runs only once the carried files are proven.
    QTRY_COMPARE_WITH_TIMEOUT(run->bench->downloadsRunning(), 1, 30000);
    QCOMPARE(row(*run, port(1))->phase, BenchRow::Phase::queued);
    QSignalSpy ended(run->bench.get(), &Bench::ended);
    QVERIFY(!run->bench->stop());
    QVERIFY(run->bench->stopping());
    QVERIFY(ended.wait(30000));
    QCOMPARE(run->bench->downloadsRunning(), 0);
    run->bench->waitForEnd();
    QVERIFY(holdsImage("3574364C3031"));
    QVERIFY(!holdsImage("3574364C3032")); // it waited for a worker: never started
    QCOMPARE(outcomes(*run, port(0)), QStringList{"written, not verified"});
    QCOMPARE(process_watch::left(), QStringList());
}

// The tool cannot list units this user may not open: the summary says so and what to do.
void TestBench::unitsThisUserMayNotOpen() {
    QVERIFY(addUnit("outdated", "3574364C3031", {"access_denied=1"}));
    auto run = start();
    run->window->installCommand = [] { return QStringLiteral("veltaro-upgrade --install-udev-rule"); };
    QTRY_COMPARE_WITH_TIMEOUT(run->bench->diagnosis(), DFU::Cause::access_denied, 10000);
    QVERIFY2(run->window->statusLine->text().contains("may not open them: run sudo veltaro-upgrade "
                                                      "--install-udev-rule"),
             qPrintable(run->window->statusLine->text()));
    QCOMPARE(run->bench->rowCount(), 0);
}

// A carried file that is not as built (the image or the tool, found at start, before the click, or
// while a written unit restarts) is caught right before the tool would use it, as in the single-unit
// window: nothing is written or verified with it, the status line names it, nothing is offered any more,
// and the journal says "failed" where the unit was to be written or verified, never "upgraded".
void TestBench::damagedProgramWritesNothing_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("when"); // "start", "judged" (before the click) or "restarting"
    QTest::newRow("image, at start") << "firmware.bin" << QString("start");
    QTest::newRow("image, before the click") << "firmware.bin" << QString("judged");
    QTest::newRow("tool, before the click") << "dfu-util" << QString("judged");
    QTest::newRow("image, while the unit restarts") << "firmware.bin" << QString("restarting");
}

void TestBench::damagedProgramWritesNothing() {
    QFETCH(QString, file);
    QFETCH(QString, when);
    const bool written = when == "restarting";
    // The outdated unit is to be upgraded (and is away long enough to be damaged meanwhile); the current
    // one is only verified.
    QVERIFY(addUnit("outdated", "3574364C3031", {"reappear_ms=3000"}));
    QVERIFY(addUnit("current", "3574364C3032"));
    const QByteArray outdated = read_all(unitDir("3574364C3031") + "/flash.bin");
    // The bench's own copies, so that damaging one leaves the other tests' alone.
    const QString carried_image = Files::external_dir.filePath(Files::desired_FW_fileName_bin);
    const QString image = files_->filePath("firmware.bin");
    const QString tool = files_->filePath("dfu-util");
    QVERIFY(QFile::copy(carried_image, image) && QFile::copy(DFU::dfu_util::full_path(), tool));
    const QString damaged = file == "firmware.bin" ? image : tool;
    const auto damage = [&] {
        return QFile::remove(damaged) &&
               damaged_copy(file == "firmware.bin" ? carried_image : DFU::dfu_util::full_path(), damaged);
    };
    if (when == "start")
        QVERIFY(damage());
    LogCapture log;
    auto run = start(60000, 200, image, when == "start" ? file : QString());
    run->bench->tool_files = {{Files::dfu_util_executable, tool}};
    QString problem;
    std::unique_ptr<Journal> journal = Journal::open(files_->filePath("journal.sqlite"), &problem);
    QVERIFY2(journal, qPrintable(problem));
    run->bench->setJournal(std::move(journal));
    QTRY_VERIFY_WITH_TIMEOUT(judged(*run, port(0)), 30000);
    // Found intact, the up-to-date unit is verified as soon as it is judged.
    if (when != "start")
        QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(1)) && outcomes(*run, port(1)) == QStringList{"up to date"},
                                 30000);
    if (when == "judged")
        QVERIFY(damage());
    if (when == "start") {
        QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(1)), 30000);
        QVERIFY(!run->window->upgradeAllButton->isEnabled());
        QVERIFY(!run->window->autoSwitch->isEnabled());
        QVERIFY(!run->window->rowButton(0));
    } else {
        QTest::mouseClick(run->window->upgradeAllButton, Qt::LeftButton);
        if (when == "restarting") {
            QTRY_VERIFY_WITH_TIMEOUT(row(*run, port(0))->phase == BenchRow::Phase::restarting, 30000);
            QVERIFY(damage());
        }
        QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(0)) && ended(*run, port(1)), 60000);
    }
    // The unit that was to be written or verified with the damaged file failed, saying why; the outdated
    // one, judged while the damage was known, was offered nothing.
    const QString path = when == "start" ? port(1) : port(0);
    QCOMPARE(row(*run, path)->cause, BenchRow::Cause::damaged);
    QCOMPARE(outcomes(*run, path), QStringList{"failed"});
    const BenchModel* model = run->window->model();
    QCOMPARE(model->data(model->index(run->bench->rowOf(path), BenchModel::phase)).toString(),
             QString("Failed: the program is damaged (its file %1 is not as it was built)").arg(file));
    if (when == "start") {
        QCOMPARE(row(*run, port(0))->phase, BenchRow::Phase::judged);
        QCOMPARE(outcomes(*run, port(0)), QStringList());
    } else {
        QVERIFY(log.contains(QString("Carried file damaged: \"%1\"").arg(damaged)));
    }
    QCOMPARE(read_all(unitDir("3574364C3031") + "/flash.bin") == outdated, !written);
    QVERIFY(!log.contains("\"3574364C3031\" verified"));
    QVERIFY2(run->window->statusLine->text().startsWith(
                 QString("This program is damaged: its file %1 is not as it was built.").arg(file)),
             qPrintable(run->window->statusLine->text()));
    for (int r = 0; r < 2; ++r)
        QVERIFY(!run->bench->row(r).clickable());
    QVERIFY(!run->window->upgradeAllButton->isEnabled());
}

// Not a check: tools/bench_station.sh measures with it. VELTARO_BENCH_UNITS outdated units at the part's
// own times, away 2 s after their upgrade, the listing paced as in the program; prints the wall time from
// the click on "upgrade all" to the last unit verified.
void TestBench::timedRun() {
    const int units = qEnvironmentVariableIntValue("VELTARO_BENCH_UNITS");
    if (units < 1)
        QSKIP("set VELTARO_BENCH_UNITS to measure");
    for (int n = 0; n < units; ++n)
        QVERIFY(addUnit("outdated", QStringLiteral("3574364C30%1").arg(n + 10), {"reappear_ms=2000"}));
    qputenv("VELTARO_UNIT_TIMING", "realistic");
    auto run = start(60000, 500);
    for (int n = 0; n < units; ++n)
        QTRY_VERIFY_WITH_TIMEOUT(judged(*run, port(n)), 60000);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(run->window->upgradeAllButton, Qt::LeftButton);
    for (int n = 0; n < units; ++n)
        QTRY_VERIFY_WITH_TIMEOUT(ended(*run, port(n)), 120000);
    const qint64 wall = clock.elapsed();
    for (int n = 0; n < units; ++n)
        QCOMPARE(int(row(*run, port(n))->result), int(BenchRow::Result::upgraded));
    std::printf("wall %d units: %lld ms\n", units, static_cast<long long>(wall));
    std::fflush(stdout);
}

QTEST_MAIN(TestBench)
#include "tst_bench.moc"
