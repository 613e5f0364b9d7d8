#include "system/udev_rule.h"

#include "files/Files.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace udev_rule {

namespace {

const char option[] = "--install-udev-rule";

void say(std::FILE* stream, const QString& text) {
    std::fputs(qPrintable(text + QLatin1Char('\n')), stream);
    std::fflush(stream);
}

QString os_error(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// udevadm runs as root: it is taken only from directories that root alone may change, never from the
// caller's PATH (plain su keeps the user's PATH, and with it ~/.local/bin).
QString find_udevadm() {
    return QStandardPaths::findExecutable(QStringLiteral("udevadm"),
                                          {QStringLiteral("/usr/bin"), QStringLiteral("/bin"),
                                           QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

bool run_udevadm(const QString& udevadm, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    process.setProcessEnvironment(env);
    process.start(udevadm, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The package puts the rule into udev's own directory (/usr/lib is where /lib is not merged into it).
// A copy in /etc/udev/rules.d would override it for good, later versions of the package included.
QString packaged_rule(const QString& root) {
    for (const QString& dir :
         {QStringLiteral("/lib/udev/rules.d/"), QStringLiteral("/usr/lib/udev/rules.d/")}) {
        const QString path = QDir::cleanPath(root + dir + Files::udev_rule_fileName);
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

class Fd {
public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Opens the directory `name` below `parent`, making it when missing, never through a symbolic link.
// As root it must also belong to root and be writable by root alone: otherwise another user could
// put a link in our way between two steps. `shown` is its path in messages.
bool open_directory(int parent, const char* name, const QString& shown, bool as_root, Fd* dir, QString* why) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, flags);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parent, name, 0755) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            *why = QStringLiteral("Cannot create the directory ") + shown + QStringLiteral(": ") +
                   os_error(errno);
            return false;
        }
        fd = ::openat(parent, name, flags);
    }
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            *why =
                QStringLiteral("Refusing to write into ") + shown + QStringLiteral(": it is a symbolic link");
        else if (error == ENOTDIR)
            *why = QStringLiteral("Cannot create the directory ") + shown +
                   QStringLiteral(": a file of that name is in the way");
        else
            *why =
                QStringLiteral("Cannot open the directory ") + shown + QStringLiteral(": ") + os_error(error);
        return false;
    }
    dir->reset(fd);
    if (made)
        ::fchmod(fd, 0755); // whatever the umask: udev and the user read the rule
    struct stat st {};
    if (as_root && (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        *why = QStringLiteral("Refusing to write into ") + shown +
               QStringLiteral(": it belongs to a user other than root or others may write to it");
        return false;
    }
    return true;
}

bool write_all(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Written beside under a name udev does not read and renamed into place, so that udev never reads half
// a rule and a link planted at the rule's name is replaced, never followed.
bool write_rule(int dir, const QByteArray& rule, const QString& shown, QString* why) {
    const QByteArray name = QFile::encodeName(Files::udev_rule_fileName);
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = '.' + name + '.' + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd = ::openat(dir, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *why = QStringLiteral("Cannot write ") + shown + QStringLiteral(": ") + os_error(errno);
        return false;
    }
    bool written = write_all(fd, rule) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::renameat(dir, temporary.constData(), dir, name.constData()) == 0) {
        ::fsync(dir);
        return true;
    }
    if (written)
        error = errno;
    ::unlinkat(dir, temporary.constData(), 0);
    *why = QStringLiteral("Cannot write ") + shown + QStringLiteral(": ") + os_error(error);
    return false;
}

// <root>/etc/udev/rules.d/<its file name>, every directory on the way opened without following links.
bool install_rule(const QString& root, bool as_root, const QByteArray& rule, QString* written, QString* why) {
    if (!as_root && !QDir().mkpath(root)) {
        *why = QStringLiteral("Cannot create the directory ") + root;
        return false;
    }
    Fd dir;
    dir.reset(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        *why = QStringLiteral("Cannot open the directory ") + root + QStringLiteral(": ") + os_error(errno);
        return false;
    }
    QString shown = QDir::cleanPath(root);
    for (const char* name : {"etc", "udev", "rules.d"}) {
        shown = QDir::cleanPath(shown + QLatin1Char('/') + QLatin1String(name));
        Fd next;
        if (!open_directory(dir.get(), name, shown, as_root, &next, why))
            return false;
        dir.reset(next.release());
    }
    *written = shown + QLatin1Char('/') + Files::udev_rule_fileName;
    return write_rule(dir.get(), rule, *written, why);
}

QString first_line(const QByteArray& text) {
    for (const QString& line : QString::fromLocal8Bit(text).split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            return trimmed.left(300);
    }
    return QString();
}

} // namespace

int install() {
    const bool as_root = ::geteuid() == 0;
    QString other_root = qEnvironmentVariable("VELTARO_UDEV_ROOT");
    if (as_root && !other_root.isEmpty()) {
        // Kept by sudo -E or su, it could name a tree another user prepared.
        say(stderr, QStringLiteral("VELTARO_UDEV_ROOT is ignored when run as root: the rule is installed "
                                   "into the running system."));
        other_root.clear();
    }
    const bool real_root = other_root.isEmpty();
    if (real_root && !as_root) {
        say(stderr, QStringLiteral("Installing the udev rule needs root privileges. Run:\n    sudo ") +
                        install_command());
        return 1;
    }
    const QString root = real_root ? QStringLiteral("/") : other_root;

    const QString packaged = packaged_rule(root);
    if (!packaged.isEmpty()) {
        say(stdout, QStringLiteral("The package's udev rule is installed: ") + packaged +
                        QStringLiteral(". Nothing was written."));
    } else {
        QFile source(QStringLiteral(":resources/") + Files::udev_rule_fileName);
        if (!source.open(QIODevice::ReadOnly)) {
            say(stderr,
                QStringLiteral("The udev rule is missing from this program: ") + source.errorString());
            return 1;
        }
        QString written, why;
        if (!install_rule(root, as_root, source.readAll(), &written, &why)) {
            say(stderr, why);
            return 1;
        }
        say(stdout, QStringLiteral("Wrote the udev rule ") + written);
    }

    if (!real_root)
        return 0; // another root is not the running system's: its udev is none of our business

    // Reloading alone changes nothing for a unit that is already connected: trigger it as if re-plugged.
    const QString udevadm = find_udevadm();
    const bool applied =
        !udevadm.isEmpty() &&
        run_udevadm(udevadm, {QStringLiteral("control"), QStringLiteral("--reload-rules")}) &&
        run_udevadm(udevadm,
                    {QStringLiteral("trigger"), QStringLiteral("--action=add"),
                     QStringLiteral("--subsystem-match=usb"), QStringLiteral("--attr-match=idVendor=0483"),
                     QStringLiteral("--attr-match=idProduct=df11")});
    if (applied)
        say(stdout, QStringLiteral("Reloaded the udev rules: a connected unit can be used now."));
    else
        say(stderr,
            QStringLiteral("Could not reload the udev rules (udevadm): disconnect the unit's USB cable "
                           "and connect it again so that the rule applies."));
    return 0;
}

QString shell_quoted(const QString& text) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString install_command() {
    return shell_quoted(QCoreApplication::applicationFilePath()) + QLatin1Char(' ') + QLatin1String(option);
}

QStringList install_arguments() {
    return {QCoreApplication::applicationFilePath(), QLatin1String(option)};
}

QString pkexec_program() {
    return QStandardPaths::findExecutable(QStringLiteral("pkexec"));
}

bool install_with_pkexec(QObject* owner, std::function<void(const Outcome&)> done) {
    const QString pkexec = pkexec_program();
    if (pkexec.isEmpty())
        return false;
    // Without an agent of the desktop, pkexec would ask for the password on a terminal that the
    // window's user may never look at; it says so and ends instead.
    const QStringList arguments =
        QStringList{QStringLiteral("--disable-internal-agent")} + install_arguments();
    auto* process = new QProcess(owner);
    process->setStandardInputFile(QProcess::nullDevice());
    qInfo() << "Installing the USB rule:" << pkexec << arguments;

    QObject::connect(process, &QProcess::errorOccurred, owner, [process, done](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return; // finished() follows
        qWarning() << "Could not start" << process->program() << process->errorString();
        done({Outcome::failed, process->errorString()});
        process->deleteLater();
    });
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), owner,
                     [process, done](int code, QProcess::ExitStatus status) {
                         const QByteArray out = process->readAllStandardOutput();
                         const QByteArray err = process->readAllStandardError();
                         Outcome outcome;
                         if (status == QProcess::NormalExit && code == 0) {
                             outcome.kind = Outcome::installed;
                             qInfo() << "The USB rule is installed:" << QString::fromLocal8Bit(out).trimmed();
                         } else if (status == QProcess::NormalExit && code == 126) {
                             // pkexec's code for an authentication dialog that the user closed.
                             outcome.kind = Outcome::dismissed;
                             qInfo() << "Installing the USB rule was dismissed in the authentication dialog";
                         } else {
                             outcome.words =
                                 status == QProcess::CrashExit ? process->errorString() : first_line(err);
                             if (outcome.words.isEmpty())
                                 outcome.words = QFileInfo(process->program()).fileName() +
                                                 QStringLiteral(": ") + QString::number(code);
                             qWarning() << "Installing the USB rule failed: exit code" << code
                                        << QString::fromLocal8Bit(err).trimmed();
                         }
                         if (!err.isEmpty() && outcome.kind != Outcome::failed)
                             qInfo() << "pkexec said:" << QString::fromLocal8Bit(err).trimmed();
                         done(outcome);
                         process->deleteLater();
                     });
    // A password dialog left open must not install anything once the window is gone.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, process, [process] {
        if (process->state() == QProcess::NotRunning)
            return;
        qInfo() << "The program ends: the USB rule's installation is abandoned";
        process->disconnect();
        process->kill();
        process->waitForFinished(3000);
    });
    process->start(pkexec, arguments);
    return true;
}

} // namespace udev_rule
