// The rule installer of the built program ("--install-udev-rule"): it runs without a display, writes
// exactly the packaged rule and nothing else, leaves udev alone for another root, and refuses clearly.
// As root it writes only into the real rules directory and never through a link, and it runs only the
// system's udevadm. The window's way to it, pkexec, is started as the program's own child.

#include "system/udev_rule.h"

#include "../common/LogCapture.h"
#include "../common/OtherUserDir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The executable under test, taken from the build tree. When running as root, initTestCase may
// point `program` at a copy instead.
const QString built_program = QStringLiteral(UPGRADE_BINARY_DIR "/veltaro-upgrade");
// Relative to the root the program writes under. It is joined as root + "/" + rule_path below
// VELTARO_UDEV_ROOT, and the same path below / is the one in asRoot's private /etc.
const QString rule_path = QStringLiteral("etc/udev/rules.d/70-veltaro-upgrade.rules");
// The reference contents. Every successful write must equal this file byte for byte, and the rows
// with a "packaged" path plant a copy of it so that the program writes nothing.
const QString packaged_rule = QStringLiteral(UPGRADE_SOURCE_DIR "/packaging/70-veltaro-upgrade.rules");

// The result of one child process. `code` stays -1 when the child timed out or did not exit
// normally, so neither case can equal an expected exit status.
struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// A missing or unreadable file reads as an empty array, so a check such as the "seen" comparison
// treats an absent file and an empty one alike.
QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates missing parent directories first, and succeeds only when every byte was written, so a
// short write fails the QVERIFY around it.
bool write(const QString& path, const QByteArray& data) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(data) == data.size();
}

// The owner gets rwx, others r-x and the group nothing. Others need read and execute so that the
// stub still runs after runUnprivileged hands the tree to the other user.
bool writeScript(const QString& path, const QByteArray& script) {
    return write(path, script) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadOther | QFile::ExeOther);
}

// Every entry below `dir`, relative to it, sorted.
QStringList tree(const QString& dir) {
    QStringList entries;
    // Hidden and System are included so that dotfiles and links, dangling ones too, appear in the
    // listing. Sorting makes two snapshots comparable with QCOMPARE whatever the iteration order,
    // e.g. {"etc", "etc/udev", ...}.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(dir).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

Run finish(QProcess& process) {
    Run result;
    // Waits up to 30 seconds. On a timeout the child is killed and reaped, and the default Run is
    // returned, so a hung program fails the comparisons instead of blocking the suite.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // Maps a crash to -1, because QProcess's exit code has no meaning in that case.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace

// init() gives each test function, and each data row, a fresh work directory. Its bin/udevadm and
// tmp are wired into the child's environment, and the files left behind in it, such as
// path-udevadm-called, are what the checks read back.
class TestUdevRule : public QObject {
    Q_OBJECT

    QScopedPointer<QTemporaryDir> work_;
    // The built program; as root, where nobody cannot reach the build tree, a copy that it can reach.
    QString program = built_program;
    // Kept for the whole test case so that the copied executable outlives every test function. It
    // stays empty when no copy was needed.
    QScopedPointer<QTemporaryDir> copy_;

    // Only valid after init() has created work_.
    QString path(const QString& name) const { return work_->filePath(name); }

    // The program with no display at all: were it to make a QApplication, the xcb platform would end it.
    // A udevadm on PATH records any call (it must never be run); TMPDIR is the test's own.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Pointing TMPDIR at the work directory's tmp lets writesThePackagedRule check that the
        // program unpacked nothing there.
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        // Putting bin first makes the recording stub win any PATH lookup of udevadm. Such a lookup
        // then leaves path-udevadm-called behind, which the tests treat as a failure.
        env.insert(QStringLiteral("PATH"),
                   path(QStringLiteral("bin")) + QLatin1Char(':') + env.value("PATH"));
        // Removed so that an inherited value never redirects a run. Only the tests that set it
        // themselves run against another root.
        env.remove(QStringLiteral("VELTARO_UDEV_ROOT"));
        return env;
    }

    // The program, as the user running the tests; as root (CI) as nobody, so that the machine's real
    // rules are never at stake (root ignores VELTARO_UDEV_ROOT). Nothing when that cannot be done.
    std::optional<Run> runUnprivileged(const QProcessEnvironment& env, const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(env);
        // As a user other than root the program runs directly; its own permissions already keep it
        // away from the system's rules.
        if (::geteuid() != 0) {
            process.start(program, arguments);
            return finish(process);
        }
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        // Without setpriv, privileges cannot be dropped. The caller then skips rather than run the
        // program as root against the real rules.
        if (setpriv.isEmpty())
            return std::nullopt;
        // What the test laid out is nobody's, as a user's own tree would be.
        ::lchown(QFile::encodeName(work_->path()).constData(), other_user::uid, other_user::gid);
        // lchown re-owns links themselves rather than what they point at. The top directory is
        // re-owned first, then every entry that tree() lists, so the other user owns the whole
        // layout. Return values are not checked.
        for (const QString& entry : tree(work_->path()))
            ::lchown(QFile::encodeName(path(entry)).constData(), other_user::uid, other_user::gid);
        // setpriv sets the real and effective uid and gid and clears the supplementary groups
        // before it executes the program, so no group of root's stays with the child.
        process.start(setpriv, QStringList{QStringLiteral("--reuid=%1").arg(other_user::uid),
                                           QStringLiteral("--regid=%1").arg(other_user::gid), "--clear-groups",
                                           program} +
                                   arguments);
        // The exit status seen is the program's, because setpriv executes it in its own place.
        return finish(process);
    }

    // `script` run by sh as root in a mount namespace of its own, where /etc is an empty tmpfs (the
    // machine's /etc is never touched) and /usr/bin shows path("udevadm") as the system's udevadm
    // through an overlay. The script's $1 is the test's directory, $2 the program.
    std::optional<Run> runAsRoot(const QString& script) const {
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        // Both root and unshare are needed; otherwise nullopt makes the caller skip.
        if (::geteuid() != 0 || unshare.isEmpty())
            return std::nullopt;
        // Under sh -e, any failed mount aborts the prelude. The overlay puts the test's udevadm in
        // an upper layer over /usr/bin, so /usr/bin/udevadm in the namespace is the recorder while
        // the rest of /usr/bin is unchanged. The tmpfs at $1/ovl gives the overlay an upper and a
        // work directory on the same file system.
        const QString prelude =
            "mount -t tmpfs -o mode=755 tmpfs /etc; mkdir -p \"$1/ovl\"; mount -t tmpfs tmpfs \"$1/ovl\"; "
            "mkdir \"$1/ovl/upper\" \"$1/ovl/work\"; cp \"$1/udevadm\" \"$1/ovl/upper/udevadm\"; "
            "mount -t overlay overlay -o \"lowerdir=/usr/bin,upperdir=$1/ovl/upper,workdir=$1/ovl/work\" "
            "/usr/bin\n";
        // The prelude runs once on its own as a probe. Where mount namespaces, tmpfs or overlay
        // are refused, the test is skipped instead of reported as a failure of the program.
        QProcess probe;
        // The "sh" after the script becomes $0, and the work directory becomes $1.
        probe.start(unshare, {"-m", "sh", "-ec", prelude, "sh", work_->path()});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
            probe.exitCode() != 0)
            return std::nullopt;
        QProcess process;
        process.setProcessEnvironment(environment());
        // The probe's namespace is already gone, so the prelude runs again in a fresh one,
        // followed by the script, with $2 the program. environment() keeps the PATH stub, so a
        // udevadm taken from PATH would still show up.
        process.start(unshare, {"-m", "sh", "-ec", prelude + script, "sh", work_->path(), program});
        return finish(process);
    }

private slots:
    void initTestCase() {
        // A copy is made only as root and only when the other user cannot reach the build
        // directory; otherwise `program` stays the built binary.
        if (::geteuid() != 0 || other_user::reachable(QFileInfo(built_program).path()))
            return;
        copy_.reset(new QTemporaryDir(other_user::temporaryTemplate(QStringLiteral("tst_udev_rule-program"))));
        QVERIFY(copy_->isValid());
        // The copy's directory gets r-x for others so that the program can still be reached after
        // privileges are dropped.
        QVERIFY(QFile::setPermissions(copy_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                         QFile::ReadOther | QFile::ExeOther));
        program = copy_->filePath(QStringLiteral("veltaro-upgrade"));
        QVERIFY(QFile::copy(built_program, program));
    }

    void init() {
        // A new directory per function and per data row, so that recorded calls such as
        // udevadm-called never carry over from one row to the next.
        work_.reset(new QTemporaryDir(other_user::temporaryTemplate(QStringLiteral("tst_udev_rule"))));
        QVERIFY(work_->isValid());
        QVERIFY(QDir().mkpath(path("tmp")));
        // The stub finds the work directory through dirname "$0"/.. and appends its arguments to
        // path-udevadm-called there.
        QVERIFY(writeScript(path("bin/udevadm"),
                            "#!/bin/sh\necho \"$@\" >>\"$(dirname \"$0\")/../path-udevadm-called\"\n"));
    }

    // Another root (as a user other than root): the rule is written below it, or, where the package's
    // rule is installed there, nothing is.
    void writesThePackagedRule_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("packaged"); // the package's rule below the root, or empty
        // A null `before` plants no rule. "older rule replaced" plants different contents that
        // must be overwritten, and "-s" and "-l" are window options that must not change the
        // outcome.
        QTest::newRow("fresh root") << QStringList{"--install-udev-rule"} << QByteArray() << QString();
        QTest::newRow("older rule replaced")
            << QStringList{"--install-udev-rule"} << QByteArray("SUBSYSTEM==\"usb\", MODE=\"0666\"\n")
            << QString();
        QTest::newRow("window options ignored")
            << QStringList{"-s", "-l", "--install-udev-rule"} << QByteArray() << QString();
        QTest::newRow("package's rule in /lib") << QStringList{"--install-udev-rule"} << QByteArray()
                                                << "lib/udev/rules.d/70-veltaro-upgrade.rules";
        QTest::newRow("package's rule in /usr/lib") << QStringList{"--install-udev-rule"} << QByteArray()
                                                    << "usr/lib/udev/rules.d/70-veltaro-upgrade.rules";
    }
    void writesThePackagedRule() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, before);
        QFETCH(QString, packaged);
        const QString root = path("root");
        QVERIFY(QDir().mkpath(root));
        // isNull, not isEmpty: the QByteArray() rows are null and plant nothing.
        if (!before.isNull())
            QVERIFY(write(root + "/" + rule_path, before));
        if (!packaged.isEmpty())
            QVERIFY(write(root + "/" + packaged, read(packaged_rule)));
        // This snapshot is compared only in the packaged cases, which must leave the root exactly
        // as it was.
        const QStringList tree_before = tree(root);
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("VELTARO_UDEV_ROOT"), root);

        const std::optional<Run> result = runUnprivileged(env, arguments);
        if (!result)
            QSKIP("running as root without setpriv to drop privileges");
        QVERIFY2(result->code == 0, result->err.constData());
        QCOMPARE(result->err, QByteArray());
        // Under another root udev is left alone. Any call of the PATH udevadm fails the test, with
        // the recorded arguments as the message.
        QVERIFY2(!QFile::exists(path("path-udevadm-called")), read(path("path-udevadm-called")).constData());
        QCOMPARE(tree(path("tmp")), QStringList()); // nothing unpacked
        if (!packaged.isEmpty()) {
            QCOMPARE(QString::fromLocal8Bit(result->out), "The package's udev rule is installed: " + root +
                                                              "/" + packaged + ". Nothing was written.\n");
            QCOMPARE(tree(root), tree_before);
            return;
        }
        const QString written = root + "/" + rule_path;
        QCOMPARE(QString::fromLocal8Bit(result->out), "Wrote the udev rule " + written + "\n");
        const QByteArray rule = read(packaged_rule);
        QVERIFY(!rule.isEmpty());
        QCOMPARE(read(written), rule);
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(written).constData(), &st) == 0);
        // Masking with 07777 drops the file-type bits, so the rule must be exactly 0644.
        QCOMPARE(st.st_mode & 07777, mode_t(0644));
        // Only the directory chain and the rule may exist, so no temporary or backup file is left
        // beside it.
        QCOMPARE(tree(root), (QStringList{"etc", "etc/udev", "etc/udev/rules.d", rule_path}));
    }

    void refuses_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("blocking_file"); // a file where the rules directory would go
        QTest::addColumn<QString>("message");
        // The "<root>" placeholder is replaced in refuses(), because the work directory is not
        // known when the rows are built. The last row's message stops at ": ", because the
        // system's reason after it is not fixed.
        QTest::newRow("unknown option")
            << QStringList{"--install-udev-rule", "--bogus"} << QString() << "Unknown option 'bogus'.";
        QTest::newRow("rules directory is a file")
            << QStringList{"--install-udev-rule"} << "etc/udev/rules.d"
            << "Cannot create the directory <root>/etc/udev/rules.d: a file of that name is in the way";
        QTest::newRow("rule is a directory")
            << QStringList{"--install-udev-rule"} << QString() << "Cannot write <root>/" + rule_path + ": ";
    }
    void refuses() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, blocking_file);
        QFETCH(QString, message);
        const QString root = path("root");
        // A file takes the name of the rules directory. For the "Cannot write" row, a non-empty
        // directory instead takes the rule's own name, so the rule cannot be written there.
        if (!blocking_file.isEmpty())
            QVERIFY(write(root + "/" + blocking_file, "x"));
        else if (message.startsWith("Cannot write"))
            QVERIFY(QDir().mkpath(root + "/" + rule_path + "/occupied"));
        // A snapshot of the whole work directory: a refusal must create nothing anywhere,
        // including partial directories and files in tmp.
        const QStringList before = tree(path("."));
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("VELTARO_UDEV_ROOT"), root);

        const std::optional<Run> result = runUnprivileged(env, arguments);
        if (!result)
            QSKIP("running as root without setpriv to drop privileges");
        // Any positive exit code passes, but -1 (a crash or timeout) does not.
        QVERIFY(result->code > 0);
        message.replace("<root>", root);
        QVERIFY2(result->err.contains(message.toLocal8Bit()), result->err.constData());
        QCOMPARE(tree(path(".")), before);
    }

    // Without another root and without root privileges, the user is told the exact command.
    void nonRootIsToldTheCommand() {
        // environment() has removed VELTARO_UDEV_ROOT, so the program faces the running system
        // without root privileges.
        const QStringList before = tree(path("."));
        const std::optional<Run> result = runUnprivileged(environment(), {"--install-udev-rule"});
        if (!result)
            QSKIP("running as root without setpriv to drop privileges");
        QCOMPARE(result->code, 1);
        // The expected command names `program`, so as root it is the copied executable's path.
        QCOMPARE(QString::fromLocal8Bit(result->err),
                 "Installing the udev rule needs root privileges. Run:\n    sudo " + program +
                     " --install-udev-rule\n");
        QCOMPARE(tree(path(".")), before);
    }

    // The running system's rules, as root (sudo -E, su): what another user may have planted never
    // redirects the write, nothing outside the rules directory is written, and udevadm is the system's
    // own, never one on the caller's PATH. The victim is a root-only file that a link points at.
    void asRoot_data() {
        QTest::addColumn<QString>("plant");      // shell lines run before the program, in /etc's namespace
        QTest::addColumn<bool>("stage");         // VELTARO_UDEV_ROOT names a tree with a planted link
        QTest::addColumn<int>("udevadm_status"); // exit status of the system's udevadm
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QString>("calls"); // the system udevadm's calls
        QTest::addColumn<QString>("etc");   // /etc afterwards: path, type, mode, owner
        // The lines follow the script's find -printf format "%p %y %m %U", that is path, type
        // letter, octal mode and numeric owner, sorted as sort orders them.
        const QString written = "Wrote the udev rule /etc/udev/rules.d/70-veltaro-upgrade.rules\n";
        const QString reloaded = "Reloaded the udev rules: a connected unit can be used now.\n";
        // The order is fixed: reload, then trigger. In the "udevadm fails" row the reload fails,
        // the trigger never comes, and the exit code stays 0 because the rule was written.
        const QString calls = "control --reload-rules\n"
                              "trigger --action=add --subsystem-match=usb --attr-match=idVendor=0483 "
                              "--attr-match=idProduct=df11\n";
        const QString installed = ". d 755 0\n./udev d 755 0\n./udev/rules.d d 755 0\n"
                                  "./udev/rules.d/70-veltaro-upgrade.rules f 644 0\n";
        QTest::newRow("reloaded and triggered")
            << "" << false << 0 << 0 << written + reloaded << "" << calls << installed;
        QTest::newRow("udevadm fails")
            << "" << false << 1 << 0 << written
            << "Could not reload the udev rules (udevadm): disconnect the unit's USB cable and connect it "
               "again so that the rule applies.\n"
            << "control --reload-rules\n"
            << installed;
        // With stage set, the script exports VELTARO_UDEV_ROOT as a tree whose rule path is a link
        // to the victim. As root the program warns, writes to /etc, and leaves that link alone.
        QTest::newRow("VELTARO_UDEV_ROOT ignored") << "" << true << 0 << 0 << written + reloaded
                                                   << "VELTARO_UDEV_ROOT is ignored when run as root: the "
                                                      "rule is installed into the running system.\n"
                                                   << calls << installed;
        // The planted link must end up as a regular 0644 file owned by root, while the victim
        // keeps its contents and mode.
        QTest::newRow("link at the rule's name replaced, not followed")
            << "mkdir -p /etc/udev/rules.d; ln -s \"$1/victim\" /etc/udev/rules.d/70-veltaro-upgrade.rules"
            << false << 0 << 0 << written + reloaded << "" << calls << installed;
        // The link stays in place (type l), udevadm is never called, and the exit code is 1.
        QTest::newRow("rules directory is a link")
            << "mkdir -p /etc/udev; ln -s \"$1/victims\" /etc/udev/rules.d" << false << 0 << 1 << ""
            << "Refusing to write into /etc/udev/rules.d: it is a symbolic link\n"
            << ""
            << ". d 755 0\n./udev d 755 0\n./udev/rules.d l 777 0\n";
        QTest::newRow("udev directory is a link")
            << "ln -s \"$1/victims\" /etc/udev" << false << 0 << 1 << ""
            << "Refusing to write into /etc/udev: it is a symbolic link\n"
            << ""
            << ". d 755 0\n./udev l 777 0\n";
        const QString refused = "Refusing to write into /etc/udev/rules.d: it belongs to a user other than "
                                "root or others may write to it\n";
        // The rows with a foreign owner and with a world-writable sticky directory share the same
        // refusal, and the directory is left as planted.
        QTest::newRow("rules directory of another user")
            << "mkdir -p /etc/udev/rules.d; chown 65534 /etc/udev/rules.d" << false << 0 << 1 << "" << refused
            << ""
            << ". d 755 0\n./udev d 755 0\n./udev/rules.d d 755 65534\n";
        QTest::newRow("rules directory writable by others")
            << "mkdir -p /etc/udev/rules.d; chmod 1777 /etc/udev/rules.d" << false << 0 << 1 << "" << refused
            << ""
            << ". d 755 0\n./udev d 755 0\n./udev/rules.d d 1777 0\n";
    }
    void asRoot() {
        QFETCH(QString, plant);
        QFETCH(bool, stage);
        QFETCH(int, udevadm_status);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, calls);
        QFETCH(QString, etc);
        // This script is the one runAsRoot copies into the overlay as /usr/bin/udevadm. It records
        // to udevadm-called, not to path-udevadm-called, and exits with the row's status.
        QVERIFY(writeScript(path("udevadm"), QStringLiteral("#!/bin/sh\necho \"$@\" >>\"%1\"\nexit %2\n")
                                                 .arg(path("udevadm-called"))
                                                 .arg(udevadm_status)
                                                 .toLocal8Bit()));
        QVERIFY(write(path("victim"), "root's secret\n"));
        // Root-only (0600) with known contents; both are checked again after the run.
        QVERIFY(QFile::setPermissions(path("victim"), QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(QDir().mkpath(path("victims")));
        const QString rule_link = path("stage/" + rule_path);
        QVERIFY(QDir().mkpath(QFileInfo(rule_link).path()));
        // The stage tree's rule path is a link to the victim. It is only named to the program in
        // the row with stage set, but it is checked in every row.
        QVERIFY(QFile::link(path("victim"), rule_link));

        // What the private /etc holds is copied out before the namespace ends.
        const QString script =
            plant + "\n" + (stage ? "export VELTARO_UDEV_ROOT=\"$1/stage\"\n" : "") +
            "status=0; \"$2\" --install-udev-rule || status=$?\n"
            "cp /etc/udev/rules.d/70-veltaro-upgrade.rules \"$1/seen\" 2>/dev/null || true\n"
            "(cd /etc && find . -printf '%p %y %m %U\\n' | sort) >\"$1/etc-tree\"\n"
            "exit $status\n";
        const std::optional<Run> result = runAsRoot(script);
        if (!result)
            QSKIP("needs root and a mount namespace with overlays for a private /etc and udevadm");
        QCOMPARE(QString::fromLocal8Bit(result->err), err);
        QCOMPARE(QString::fromLocal8Bit(result->out), out);
        QCOMPARE(result->code, code);
        QCOMPARE(QString::fromLocal8Bit(read(path("udevadm-called"))), calls);
        QVERIFY2(!QFile::exists(path("path-udevadm-called")), "udevadm was taken from PATH");
        QCOMPARE(QString::fromLocal8Bit(read(path("etc-tree"))), etc);
        // On success the installed rule must match the package's rule; on refusal no rule exists,
        // so the file reads as empty.
        QCOMPARE(read(path("seen")), code == 0 ? read(packaged_rule) : QByteArray());
        // What the links pointed at is as it was.
        QCOMPARE(read(path("victim")), QByteArray("root's secret\n"));
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(path("victim")).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QCOMPARE(tree(path("victims")), QStringList());
        // The link in the stage tree still points at the victim, so the ignored root was not
        // written through.
        QCOMPARE(QFileInfo(rule_link).symLinkTarget(), path("victim"));
    }

    void shellQuoted_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        // A plain path stays bare, and anything else is wrapped in single quotes. An embedded '
        // closes the quote, is escaped and reopens it as '\''. Empty text becomes '' so that it
        // stays an argument.
        QTest::newRow("plain path") << "/usr/bin/veltaro-upgrade"
                                    << "/usr/bin/veltaro-upgrade";
        QTest::newRow("space") << "/home/a b/veltaro-upgrade"
                               << "'/home/a b/veltaro-upgrade'";
        QTest::newRow("single quote") << "/tmp/it's/x"
                                      << "'/tmp/it'\\''s/x'";
        QTest::newRow("shell characters") << "/tmp/$HOME;rm"
                                          << "'/tmp/$HOME;rm'";
        QTest::newRow("empty") << ""
                               << "''";
    }
    void shellQuoted() {
        QFETCH(QString, text);
        QFETCH(QString, quoted);
        QCOMPARE(udev_rule::shell_quoted(text), quoted);
        // What a shell makes of it is the text again.
        QProcess sh;
        // /bin/sh itself checks the quoting: printf %s with the quoted word must print the
        // original text. For the "empty" row it prints nothing, which matches "".
        sh.start("/bin/sh", {"-c", "printf %s " + quoted});
        QVERIFY(sh.waitForFinished(10000));
        QCOMPARE(QString::fromLocal8Bit(sh.readAllStandardOutput()), text);
    }

    void installCommandNamesThisExecutable() {
        QCOMPARE(udev_rule::install_command(),
                 QCoreApplication::applicationFilePath() + " --install-udev-rule");
        // An absolute path keeps the command valid from any working directory.
        QVERIFY(QFileInfo(QCoreApplication::applicationFilePath()).isAbsolute());
    }

    void pkexecOnPath_data() {
        QTest::addColumn<QByteArray>("script"); // null: no pkexec at all
        QTest::addColumn<bool>("executable");
        QTest::addColumn<bool>("available");
        QTest::newRow("on PATH") << QByteArray("#!/bin/sh\n") << true << true;
        // The "not executable" row has no x bit, so the lookup must reject the file. The "absent"
        // row writes no file at all.
        QTest::newRow("not executable") << QByteArray("#!/bin/sh\n") << false << false;
        QTest::newRow("absent") << QByteArray() << false << false;
    }
    void pkexecOnPath() {
        QFETCH(QByteArray, script);
        QFETCH(bool, executable);
        QFETCH(bool, available);
        const QString dir = path("path");
        QVERIFY(QDir().mkpath(dir));
        if (!script.isNull()) {
            QVERIFY(write(dir + "/pkexec", script));
            if (executable)
                QVERIFY(QFile::setPermissions(dir + "/pkexec", QFile::ReadOwner | QFile::ExeOwner));
        }
        const QByteArray saved = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(dir));
        const bool found = !udev_rule::pkexec_program().isEmpty();
        QObject owner;
        bool called = false;
        const bool started =
            udev_rule::install_with_pkexec(&owner, [&](const udev_rule::Outcome&) { called = true; });
        // Restored before any comparison, because a failed QCOMPARE returns from the function and
        // would leave PATH pointing at the temporary directory.
        qputenv("PATH", saved);
        QCOMPARE(found, available);
        QCOMPARE(started, available);
        QTRY_COMPARE(called, available);
    }

    // pkexec's exit status and words, as the window gets them; pkexec is the program's own child (its
    // parent alive, so that it serves it) and never waits for a password on a terminal.
    void pkexecOutcome_data() {
        QTest::addColumn<QByteArray>("body"); // of the stand-in pkexec
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("words");
        QTest::addColumn<QString>("logged");
        // As the rows expect: a failure keeps the first line of stderr with its surrounding spaces
        // removed, a failure with no words becomes "pkexec: <code>", and success logs stdout in
        // quotes.
        QTest::newRow("installed")
            << QByteArray("echo 'Wrote the udev rule /etc/udev/rules.d/x.rules'; exit 0")
            << int(udev_rule::Outcome::installed) << ""
            << "The USB rule is installed: \"Wrote the udev rule /etc/udev/rules.d/x.rules\"";
        QTest::newRow("dialog dismissed")
            << QByteArray("exit 126") << int(udev_rule::Outcome::dismissed) << ""
            << "Installing the USB rule was dismissed";
        QTest::newRow("not authorized")
            << QByteArray(
                   "printf 'Error executing command as another user: Not authorized\\n\\nThis incident "
                   "has been reported.\\n' >&2; exit 127")
            << int(udev_rule::Outcome::failed) << "Error executing command as another user: Not authorized"
            << "Installing the USB rule failed: exit code 127";
        QTest::newRow("installer refused")
            << QByteArray(
                   "echo '  Refusing to write into /etc/udev/rules.d: it is a symbolic link' >&2; exit 1")
            << int(udev_rule::Outcome::failed)
            << "Refusing to write into /etc/udev/rules.d: it is a symbolic link"
            << "Installing the USB rule failed: exit code 1";
        QTest::newRow("silent failure")
            << QByteArray("exit 127") << int(udev_rule::Outcome::failed) << "pkexec: 127"
            << "Installing the USB rule failed: exit code 127";
        QTest::newRow("killed") << QByteArray("kill -KILL $$") << int(udev_rule::Outcome::failed)
                                << "Process crashed"
                                << "Installing the USB rule failed";
    }
    void pkexecOutcome() {
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        QFETCH(QString, words);
        QFETCH(QString, logged);
        const QString stand_in = path("path/pkexec");
        QVERIFY(writeScript(stand_in, "#!/bin/sh\necho $PPID >\"$0.parent\"\necho \"$@\" >\"$0.args\"\n"
                                      "read line && echo \"$line\" >\"$0.stdin\"\n" +
                                          body + "\n"));
        const QByteArray saved = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(path("path")) + ":" + saved);
        LogCapture log;
        QObject owner;
        std::optional<udev_rule::Outcome> outcome;
        // Counts the callback's invocations; each run must give exactly one outcome.
        int calls = 0;
        const bool started = udev_rule::install_with_pkexec(&owner, [&](const udev_rule::Outcome& o) {
            outcome = o;
            ++calls;
        });
        qputenv("PATH", saved);
        QVERIFY(started);
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 10000);
        QCOMPARE(int(outcome->kind), kind);
        QCOMPARE(outcome->words, words);
        QVERIFY2(log.contains(logged), qPrintable(log.lines().join('\n')));
        QCOMPARE(read(stand_in + ".parent").trimmed(),
                 QByteArray::number(QCoreApplication::applicationPid()));
        QCOMPARE(QString::fromLocal8Bit(read(stand_in + ".args")).trimmed(),
                 "--disable-internal-agent " + QCoreApplication::applicationFilePath() +
                     " --install-udev-rule");
        QVERIFY(!QFile::exists(stand_in + ".stdin")); // nothing to read: no terminal, no password
        QCOMPARE(calls, 1);
    }
};

// The test process itself needs no display; only a QCoreApplication is created.
QTEST_GUILESS_MAIN(TestUdevRule)
#include "tst_udev_rule.moc"
