// The built program's life as a whole, one started program per row, in simulator mode unless a row
// needs the real tool: it ends on a signal the way closing its window does, refuses a second start,
// removes what a killed program left, works elsewhere when the temporary directory will not do, and gives
// up cleanly where no place will. Every row then checks the exit status, that the program ended within a
// loose limit, that no process is left behind, and that no working directory is left in the row's
// temporary directory or its private cache.

#include "../common/ProcessWatch.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// The temporary directory the program is given.
enum class Temp {
    usable,
    missing,          // TMPDIR names a directory that does not exist
    read_only,        // mode 0555
    small_file_limit, // a file-size limit below the firmware's size: the disk is full as far as it knows
    others_write,     // mode 0777: writable by every user, without the sticky bit
};

// One start of the built program with the row's environment; its standard error is collected as it comes.
class Program {
public:
    QProcess process;
    QByteArray err;

    Program() {
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError(); });
    }
    bool waitForLog(const QByteArray& fragment, int ms) {
        return QTest::qWaitFor([&] { return err.contains(fragment); }, ms) || err.contains(fragment);
    }
    void signal(int signo) { ::kill(pid_t(process.processId()), signo); }
    bool waitForEnd(int ms) {
        const bool ended = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms);
        err += process.readAllStandardError();
        return ended;
    }
};

// A row's own directories (temporary, runtime, simulated units) and the programs it started.
class Row {
public:
    explicit Row(Temp temp) : temp_(temp) {
        tmp = root_.filePath(temp == Temp::missing ? "missing" : "tmp");
        if (temp != Temp::missing)
            QDir().mkdir(tmp);
        if (temp == Temp::others_write)
            QFile::setPermissions(
                tmp, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                         QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                         QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
        if (temp == Temp::read_only)
            QFile::setPermissions(tmp, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                           QFileDevice::ReadOther | QFileDevice::ExeOther);
        // The runtime directory holds the program's socket, whose path may have at most 107 bytes: where
        // the row's directory is too deep for that (a long build path), a short one of its own below /tmp.
        QString run = root_.filePath("run");
        if (QFile::encodeName(run + "/veltaro-upgrade.socket").size() > 107) {
            short_run_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/run-XXXXXX"));
            run = short_run_->path();
        }
        QDir().mkdir(run);
        QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        env_.insert("TMPDIR", tmp);
        env_.insert("XDG_RUNTIME_DIR", run);
        env_.insert("XDG_STATE_HOME", root_.filePath("state"));
        env_.insert("VELTARO_UNITS_DIR", root_.filePath("units"));
        env_.insert("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
        cache = root_.filePath("cache");
        QDir().mkdir(cache);
        env_.insert("XDG_CACHE_HOME", cache);
        // The real tool's bus: empty, so that it is never asked to list units.
        QDir().mkpath(root_.filePath("sys/bus/usb/devices"));
        env_.insert("VELTARO_SYSFS_ROOT", root_.filePath("sys"));
    }
    ~Row() {
        // QProcess ends a program still running with SIGKILL; the directory goes with the row.
        programs_.clear();
        QFile::setPermissions(tmp, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    bool setUpScenario(const QString& scenario) {
        QProcess setup;
        setup.setProcessEnvironment(env_);
        setup.start(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh",
                    {"--dfu-util-command", "setup_prepared_config", scenario});
        return setup.waitForFinished(30000) && setup.exitStatus() == QProcess::NormalExit &&
               setup.exitCode() == 0;
    }

    // `noexec`: the directories that the program sees mounted "noexec", in a mount namespace of its own
    // (as a user namespace's root); the program itself is run by exec, so its process is the one started.
    Program& start(bool real = false, const QStringList& noexec = {}, const QStringList& options = {}) {
        programs_.push_back(std::make_unique<Program>());
        Program& program = *programs_.back();
        program.process.setProcessEnvironment(env_);
        program.process.setWorkingDirectory(root_.path());
        const QStringList arguments = (real ? QStringList() : QStringList{"-s"}) + options;
        if (!noexec.isEmpty()) {
            QString script;
            for (const QString& dir : noexec)
                script += "mount -t tmpfs -o noexec,mode=0700 tmpfs '" + dir + "'; ";
            program.process.start("unshare", QStringList{"-rm", "sh", "-ec", script + "exec \"$0\" \"$@\"",
                                                         UPGRADE_BINARY_DIR "/veltaro-upgrade"} +
                                                 arguments);
            return program;
        }
        if (temp_ != Temp::small_file_limit) {
            program.process.start(UPGRADE_BINARY_DIR "/veltaro-upgrade", arguments);
            return program;
        }
        // The child inherits the limit, and SIGXFSZ ignored so that a write past it fails with EFBIG.
        struct rlimit previous = {};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        struct rlimit small = previous;
        small.rlim_cur = 64 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        void (*previous_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        program.process.start(UPGRADE_BINARY_DIR "/veltaro-upgrade", {"-s"});
        std::signal(SIGXFSZ, previous_handler);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        return program;
    }

    QStringList workingDirectories() const {
        QStringList found;
        for (const QString& place : {tmp, cache + "/veltaro-upgrade"})
            found +=
                QDir(place).entryList({"upgrade_*"}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        return found;
    }

    // Whether this system lets a test mount a file system in a namespace of its own.
    static bool canMountPrivately() {
        QProcess probe;
        probe.start("unshare",
                    {"-rm", "sh", "-ec", "mount -t tmpfs -o noexec tmpfs \"$0\"", QDir::tempPath()});
        return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
               probe.exitCode() == 0;
    }

    QString unitsDir() const { return root_.filePath("units"); }
    QString root() const { return root_.path(); }

    QString tmp;      // the programs' TMPDIR
    QString cache;    // their XDG_CACHE_HOME
    QString leftover; // for a row's own use between its steps

private:
    Temp temp_;
    QTemporaryDir root_{QDir::tempPath() + "/row-XXXXXX"};
    std::unique_ptr<QTemporaryDir> short_run_;
    QProcessEnvironment env_;
    std::vector<std::unique_ptr<Program>> programs_;
};

struct Case {
    QString scenario = "outdated";
    Temp temp = Temp::usable;
    bool real = false;                       // the real tool, unpacked, instead of the simulator
    QStringList options;                     // more of the program's options
    QStringList noexec;                      // "{tmp}", "{cache}": mounted noexec for the program
    std::function<void(Row&)> before;        // runs before the program under test starts
    std::function<void(Row&, Program&)> act; // drives it until it has been told to end
    int exit_code = 0;
    int limit_ms = 20000; // from the end of `act` to the program's end
    QStringList log;      // on its standard error; "{tmp}" is its TMPDIR, "{cache}" its XDG_CACHE_HOME
    QStringList absent;   // never on its standard error
};

const QStringList nothing_ran = {"Extracted", "Start ", "Starting sm_A"};

void signalWhenIdle(Program& program, const char* line, int signo) {
    QVERIFY2(program.waitForLog(line, 30000), program.err.constData());
    program.signal(signo);
}

} // namespace

Q_DECLARE_METATYPE(Case)

class TestProgramLife : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(process_watch::become_subreaper()); }
    void cleanup() { process_watch::kill_all(); }

    void programLife_data() {
        QTest::addColumn<Case>("c");

        Case term;
        term.scenario = "no_unit";
        term.act = [](Row&, Program& p) { signalWhenIdle(p, "Starting sm_A", SIGTERM); };
        term.exit_code = 128 + SIGTERM;
        term.log = QStringList{"Received signal 15", "app.exec() returns:  143"};
        QTest::newRow("SIGTERM while idle") << term;

        Case interrupt;
        interrupt.act = [](Row&, Program& p) { signalWhenIdle(p, "sig_UpgradePossible", SIGINT); };
        interrupt.exit_code = 128 + SIGINT;
        interrupt.log = QStringList{"Received signal 2", "app.exec() returns:  130"};
        QTest::newRow("SIGINT while idle, upgrade offered") << interrupt;

        Case hangup;
        hangup.scenario = "current";
        hangup.act = [](Row&, Program& p) { signalWhenIdle(p, "Starting sm_A", SIGHUP); };
        hangup.exit_code = 128 + SIGHUP;
        hangup.log = QStringList{"Received signal 1", "app.exec() returns:  129"};
        QTest::newRow("SIGHUP while idle") << hangup;

        // The bench ends the same way, its units read and judged, nothing of theirs left behind.
        Case bench = term;
        bench.scenario = "bench";
        bench.options = QStringList{"--station"};
        bench.act = [](Row&, Program& p) {
            signalWhenIdle(p, "\"1-1.4\" \"3574364C3037\" revision", SIGTERM);
        };
        QTest::newRow("bench: SIGTERM with four units judged") << bench;

        // A unit that stops answering in the middle of a read: the read is ended with the program, long
        // before it would end by itself.
        Case hung;
        hung.before = [](Row& row) {
            QFile knobs(row.unitsDir() + "/units/3574364C3034/knobs");
            QVERIFY(knobs.open(QIODevice::Append) && knobs.write("slow_read_ms=600000\n") > 0);
        };
        hung.act = [](Row&, Program& p) { signalWhenIdle(p, "\"0x08000000:2048\"", SIGTERM); };
        hung.exit_code = 128 + SIGTERM;
        hung.limit_ms = 10000;
        hung.log = QStringList{"Stop requested: ended", "app.exec() returns:  143"};
        hung.absent = QStringList{"SM_A: /sig_DevConn"};
        QTest::newRow("hung read then SIGTERM") << hung;

        // A program killed outright leaves its working directory, its lock and its socket; the next start
        // takes the lock over and removes the directory.
        Case stale;
        stale.before = [](Row& row) {
            Program& killed = row.start();
            // Killed once the unit is judged, not as it starts its first tool run: a child forked for a
            // run waits for its parent before it becomes the tool (Qt 5.15), so one whose parent is killed
            // in between waits for good and keeps the lock. Nothing of the killed program may be left.
            QVERIFY2(killed.waitForLog("sig_UpgradePossible", 30000), killed.err.constData());
            killed.signal(SIGKILL);
            QVERIFY(killed.waitForEnd(10000));
            QTRY_VERIFY2_WITH_TIMEOUT(process_watch::left().isEmpty(),
                                      qPrintable(process_watch::left().join(QLatin1Char('\n'))), 10000);
            QCOMPARE(row.workingDirectories().size(), 1);
            row.leftover = row.tmp + "/" + row.workingDirectories().constFirst();
        };
        stale.act = [](Row& row, Program& p) {
            const QByteArray removed = "Removed the working directory of a program that has ended: \"" +
                                       row.leftover.toUtf8() + "\"";
            QVERIFY2(p.waitForLog(removed, 30000), p.err.constData());
            signalWhenIdle(p, "Starting sm_A", SIGTERM);
        };
        stale.exit_code = 128 + SIGTERM;
        QTest::newRow("stale directory of a killed program removed at start") << stale;

        Case second;
        second.act = [](Row& row, Program& first) {
            QVERIFY2(first.waitForLog("Starting sm_A", 30000), first.err.constData());
            Program& refused = row.start();
            QVERIFY(refused.waitForEnd(15000));
            QCOMPARE(refused.process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(refused.process.exitCode(), 1);
            QCOMPARE(refused.err.count("already running"), 1);
            QVERIFY2(
                refused.err.contains("\nVeltaro Firmware Upgrade Tool is already running; its window was "
                                     "brought to the front.\n"),
                refused.err.constData());
            for (const QString& line : nothing_ran)
                QVERIFY2(!refused.err.contains(line.toUtf8()), refused.err.constData());
            QVERIFY(first.waitForLog(
                "Another start of the program was refused; bringing the window to the front.", 5000));
            QCOMPARE(row.workingDirectories().size(), 1);
            first.signal(SIGTERM);
        };
        second.exit_code = 128 + SIGTERM;
        QTest::newRow("second start refused") << second;

        Case missing;
        missing.temp = Temp::missing;
        missing.exit_code = 1;
        missing.limit_ms = 15000;
        missing.log =
            QStringList{"Failed to create temporary directory: \"No such file or directory\"",
                        "cannot start: it cannot create its working directory in \"{tmp}\" (No such "
                        "file or directory)"};
        missing.absent = nothing_ran;
        QTest::newRow("temporary directory missing") << missing;

        Case read_only = missing;
        read_only.temp = Temp::read_only;
        read_only.log = QStringList{"cannot start: it cannot create its working directory in \"{tmp}\" "
                                    "(Permission denied)"};
        QTest::newRow("temporary directory not writable") << read_only;

        Case full = missing;
        full.temp = Temp::small_file_limit;
        full.log = QStringList{"Failed to extract  \"firmware.dfu\"",
                               "cannot start: it cannot unpack its files into \"{tmp}/upgrade_",
                               "(firmware.dfu: File too large)"};
        full.absent = QStringList{"Start ", "Starting sm_A"};
        QTest::newRow("temporary directory full") << full;

        // The tool cannot run where it was unpacked: the program unpacks it into its private cache, where
        // it passes the test, and works from there.
        Case noexec;
        noexec.real = true;
        noexec.noexec = QStringList{"{tmp}"};
        noexec.act = [](Row&, Program& p) { signalWhenIdle(p, "Starting sm_A", SIGTERM); };
        noexec.exit_code = 128 + SIGTERM;
        const QString noexec_cause = "its file system is mounted noexec: no program may run there";
        noexec.log = QStringList{
            "Working in \"{cache}/veltaro-upgrade\" instead of \"{tmp}\" because \"" + noexec_cause + "\"",
            "Start  \"{cache}/veltaro-upgrade/upgrade_",
            "Result of execution test: status was ok",
            "VELTARO_SYSFS_ROOT is set: units are looked for below {root}/sys instead of /sys",
        };
        QTest::newRow("temporary directory mounted noexec") << noexec;

        Case nowhere = noexec;
        nowhere.noexec = QStringList{"{tmp}", "{cache}"};
        nowhere.act = nullptr;
        nowhere.exit_code = 1;
        nowhere.limit_ms = 15000;
        nowhere.log = QStringList{
            "Veltaro Firmware Upgrade Tool cannot start: its USB tool cannot run from \"{tmp}\" (" +
            noexec_cause + "), nor from \"{cache}/veltaro-upgrade\" (" + noexec_cause + ")."};
        nowhere.absent = QStringList{"Starting sm_A"};
        QTest::newRow("no place where the tool may run") << nowhere;

        // Another user could swap the working directory for one of theirs: it is never made there.
        Case shared;
        shared.temp = Temp::others_write;
        shared.act = [](Row& row, Program& p) {
            signalWhenIdle(p, "Starting sm_A", SIGTERM);
            QCOMPARE(QDir(row.tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        };
        shared.exit_code = 128 + SIGTERM;
        shared.log =
            QStringList{"Working in \"{cache}/veltaro-upgrade\" instead of \"{tmp}\" because \"other "
                        "users may write into it\""};
        QTest::newRow("temporary directory writable by others, no sticky bit") << shared;

        // A program killed while it worked in the private cache: the next start removes its directory,
        // wherever it works itself.
        Case stale_cache;
        stale_cache.before = [](Row& row) {
            QFile::setPermissions(row.tmp, QFile::permissions(row.tmp) | QFileDevice::WriteOther);
            Program& killed = row.start();
            // Killed once the unit is judged, not as it starts its first tool run: a child forked for a
            // run waits for its parent before it becomes the tool (Qt 5.15), so one whose parent is killed
            // in between waits for good and keeps the lock. Nothing of the killed program may be left.
            QVERIFY2(killed.waitForLog("sig_UpgradePossible", 30000), killed.err.constData());
            killed.signal(SIGKILL);
            QVERIFY(killed.waitForEnd(10000));
            QTRY_VERIFY2_WITH_TIMEOUT(process_watch::left().isEmpty(),
                                      qPrintable(process_watch::left().join(QLatin1Char('\n'))), 10000);
            QFile::setPermissions(row.tmp,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QCOMPARE(row.workingDirectories().size(), 1);
            row.leftover = row.cache + "/veltaro-upgrade/" + row.workingDirectories().constFirst();
        };
        stale_cache.act = stale.act;
        stale_cache.exit_code = 128 + SIGTERM;
        stale_cache.absent = QStringList{"Working in"};
        QTest::newRow("stale directory in the private cache removed at start") << stale_cache;
    }

    void programLife() {
        QFETCH(Case, c);
        if (c.temp == Temp::read_only && ::geteuid() == 0)
            QSKIP("root writes into a read-only directory");
        if (!c.noexec.isEmpty() && !Row::canMountPrivately())
            QSKIP("no private mount namespace here (unshare -rm)");
        Row row(c.temp);
        QVERIFY(row.setUpScenario(c.scenario));
        if (c.before)
            c.before(row);
        if (QTest::currentTestFailed())
            return;
        const auto place = [&row](QString text) {
            return text.replace("{tmp}", row.tmp).replace("{cache}", row.cache).replace("{root}", row.root());
        };
        QStringList noexec;
        for (const QString& dir : c.noexec)
            noexec << place(dir);
        Program& program = row.start(c.real, noexec, c.options);
        if (c.act)
            c.act(row, program);
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(program.waitForEnd(c.limit_ms), "still running after the limit");
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), c.exit_code);
        for (const QString& line : c.log)
            QVERIFY2(program.err.contains(place(line).toUtf8()), program.err.constData());
        for (const QString& line : c.absent)
            QVERIFY2(!program.err.contains(line.toUtf8()), program.err.constData());
        QTRY_COMPARE_WITH_TIMEOUT(process_watch::left(), QStringList(), 10000);
        QCOMPARE(row.workingDirectories(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestProgramLife)
#include "tst_program_life.moc"
