#include "Journal.h"

#include <QDebug>

std::unique_ptr<Journal> Journal::open(const QString&, QString*) {
    return std::make_unique<Journal>();
}

bool Journal::append(const JournalEntry& entry) {
    qInfo() << "Journal:" << entry.port_path << entry.serial << entry.result << entry.cause;
    return true;
}
