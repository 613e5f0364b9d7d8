#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// What is remembered of upgrades beyond a run: a record per unit while its upgrade is under way (written
// before the tool writes the unit, removed once the read-back matched), so that a unit whose upgrade
// was cut short (the program killed, the power or the cable lost) is recognised when it is read again;
// and a history with one line per finished upgrade. Files in one directory, each written whole. A file
// that cannot be read or written is logged and ignored: an upgrade never stops for it. Any thread.
namespace UpgradeRecords {

struct Record {
    QString serial;
    QString product;
    QString from; // the unit's revision before; empty when it was unknown
    QString to;
    QDateTime started; // UTC
    // "writing" while under way; "failed" once the program saw it fail (the unit may hold a part).
    QString state = QStringLiteral("writing");
    QString cause;
    // Its interruption is in the history already.
    bool noted = false;
};

// Where the files go; empty (the default) keeps nothing. Set once by start-up.
void set_directory(const QString& directory);
QString directory();
QString history_path();

// Before the download: the unit's record. False when it could not be written (logged).
bool begin(const Record& record);
// The download or the read-back failed: the record stays, marked failed, and the history gets its line.
void failed(const QString& serial, const QString& cause);
// The read-back matched: the record goes and the history gets its line. Nothing happens for a unit
// without a record (a unit that was up to date and only checked).
void finished(const QString& serial);

// The record of a unit whose last upgrade did not finish; none when it finished or was never begun,
// and none when the record cannot be read (logged).
std::optional<Record> unfinished(const QString& serial);
// Such a unit was read again: an upgrade that ended unseen (the program was killed) gets its history
// line now, once.
void note_interrupted(const QString& serial);
// All records of unfinished upgrades, readable ones only.
std::vector<Record> all_unfinished();

// One line per finished upgrade, oldest first: time, serial, product, from → to, result, cause, duration.
QStringList history();
void append_history(const Record& record, const QString& result, const QString& cause,
                    const QDateTime& ended);

// The history keeps its latest lines only.
extern int history_limit;

} // namespace UpgradeRecords
