#pragma once

#include <QByteArray>
#include <QString>

// What outlives a run (the upgrade records, their history, the bench's journal) lives in one directory
// of the user's: $XDG_STATE_HOME/veltaro-upgrade, by default ~/.local/state/veltaro-upgrade. Nothing in
// it may stop the program: a file that cannot be read or written is logged by the caller and ignored.
namespace Files {

// The directory's path; not made by this call. Empty only when neither XDG_STATE_HOME (absolute) nor
// HOME gives a place.
QString state_directory();

// Makes the directory (mode 0700) where it is missing. False, with the reason in `error`, when it cannot.
bool ensure_state_directory(const QString& directory, QString* error = nullptr);

// Replaces `path` as a whole: a reader sees the old content or the new one, never a part. Makes the
// directory that holds it. False, with the reason in `error`, when it cannot.
bool write_file_atomically(const QString& path, const QByteArray& content, QString* error = nullptr);

} // namespace Files
