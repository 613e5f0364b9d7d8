#include "journal_export.h"

#include "Journal.h"
#include "command_line.h"
#include "simulator.h"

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
    // Every row of this bench is in its local journal, sent or not: the export reaches no server, and
    // only reads (a bench may be writing the journal meanwhile).
    QString error;
    const std::unique_ptr<Journal> journal =
        Journal::open(journal_target, &error, JournalOptions{simulator::use, true});
    if (!journal || !journal->export_csv(journal_export_file, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("Wrote the journal %s into %s\n", qPrintable(journal->local_path()),
                qPrintable(journal_export_file));
    return 0;
}

} // namespace journal_export
