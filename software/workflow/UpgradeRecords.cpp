/*
 * Keeps the upgrade records as one JSON file per serial, plus a history text file, in one
 * directory behind one mutex. Each public function takes the lock and then works only through the
 * helpers below, which never take it themselves. A record is created by begin in state writing.
 * failed marks it and adds a history line, finished removes it and adds a success line, and
 * note_interrupted adds its one interruption line, which the noted flag keeps from being written
 * twice. With no directory set, every function does nothing or returns nothing.
 */
#include "workflow/UpgradeRecords.h"

#include "files/StateDir.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

namespace UpgradeRecords {

// The most history lines append_history_locked keeps; the oldest are dropped first.
int history_limit = 1000;

namespace {

// Guards dir and all file access; the helpers ending in _locked expect it to be held.
QMutex mutex;
QString dir;

const QString record_prefix = QStringLiteral("upgrade-");
const QString record_suffix = QStringLiteral(".json");

// Serials come from the tool's listing: letters and digits, as many as a USB string holds (126). Anything
// else never names a file.
bool usable_serial(const QString& serial) {
    // Example: "AB12cd" matches, but an empty serial, one of 127 characters, or one with a dash,
    // space or slash does not, so no serial can bring a path separator into record_path.
    static const QRegularExpression form(QStringLiteral("^[0-9A-Za-z]{1,126}$"));
    return form.match(serial).hasMatch();
}

// A serial the listing gives but the record store cannot keep is said, not passed over.
bool usable_serial_or_said(const QString& serial) {
    if (usable_serial(serial))
        return true;
    qWarning() << "No upgrade record can be kept for the serial" << serial
               << ": it is not one a unit gives; going on without it";
    return false;
}

// A long serial is named by its digest: the file name stays short on every file system.
QString record_path(const QString& serial) {
    // A serial of up to 64 characters names the file itself, so "AB12" gives
    // dir/upgrade-AB12.json. A longer one gives upgrade-sha256- followed by 64 hex digits. Latin-1
    // is exact here because usable serials are ASCII.
    const QString name =
        serial.size() <= 64
            ? serial
            : QStringLiteral("sha256-") +
                  QString::fromLatin1(
                      QCryptographicHash::hash(serial.toLatin1(), QCryptographicHash::Sha256).toHex());
    return dir + QLatin1Char('/') + record_prefix + name + record_suffix;
}

QByteArray encode(const Record& r) {
    QJsonObject o;
    o[QStringLiteral("serial")] = r.serial;
    o[QStringLiteral("product")] = r.product;
    o[QStringLiteral("from")] = r.from;
    o[QStringLiteral("to")] = r.to;
    // Stored as UTC in ISO form, which decode reads back with Qt::ISODate.
    o[QStringLiteral("started")] = r.started.toUTC().toString(Qt::ISODate);
    o[QStringLiteral("state")] = r.state;
    o[QStringLiteral("cause")] = r.cause;
    o[QStringLiteral("noted")] = r.noted;
    return QJsonDocument(o).toJson();
}

std::optional<Record> decode(const QByteArray& bytes, const QString& path) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Every field is read before the check; a missing key becomes an empty string, false or an
    // invalid time. Only the parse, the serial and the state decide whether the record is kept.
    const QJsonObject o = document.object();
    Record r;
    r.serial = o.value(QStringLiteral("serial")).toString();
    r.product = o.value(QStringLiteral("product")).toString();
    r.from = o.value(QStringLiteral("from")).toString();
    r.to = o.value(QStringLiteral("to")).toString();
    r.started = QDateTime::fromString(o.value(QStringLiteral("started")).toString(), Qt::ISODate);
    r.state = o.value(QStringLiteral("state")).toString();
    r.cause = o.value(QStringLiteral("cause")).toString();
    r.noted = o.value(QStringLiteral("noted")).toBool();
    // The file is refused if it did not parse, is not an object, has a serial usable_serial
    // rejects, or has no state. This warning is the only trace.
    if (error.error != QJsonParseError::NoError || !document.isObject() || !usable_serial(r.serial) ||
        r.state.isEmpty()) {
        qWarning() << "Upgrade record" << path << "is damaged; ignored";
        return std::nullopt;
    }
    return r;
}

std::optional<Record> read_locked(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    // A missing file is the normal case of no record and is not logged; an unreadable one is.
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Upgrade record" << path << "cannot be read:" << file.errorString() << "; ignored";
        return std::nullopt;
    }
    // At most 64 KiB are read: a longer file is cut, fails to parse and counts as damaged.
    return decode(file.read(64 * 1024), path);
}

bool write_locked(const Record& record) {
    QString error;
    // Failure is logged and reported to the caller as false; nothing is thrown.
    if (Files::write_file_atomically(record_path(record.serial), encode(record), &error))
        return true;
    qWarning() << "The upgrade record of" << record.serial
               << "cannot be written; going on without it:" << error;
    return false;
}

// One field of a history line: on one line, without the separator.
QString field(QString text) {
    // Example: "\tv1|beta\n" becomes " v1/beta " and then "v1/beta". An empty field is written as
    // "-", so every line keeps its seven columns.
    text.replace(QRegularExpression(QStringLiteral("[\\r\\n\\t]+")), QStringLiteral(" "));
    text.replace(QLatin1Char('|'), QLatin1Char('/'));
    text = text.trimmed();
    return text.isEmpty() ? QStringLiteral("-") : text;
}

QStringList read_history_locked() {
    QFile file(dir + QStringLiteral("/history.txt"));
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "The upgrade history cannot be read:" << file.errorString();
        return {};
    }
    // Empty parts are skipped, so the trailing newline that append_history_locked writes yields no
    // empty line.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void append_history_locked(const Record& r, const QString& result, const QString& cause,
                           const QDateTime& ended, bool timed = true) {
    // Checked here because append_history calls this without a directory check of its own.
    if (dir.isEmpty())
        return;
    QString duration = QStringLiteral("-");
    // A timed line gets whole seconds: a start at 10:00:00 and an end at 10:01:30 give "90 s". An
    // untimed line, a missing time, or an end before the start gives "-".
    if (timed && r.started.isValid() && ended.isValid() && ended >= r.started)
        duration = QStringLiteral("%1 s").arg(r.started.secsTo(ended));
    // An unknown earlier revision is shown as "unknown", so the fourth column reads, for example,
    // "unknown → 2.1".
    const QString line = QStringList{field(ended.toUTC().toString(Qt::ISODate)),
                                     field(r.serial),
                                     field(r.product),
                                     field(r.from.isEmpty() ? QStringLiteral("unknown") : r.from) +
                                         QStringLiteral(" → ") + field(r.to),
                                     field(result),
                                     field(cause),
                                     duration}
                             .join(QStringLiteral(" | "));
    // The whole file is read, extended and rewritten. With the limit at 1000 and 1000 lines
    // already kept, the new line makes 1001 and the oldest is dropped.
    QStringList lines = read_history_locked();
    lines.append(line);
    while (lines.size() > history_limit)
        lines.removeFirst();
    QString error;
    if (!Files::write_file_atomically(dir + QStringLiteral("/history.txt"),
                                      (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), &error))
        qWarning() << "The upgrade history cannot be written; going on without it:" << error;
}

} // namespace

void set_directory(const QString& directory) {
    QMutexLocker lock(&mutex);
    dir = directory;
}

QString directory() {
    QMutexLocker lock(&mutex);
    return dir;
}

QString history_path() {
    QMutexLocker lock(&mutex);
    // Empty when no directory is set, never a path relative to the working directory.
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/history.txt");
}

bool begin(const Record& record) {
    QMutexLocker lock(&mutex);
    // begin is the one place that logs an unusable serial; the later functions reject it silently.
    if (dir.isEmpty() || !usable_serial_or_said(record.serial))
        return false;
    Record r = record;
    // A start time the caller gives is kept; only a missing one becomes now, in UTC.
    if (!r.started.isValid())
        r.started = QDateTime::currentDateTimeUtc();
    // The state is forced to writing whatever the caller passed, so a begun record never starts as
    // failed.
    r.state = QStringLiteral("writing");
    if (!write_locked(r))
        return false;
    qInfo() << "Upgrade record written for" << r.serial << ":" << r.from << "->" << r.to;
    return true;
}

void failed(const QString& serial, const QString& cause) {
    QMutexLocker lock(&mutex);
    if (dir.isEmpty() || !usable_serial(serial))
        return;
    // A unit without a readable record gets no history line either.
    std::optional<Record> r = read_locked(record_path(serial));
    if (!r)
        return;
    r->state = QStringLiteral("failed");
    r->cause = cause;
    // Marked noted, so note_interrupted will not add an interruption line for a failure that is
    // already in the history.
    r->noted = true;
    write_locked(*r);
    append_history_locked(*r, QStringLiteral("failed"), cause, QDateTime::currentDateTimeUtc());
}

void finished(const QString& serial) {
    QMutexLocker lock(&mutex);
    if (dir.isEmpty() || !usable_serial(serial))
        return;
    const QString path = record_path(serial);
    // Read before the removal so that its success line can still be written. A damaged file is
    // removed all the same, but then no line is added.
    const std::optional<Record> r = read_locked(path);
    if (!QFile::exists(path))
        return;
    if (!QFile::remove(path))
        qWarning() << "The upgrade record" << path << "cannot be removed";
    else
        qInfo() << "Upgrade record of" << serial << "removed: the upgrade has finished";
    if (r)
        append_history_locked(*r, QStringLiteral("succeeded"), QString(), QDateTime::currentDateTimeUtc());
}

// Records marked failed are returned as well as ones still writing: any readable record counts as
// unfinished.
std::optional<Record> unfinished(const QString& serial) {
    QMutexLocker lock(&mutex);
    if (dir.isEmpty() || !usable_serial(serial))
        return std::nullopt;
    return read_locked(record_path(serial));
}

void note_interrupted(const QString& serial) {
    QMutexLocker lock(&mutex);
    if (dir.isEmpty() || !usable_serial(serial))
        return;
    std::optional<Record> r = read_locked(record_path(serial));
    // The flag makes this happen once per record: the first call writes it back with the line, and
    // later calls return here.
    if (!r || r->noted)
        return;
    r->noted = true;
    write_locked(*r);
    // When it ended is not known, only when it was found.
    append_history_locked(*r, QStringLiteral("interrupted"),
                          QStringLiteral("found unfinished when the unit was read again"),
                          QDateTime::currentDateTimeUtc(), false);
}

std::vector<Record> all_unfinished() {
    QMutexLocker lock(&mutex);
    std::vector<Record> records;
    if (dir.isEmpty())
        return records;
    // Only files matching upgrade-*.json are read, in name order; damaged ones are skipped after
    // decode's warning.
    const QStringList names =
        QDir(dir).entryList({record_prefix + QLatin1Char('*') + record_suffix}, QDir::Files, QDir::Name);
    for (const QString& name : names)
        if (std::optional<Record> r = read_locked(dir + QLatin1Char('/') + name))
            records.push_back(*r);
    return records;
}

QStringList history() {
    QMutexLocker lock(&mutex);
    if (dir.isEmpty())
        return {};
    return read_history_locked();
}

// The public form always times its line; only note_interrupted writes untimed ones.
void append_history(const Record& record, const QString& result, const QString& cause,
                    const QDateTime& ended) {
    QMutexLocker lock(&mutex);
    append_history_locked(record, result, cause, ended);
}

} // namespace UpgradeRecords
