#pragma once

// Tests run as root hand some work to the user nobody (a server that refuses root, a program that must not
// reach the real /etc). That user has to reach the directory it works in: below TMPDIR only where every
// directory on the way lets others pass, which a private TMPDIR (mode 0700, as pam_tmpdir and service
// sandboxes give) does not; otherwise below /tmp or /var/tmp.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace other_user {

// The user that root's tests hand work to.
constexpr uid_t uid = 65534;
constexpr gid_t gid = 65534;

// True when a user who is neither owner nor in the group may search every directory on the way to `path`
// (the path itself included).
inline bool reachable(const QString& path) {
    QString dir = QFileInfo(path).absoluteFilePath();
    while (true) {
        struct stat st {};
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (dir == QLatin1String("/"))
            return true;
        dir = QFileInfo(dir).path();
    }
}

// Where a temporary directory named `name` is made (a QTemporaryDir template): below TMPDIR, unless the
// test runs as root and nobody could reach it there.
inline QString temporaryTemplate(const QString& name) {
    const QString suffix = QLatin1Char('/') + name + QStringLiteral("-XXXXXX");
    if (::geteuid() != 0)
        return QDir::tempPath() + suffix;
    for (const QString& base : {QDir::tempPath(), QStringLiteral("/tmp"), QStringLiteral("/var/tmp")})
        if (reachable(base))
            return base + suffix;
    return QDir::tempPath() + suffix;
}

} // namespace other_user
