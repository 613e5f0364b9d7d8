/*
 * Tests the part of the program that keeps its files in a private working directory under the
 * temporary directory: the sweep that removes directories ended programs left, the lock by which a
 * running program claims its own, the refusal of places other users could swap out, the unpacking
 * of carried resources and the digest check of unpacked copies. main runs TestFiles when
 * Files::external_dir could be made and TestMissingDirectory when it could not. Slot order
 * matters: the sweep rows run before the claim, so the program's own directory still looks
 * unclaimed, and secondExtractionFailsAndKeepsFirstCopy relies on files that
 * extractsFourResourcesByteForByte unpacked.
 */
#include "files/Files.h"
#include "files/support_misc.h"

#include "../common/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

// What a sweep of the temporary directory finds there.
enum class Leftover {
    ended_owner,       // the working directory of a program that was killed
    live_owner,        // a running program's
    unclaimed_fresh,   // made a moment ago by a program that has not claimed it yet
    unclaimed_old,     // made long ago, never claimed, only the program's files
    garbled_lock_old,  // an owner lock nobody can read, long ago
    user_files_old,    // a directory of the user's that happens to carry such a name
    other_name,        // an ended owner's, but not a name the program makes
    symbolic_link,     // a link to an ended owner's directory elsewhere
    regular_file,      // a file with such a name
    other_user,        // an ended owner's, but another user's
    own_unclaimed_old, // this program's own, before it claimed it, with an old time stamp
};
// Lets QTest::addColumn and QFETCH carry Leftover values between the data slot and the test slot.
Q_DECLARE_METATYPE(Leftover)

class TestFiles : public QObject {
    Q_OBJECT
    std::unique_ptr<QLockFile> live_lock_;

    // The path of an entry inside this program's own working directory.
    static QString working(const QString& name) { return Files::external_dir.path() + "/" + name; }
    // Yields an empty array when the file cannot be opened, so callers check isEmpty to tell a
    // missing file from real contents.
    static QByteArray read_all(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // True only when the file opens and every byte is written.
    static bool write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }
    // Puts access and modification times an hour back, so an entry looks old to the sweep;
    // unclaimed_fresh differs from unclaimed_old only by skipping this.
    static bool set_old(const QString& path) {
        const time_t then = time(nullptr) - 3600;
        const struct timeval times[2] = {{then, 0}, {then, 0}};
        return ::utimes(QFile::encodeName(path).constData(), times) == 0;
    }
    // The lock a killed program leaves: taken by a process that ends without unlocking it.
    static bool leave_lock_of_ended_process(const QString& path) {
        // The child takes the lock and leaves through _exit, which runs no destructors, so
        // QLockFile never unlocks and the lock file stays behind naming a process that no longer
        // exists.
        const pid_t child = fork();
        if (child == 0) {
            QLockFile lock(path);
            _exit(lock.tryLock(0) ? 0 : 1);
        }
        // Succeeds only when the fork worked, the child was reaped and it exited normally with 0,
        // meaning it did take the lock.
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

private slots:
    void initTestCase() {
        // The sweep removes what it finds in the temporary directory: never let it near the user's.
        QVERIFY2(Files::temp_location().startsWith(UPGRADE_BINARY_DIR "/"),
                 "run through ctest, which gives this test a TMPDIR of its own");
    }

    // Runs before the working directory is claimed, so that the own directory looks unclaimed.
    void sweepRemovesOnlyWhatEndedProgramsLeft_data() {
        // One row per kind of entry, with whether the sweep must remove it.
        QTest::addColumn<Leftover>("leftover");
        QTest::addColumn<bool>("removed");
        QTest::newRow("ended owner") << Leftover::ended_owner << true;
        QTest::newRow("live owner") << Leftover::live_owner << false;
        QTest::newRow("unclaimed, fresh") << Leftover::unclaimed_fresh << false;
        QTest::newRow("unclaimed, old") << Leftover::unclaimed_old << true;
        QTest::newRow("garbled lock, old") << Leftover::garbled_lock_old << true;
        // Old and unclaimed like unclaimed_old, but notes.txt is not a file the program makes, so
        // the directory is kept.
        QTest::newRow("user's files, old") << Leftover::user_files_old << false;
        QTest::newRow("other name") << Leftover::other_name << false;
        QTest::newRow("symbolic link") << Leftover::symbolic_link << false;
        QTest::newRow("regular file") << Leftover::regular_file << false;
        QTest::newRow("other user") << Leftover::other_user << false;
        // Old and without a lock, yet it must survive: the sweep has to recognise the program's
        // own directory.
        QTest::newRow("own, unclaimed, old") << Leftover::own_unclaimed_old << false;
    }
    void sweepRemovesOnlyWhatEndedProgramsLeft() {
        QFETCH(Leftover, leftover);
        QFETCH(bool, removed);
        // Giving a directory to uid 65534 through chown needs root, so this row only runs as root.
        if (leftover == Leftover::other_user && geteuid() != 0)
            QSKIP("only root can give a directory to another user");
        const QDir temp(Files::temp_location());
        // The other_name entry gets a 5-character suffix, 13 characters in all, where the
        // program's own names are "upgrade_" plus six characters, 14 in all (see
        // directoryIsPrivateAndNamed).
        QString path = temp.filePath(leftover == Leftover::other_name ? "upgrade_Ab3de" : "upgrade_Ab3def");
        // Stays empty unless a row creates a link target outside the swept name.
        QString also; // a second entry the sweep must leave alone
        const QString lock = path + "/owner.lock";
        switch (leftover) {
        // An ended owner: a carried file plus the lock a killed process left; other_user
        // additionally hands the directory to uid 65534.
        case Leftover::ended_owner:
        case Leftover::other_name:
        case Leftover::other_user:
            QVERIFY(temp.mkdir(QFileInfo(path).fileName()));
            QVERIFY(write(path + "/firmware.bin", "image"));
            QVERIFY(leave_lock_of_ended_process(lock));
            if (leftover == Leftover::other_user)
                QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
            break;
        // The lock is held by this process through live_lock_ until the end of the row, and the
        // age is set old so that only the live lock can keep the directory.
        case Leftover::live_owner:
            QVERIFY(temp.mkdir(QFileInfo(path).fileName()));
            live_lock_ = std::make_unique<QLockFile>(lock);
            QVERIFY(live_lock_->tryLock(0));
            QVERIFY(set_old(path));
            break;
        // No owner lock in these rows, except the unreadable one written for garbled_lock_old.
        case Leftover::unclaimed_fresh:
        case Leftover::unclaimed_old:
        case Leftover::garbled_lock_old:
        case Leftover::user_files_old:
            QVERIFY(temp.mkdir(QFileInfo(path).fileName()));
            QVERIFY(write(path + "/firmware.bin", "image"));
            QVERIFY(write(path + "/uploaded_OTP.bin", "otp"));
            if (leftover == Leftover::garbled_lock_old)
                QVERIFY(write(lock, "not a lock"));
            if (leftover == Leftover::user_files_old)
                QVERIFY(write(path + "/notes.txt", "mine"));
            if (leftover != Leftover::unclaimed_fresh)
                QVERIFY(set_old(path));
            break;
        // The link is named like a working directory and points at an ended owner's directory
        // under "elsewhere"; neither the link nor its target may be removed.
        case Leftover::symbolic_link:
            QVERIFY(temp.mkpath("elsewhere/upgrade_Xy9zzz"));
            also = temp.filePath("elsewhere/upgrade_Xy9zzz");
            QVERIFY(leave_lock_of_ended_process(also + "/owner.lock"));
            QVERIFY(QFile::link(also, path));
            break;
        case Leftover::regular_file:
            QVERIFY(write(path, "not a directory"));
            QVERIFY(set_old(path));
            break;
        // The program's own directory, not yet claimed because this slot runs before
        // claimMarksTheDirectoryAsHeld, aged by an hour.
        case Leftover::own_unclaimed_old:
            path = Files::external_dir.path();
            QVERIFY(set_old(path));
            break;
        }

        LogCapture log;
        // The sweep returns how many directories it removed: 1 for the removed rows, 0 otherwise.
        QCOMPARE(Files::remove_stale_working_directories(), removed ? 1 : 0);
        // QFileInfo::exists follows links, so isSymLink is also checked, which still sees a link
        // whose target is gone.
        QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !removed);
        QCOMPARE(log.lines(),
                 removed ? QStringList{"info: Removed the working directory of a program that has ended: \"" +
                                       path + "\""}
                         : QStringList{});
        // For the link row, the target's lock must be untouched.
        if (!also.isEmpty())
            QVERIFY(QFileInfo::exists(also + "/owner.lock"));

        // Releases the live lock first so its file can go; the own directory is kept because later
        // slots use it.
        live_lock_.reset();
        if (leftover != Leftover::own_unclaimed_old) {
            QFile::remove(path);
            QDir(path).removeRecursively();
            QDir(temp.filePath("elsewhere")).removeRecursively();
        }
    }

    // The claim marks the directory as held by a running program: another look at its lock finds the
    // owner alive, here this very process.
    void claimMarksTheDirectoryAsHeld() {
        // Claiming must succeed and leave the error string empty.
        QString error;
        QVERIFY(Files::claim_working_directory(&error));
        QVERIFY(error.isEmpty());
        // A second QLockFile on the same path must fail with LockFailedError, showing the claim
        // holds a lock rather than leaving a broken file.
        QLockFile other(working("owner.lock"));
        other.setStaleLockTime(0);
        QVERIFY(!other.tryLock(0));
        QCOMPARE(other.error(), QLockFile::LockFailedError);
        // The lock's recorded pid is this process, so the following sweep sees a live owner and
        // removes nothing.
        qint64 pid = 0;
        QString host, application;
        QVERIFY(other.getLockInfo(&pid, &host, &application));
        QCOMPARE(pid, qint64(QCoreApplication::applicationPid()));
        QCOMPARE(Files::remove_stale_working_directories(), 0);
        QVERIFY(QFileInfo::exists(working("owner.lock")));
    }

    void directoryIsPrivateAndNamed() {
        // The directory sits directly in QDir::tempPath and is named "upgrade_" plus six
        // characters, 14 in all.
        const QFileInfo info(Files::external_dir.path());
        QVERIFY(info.fileName().startsWith("upgrade_"));
        QCOMPARE(info.fileName().size(), 14);
        QCOMPARE(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        // Seven names: the four carried resources and the three uploaded files (ids 4 to 6 in
        // filesWithoutResourceFail).
        QCOMPARE(Files::basename.size(), size_t(7));
        QCOMPARE(Files::basename.at(Files::libusb_library), QString("libusb-1.0.so.0"));
    }

    // A place where another user could rename our directory and put one of theirs in its place is not
    // used: nothing is made there.
    void placesOthersMayReplace_data() {
        // mode is applied with chmod; foreign hands the place to another user; replaceable is what
        // others_may_replace must answer.
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("foreign");
        QTest::addColumn<bool>("replaceable");
        QTest::newRow("private") << 0700 << false << false;
        QTest::newRow("readable by all") << 0755 << false << false;
        // Rows show that write access for others is only accepted with the sticky bit set, while a
        // directory of another user is replaceable even when sticky.
        QTest::newRow("writable by all, sticky (/tmp)") << 01777 << false << false;
        QTest::newRow("writable by all, not sticky") << 0777 << false << true;
        QTest::newRow("writable by the group, not sticky") << 0770 << false << true;
        QTest::newRow("writable by the group, sticky") << 01770 << false << false;
        QTest::newRow("another user's, sticky") << 01777 << true << true;
    }
    void placesOthersMayReplace() {
        QFETCH(int, mode);
        QFETCH(bool, foreign);
        QFETCH(bool, replaceable);
        if (foreign && geteuid() != 0)
            QSKIP("only root can give a directory to another user");
        // A fresh parent inside the test's temporary location, so the place under test can be
        // given any mode without touching anything shared.
        QTemporaryDir parent(Files::temp_location() + "/place-XXXXXX");
        const QString place = parent.filePath("place");
        QVERIFY(QDir().mkdir(place));
        QVERIFY(::chmod(QFile::encodeName(place).constData(), mode_t(mode)) == 0);
        if (foreign)
            QVERIFY(::chown(QFile::encodeName(place).constData(), 65534, 65534) == 0);

        QCOMPARE(Files::others_may_replace(place), replaceable);
        {
            // A refused place makes no working directory: the object is invalid and nothing is
            // created, while location still reports the place asked for.
            Files::WorkingDirectory working(place);
            QCOMPARE(working.isValid(), !replaceable);
            QCOMPARE(working.location(), place);
            QCOMPARE(QDir(place).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
                     replaceable ? 0 : 1);
            if (replaceable)
                QCOMPARE(working.errorString(), QString("other users may write into it"));
        }
        // Removed with the object.
        QVERIFY(QDir(place).isEmpty());
        // A missing path and a regular file are both answered as not replaceable.
        QVERIFY(!Files::others_may_replace(parent.filePath("missing")));
        QVERIFY(!Files::others_may_replace(UPGRADE_SOURCE_DIR "/CMakeLists.txt"));
    }

    void emptyListSucceedsSilently() {
        LogCapture log;
        // An empty list with require_all set succeeds and logs nothing.
        QVERIFY(Files::extract_resources({}, true));
        QVERIFY(log.lines().isEmpty());
    }

    // The order of the program's start-up; every file must arrive byte for byte.
    void extractsFourResourcesByteForByte() {
        LogCapture log;
        // The four carried resources in start-up order, each required.
        QVERIFY(Files::extract_resources(
            {Files::desired_FW_dfu, Files::desired_FW_bin, Files::dfu_util_executable, Files::libusb_library},
            true));
        for (const char* name : {"firmware.dfu", "firmware.bin", "dfu-util", "libusb-1.0.so.0"}) {
            const QByteArray copy = read_all(working(name));
            QVERIFY2(!copy.isEmpty(), name);
            // Each copy must equal the Qt resource of the same name.
            QCOMPARE(copy, read_all(QString(":resources/") + name));
        }
        // The unpacked image must also equal the firmware file the build produced.
        QCOMPARE(read_all(working("firmware.bin")), read_all(UPGRADE_FIRMWARE_BIN));
        // One debug line per file, in order, with two spaces after "Extracted" as the program
        // writes it.
        QCOMPARE(log.lines(),
                 QStringList({"debug: Extracted  \"firmware.dfu\"", "debug: Extracted  \"firmware.bin\"",
                              "debug: Extracted  \"dfu-util\"", "debug: Extracted  \"libusb-1.0.so.0\""}));
    }

    // The unpacked copies are exactly what the build recorded; any change, however small, is caught and
    // logged with the file and both digests. Works on copies, so the working files stay as unpacked.
    void provesCarriedFilesAgainstTheBuild_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("intact");
        // Ids 0 to 3 are the carried files; id 4 is not one.
        for (const int id : {0, 1, 2, 3})
            QTest::addRow("%s intact", qPrintable(Files::basename.at(Files::ID(id)))) << id << "" << true;
        QTest::newRow("image with one byte changed") << 3 << "flip" << false;
        QTest::newRow("tool with one byte appended") << 0 << "append" << false;
        QTest::newRow("library cut short") << 1 << "truncate" << false;
        QTest::newRow("image missing") << 3 << "remove" << false;
        QTest::newRow("not a carried file") << 4 << "" << false;
    }
    void provesCarriedFilesAgainstTheBuild() {
        QFETCH(int, id);
        QFETCH(QString, damage);
        QFETCH(bool, intact);
        QTemporaryDir dir;
        const QString path = dir.filePath("copy");
        // Id 4 has no carried file of its own, so its copy is taken from id 3's file: real bytes
        // that still must not be accepted.
        const QString source = working(Files::basename.at(Files::ID(id < 4 ? id : 3)));
        QByteArray bytes = read_all(source);
        QVERIFY(!bytes.isEmpty());
        // "flip" changes the lowest bit of the middle byte, the smallest change that alters the
        // contents.
        if (damage == "flip")
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        else if (damage == "append")
            bytes.append('\0');
        else if (damage == "truncate")
            bytes.chop(1);
        // For "remove" no copy is written, so the path does not exist.
        if (damage != "remove")
            QVERIFY(write(path, bytes));

        LogCapture log;
        const Files::Proof proof = Files::prove_carried_file(Files::ID(id), path);
        QCOMPARE(proof.intact, intact);
        QCOMPARE(proof.path, path);
        // An intact copy hands back the file's bytes, matching digests and no log line.
        if (intact) {
            QCOMPARE(proof.contents, read_all(source));
            QCOMPARE(proof.found, proof.expected);
            QVERIFY(log.lines().isEmpty());
            return;
        }
        // A damaged copy hands back no contents and logs exactly one warning naming the path.
        QVERIFY(proof.contents.isEmpty());
        QCOMPARE(log.lines().size(), 1);
        const QString line = log.lines().first();
        QVERIFY2(line.startsWith("warning: Carried file damaged: \"" + path + "\""), qPrintable(line));
        // Only carried files have an expected digest, 64 characters long, and the warning quotes
        // it.
        if (id < 4) {
            QCOMPARE(proof.expected.size(), 64);
            QVERIFY2(line.contains("expected " + QString::fromLatin1(proof.expected)), qPrintable(line));
        }
        // A missing file has no digest; the warning ends with "found none (unreadable)".
        if (damage == "remove") {
            QVERIFY(proof.found.isEmpty());
            QVERIFY2(line.endsWith("found none (unreadable)"), qPrintable(line));
        } else {
            QCOMPARE(proof.found.size(), 64);
            QVERIFY(proof.found != proof.expected);
            QVERIFY2(line.endsWith("found " + QString::fromLatin1(proof.found)), qPrintable(line));
        }
    }

    // Depends on extractsFourResourcesByteForByte.
    void secondExtractionFailsAndKeepsFirstCopy() {
        // The owner write bit is added before the overwrite, so opening for writing is not refused
        // on permissions.
        const QString path = working("firmware.bin");
        QFile f(path);
        QVERIFY(f.setPermissions(f.permissions() | QFileDevice::WriteOwner));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("first copy");
        f.close();

        LogCapture log;
        QString error;
        // Extracting over an existing file fails with "firmware.bin: File exists" and leaves the
        // existing bytes as they were.
        QVERIFY(!Files::extract_resources({Files::desired_FW_bin}, true, &error));
        QCOMPARE(read_all(path), QByteArray("first copy"));
        QCOMPARE(log.lines(), QStringList{"info: Failed to extract  \"firmware.bin\""});
        QCOMPARE(error, QString("firmware.bin: File exists"));
        // Without require_all a failure is logged but does not change the result.
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, false));
    }

    // Ids 4 to 6 name uploaded files that have no resource to unpack.
    void filesWithoutResourceFail_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::newRow("4") << 4 << "uploaded_FW.bin";
        QTest::newRow("5") << 5 << "uploaded_FW_info.bin";
        QTest::newRow("6") << 6 << "uploaded_OTP.bin";
    }
    void filesWithoutResourceFail() {
        QFETCH(int, id);
        QFETCH(QString, name);
        LogCapture log;
        // Each fails, creates nothing and logs one "Failed to extract" line.
        QVERIFY(!Files::extract_resources({Files::ID(id)}, true));
        QVERIFY(!QFileInfo::exists(working(name)));
        QCOMPARE(log.lines(), QStringList{QString("info: Failed to extract  \"%1\"").arg(name)});
    }

    // The unpacked tool runs and loads the USB library that lies beside it.
    void unpackedToolRunsWithItsOwnLibrary() {
        // Unpacks the tool and library itself when this slot runs without the earlier extraction.
        const QString tool = working("dfu-util");
        if (!QFileInfo::exists(tool))
            QVERIFY(Files::extract_resources({Files::dfu_util_executable, Files::libusb_library}, true));
        QVERIFY(support_misc::mark_file_executable(tool));
        QProcess version;
        // "-V" must exit with 0 and print a line beginning with "dfu-util ".
        version.start(tool, {"-V"});
        QVERIFY(version.waitForFinished(10000));
        QCOMPARE(version.exitCode(), 0);
        QVERIFY(version.readAllStandardOutput().startsWith("dfu-util "));

        // ldd must resolve libusb-1.0.so.0 to the canonical path of the unpacked copy, not a
        // system library.
        QProcess ldd;
        ldd.start("ldd", {tool});
        QVERIFY(ldd.waitForFinished(10000));
        const QString out = QString::fromLocal8Bit(ldd.readAllStandardOutput());
        const QString expected =
            "libusb-1.0.so.0 => " + QFileInfo(working("libusb-1.0.so.0")).canonicalFilePath();
        QVERIFY2(out.contains(expected), qPrintable(out));
    }
};

// Run by CTest a second time with TMPDIR pointing nowhere, so the directory cannot be made.
class TestMissingDirectory : public QObject {
    Q_OBJECT
private slots:
    // Only reached when Files::external_dir is invalid; main picks this class in that case.
    void extractionReportsTheDirectory() {
        QVERIFY(!Files::external_dir.isValid());
        LogCapture log;
        QVERIFY(!Files::extract_resources({Files::desired_FW_bin}, false));
        // Here even an empty list fails, unlike emptyListSucceedsSilently; the two calls log two
        // lines, the first about creating the temporary directory.
        QVERIFY(!Files::extract_resources({}, false));
        QCOMPARE(log.lines().size(), 2);
        QVERIFY(log.lines().at(0).startsWith("info: Failed to create temporary directory: \""));
        // Start-up claims the directory first and gives up there, with the reason.
        QString error;
        // The claim fails too, with "Not a directory" as the reason.
        QVERIFY(!Files::claim_working_directory(&error));
        QCOMPARE(error, QString("Not a directory"));
    }
};

// The QCoreApplication must exist before qExec; Files::external_dir decides which test class runs.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!Files::external_dir.isValid()) {
        TestMissingDirectory t;
        return QTest::qExec(&t, argc, argv);
    }
    TestFiles t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_files.moc"
