/*
 * Runs the journal's CSV export with no window: parse_arguments fills journal_target and
 * journal_export_file, the journal is opened and written, and the outcome is printed. Exit status
 * is 0 on success, and 1 with the error on standard error.
 */
#include "app/journal_export.h"

#include "app/command_line.h"
#include "station/Journal.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

namespace journal_export {

bool requested(int argc, char** argv) {
    return command_line_has(argc, argv, "--journal-export");
}

int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    parse_arguments(&app);
    // Every row of this bench is in its local journal, sent or not: the export needs no server.
    const bool server = journal_target.startsWith(QLatin1String("postgresql://")) ||
                        journal_target.startsWith(QLatin1String("postgres://"));
    QString error;
    // A PostgreSQL target is not opened; the default local journal, which also holds this bench's
    // rows, is read instead.
    const std::unique_ptr<Journal> journal = Journal::open(server ? QString() : journal_target, &error);
    if (!journal || !journal->export_csv(journal_export_file, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("Wrote the journal %s into %s\n", qPrintable(journal->local_path()),
                qPrintable(journal_export_file));
    return 0;
}

} // namespace journal_export
