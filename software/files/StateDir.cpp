/*
 * Finds the per-user state directory from the environment, makes it owner-only where it is
 * missing, and writes files in it whole through a temporary file that takes the target's place
 * only on commit.
 */
#include "files/StateDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace Files {

QString state_directory() {
    // A relative XDG_STATE_HOME is invalid and must be ignored (XDG base directories).
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    // An empty or relative value falls through to HOME; a trailing slash, as in "/var/x/", is
    // removed by cleanPath before the program's subdirectory is added.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg) + QStringLiteral("/veltaro-upgrade");
    const QString home = QDir::homePath();
    if (home.isEmpty())
        return QString();
    return QDir::cleanPath(home) + QStringLiteral("/.local/state/veltaro-upgrade");
}

bool ensure_state_directory(const QString& directory, QString* error) {
    if (directory.isEmpty()) {
        if (error)
            *error = QStringLiteral("no state directory (neither XDG_STATE_HOME nor HOME is set)");
        return false;
    }
    const QFileInfo info(directory);
    // An existing directory is accepted as it is; its mode is not changed.
    if (info.isDir())
        return true;
    if (info.exists()) {
        if (error)
            *error = QStringLiteral("\"%1\" exists and is not a directory").arg(directory);
        return false;
    }
    // mkpath also makes missing parents; only the final directory is then restricted to its owner,
    // and a failure to set that mode is not reported.
    if (!QDir().mkpath(directory)) {
        if (error)
            *error = QStringLiteral("cannot make \"%1\"").arg(directory);
        return false;
    }
    // What the user upgraded is theirs alone.
    QFile::setPermissions(directory,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

bool write_file_atomically(const QString& path, const QByteArray& content, QString* error) {
    if (!ensure_state_directory(QFileInfo(path).absolutePath(), error))
        return false;
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and only commit() puts it in place; after a short write
    // or a failed commit the old file stays as it was, and cancelWriting discards the partial
    // copy.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}

} // namespace Files
