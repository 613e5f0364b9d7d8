#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <utility>
#include <vector>

// The private working directory: the unpacked tool, its USB library and the firmware images, and the
// files that dfu-util writes when it reads a unit.
namespace Files {

enum ID : int {
    dfu_util_executable = 0,
    libusb_library = 1,
    desired_FW_dfu = 2,
    desired_FW_bin = 3,
    uploaded_FW_bin = 4,
    uploaded_FW_info_bin = 5,
    uploaded_OTP_bin = 6,
};

extern const std::map<ID, QString> basename;

extern const QString desired_FW_fileName_dfu;
extern const QString desired_FW_fileName_bin;
extern const QString uploaded_FW_fileName_bin;
extern const QString uploaded_FW_info_fileName_bin;
extern const QString uploaded_OTP_fileName_bin;
extern const QString dfu_util_executable_fileName;
// The udev rule the program carries, under the name it has in every rules directory.
extern const QString udev_rule_fileName;

// The lock file inside the working directory that marks it as the running program's.
extern const QString owner_lock_fileName;

// The system's temporary directory: $TMPDIR when set, else /tmp. QDir::tempPath() gives an empty path
// for a TMPDIR that does not exist, and the working directory would then be made in "/".
QString temp_location();

// Where the working directory goes when the temporary directory will not do (another user could replace
// it there, or the tool cannot run there): "veltaro-upgrade" in $XDG_CACHE_HOME (default ~/.cache).
QString cache_location();

// True when someone other than this user (or root) could rename or replace what is made in `dir`: it is
// writable by others without the sticky bit, or it belongs to another user. A path that is no directory
// gives false: nothing can be made there anyway.
bool others_may_replace(const QString& dir);

// True when `dir` lies on a file system mounted "noexec", where no program can be started.
bool mounted_noexec(const QString& dir);

// "upgrade_XXXXXX" in a location; removed with its contents at exit. Made at once, except where
// others_may_replace() the location: it is then not valid until made elsewhere with make_in().
class WorkingDirectory {
public:
    explicit WorkingDirectory(const QString& location);

    bool isValid() const { return dir_ && dir_->isValid(); }
    QString path() const { return isValid() ? dir_->path() : QString(); }
    QString filePath(const QString& name) const { return isValid() ? dir_->filePath(name) : QString(); }
    QString errorString() const { return dir_ ? dir_->errorString() : refusal_; }
    // The directory it lies in, or was to be made in.
    QString location() const { return location_; }

    // Removes this one with its contents (if it was made) and makes a new one in `location`.
    bool make_in(const QString& location);
    bool remove();

private:
    QString location_;
    QString refusal_;
    std::unique_ptr<QTemporaryDir> dir_;
};

// The working directory, first in temp_location().
extern WorkingDirectory external_dir;

// Marks the working directory as this program's for as long as it runs (a lock file inside it), so that
// a later start tells it from one left behind by a program that was killed. False when the directory
// was not made or cannot be written in; `error` (if given) then says why.
bool claim_working_directory(QString* error = nullptr);

// Removes the working directory and what was unpacked into it now, for a start that gives up.
void remove_working_directory();

// Gives up the working directory and makes a new one in `location` (created, private to this user, when
// it does not exist), first removing what ended programs left there. The caller claims it. False, with
// `error` saying why, when it cannot be made.
bool move_working_directory(const QString& location, QString* error = nullptr);

// Removes the working directories in `location` (default temp_location()) that this user's programs left
// behind when they were killed: those whose owner lock names a process that is gone, and those without a
// readable owner lock that hold only the program's own files and were last changed more than ten minutes ago
// (a program that has just started has not claimed its directory yet). Never this program's own directory,
// another user's, or a symbolic link. Logs one line per removed directory and returns how many it removed.
int remove_stale_working_directories(const QString& location = temp_location());

// Copies the resource ":resources/<base name>" of each ID into the working directory. Never overwrites.
// False when the directory does not exist, or when require_all is set and a copy failed; `error` (if
// given) then names the first file that failed and why.
bool extract_resources(std::vector<ID> ids, bool require_all, QString* error = nullptr);

// The SHA-256 that the build recorded for a carried file (dfu-util, its USB library, both images), in
// lower-case hex; empty for a file that is not carried.
QByteArray built_digest(ID id);

// What a check of one carried file found.
struct Proof {
    bool intact = false;
    QString path;
    QByteArray expected; // the build's digest
    QByteArray found;    // the file's digest now; empty when it cannot be read
    QByteArray contents; // the bytes whose digest was taken
};

// Checks the file at `path` against the digest the build recorded for `id`. A file that differs, or
// cannot be read, is logged with its path and both digests. The bytes are read once, so a caller that
// goes on to use `contents` uses exactly what was proven.
Proof prove_carried_file(ID id, const QString& path);

// The same without the log line, for a check made on another thread; log_damage says it where the log's
// order wants it.
Proof check_carried_file(ID id, const QString& path);
void log_damage(const Proof& proof);

// The files an upgrade's next tool run uses, with the ID of each: the unpacked tool and its library where
// they are what runs.
using ToolFiles = std::vector<std::pair<ID, QString>>;

// Taken right before every download and read-back, by the single-unit worker and the bench alike: the
// image at `image` (the carried "firmware.bin") and the tool's files as they were built. Returns the
// image's bytes, which a read-back is then compared with; empty when a file is not as built, and
// `damaged` then names the first such file (its base name).
QByteArray prove_upgrade_files(const QString& image, const ToolFiles& tool_files, QString* damaged);

} // namespace Files
