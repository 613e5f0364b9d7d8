#pragma once

#include <QDateTime>
#include <QString>

#include <memory>

// One unit's outcome on the bench.
struct JournalEntry {
    QDateTime time;
    QString station;
    QString port_path;
    QString serial;
    QString product;
    QString from;
    QString to;
    QString result;
    QString cause;
    qint64 duration_ms = -1;
    QString program_version;
    QString firmware_digest;
};

// Where the bench's outcomes are kept. Stand-in: the outcomes go to the log only.
class Journal {
public:
    static std::unique_ptr<Journal> open(const QString& target, QString* error);
    bool append(const JournalEntry& entry);
};
