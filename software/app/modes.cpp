#include "app/modes.h"

#include "app/Options.h"
#include "dfu/ToolCheck.h"
#include "files/Files.h"
#include "files/SessionLog.h"
#include "files/StateDir.h"
#include "files/support_misc.h"
#include "station/Journal.h"
#include "support/SupportReport.h"
#include "system/udev_rule.h"
#include "workflow/UpgradeRecords.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cstdio>

namespace modes {

namespace {

int install_udev_rule(const QCoreApplication& app) {
    // The start-up's debug lines mean nothing to someone installing the rule.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    if (!parse_options(app).install_udev_rule)
        return 1; // not reached: requested() and the parser agree on the option
    return udev_rule::install();
}

void keep_only(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    SessionLog::add(type, msg);
}

// Unpacks and checks the tool, writes the report, says where.
int write_report(const QCoreApplication& app) {
    // Someone reads the terminal: it gets one line; the log goes into the report.
    qInstallMessageHandler(keep_only);
    const Options options = parse_options(app);
    const QString path = QFileInfo(options.report_file).absoluteFilePath();
    UpgradeRecords::set_directory(Files::state_directory());

    // The tool is checked the way a start checks it, in a working directory of this run's own.
    QString problem;
    if (Files::claim_working_directory(&problem) &&
        Files::extract_resources({Files::desired_FW_bin, Files::dfu_util_executable, Files::libusb_library},
                                 true, &problem)) {
        support_misc::mark_file_executable(DFU::dfu_util::full_path());
        DFU::dfu_util::execution_test(DFU::ToolRunner(Files::external_dir.path()));
    } else {
        qWarning() << "The tool could not be unpacked:" << problem;
    }

    support_report::Facts facts;
    facts.from_command_line = true;
    facts.simulator = options.simulator;
    facts.language_option = options.language;
    QString error;
    const bool written = support_report::write(path, facts, &error);
    Files::remove_working_directory();
    if (!written) {
        std::fprintf(stderr, "Cannot write the report to %s: %s\n", qPrintable(path), qPrintable(error));
        return 1;
    }
    std::fprintf(stdout, "Report written to %s\n", qPrintable(path));
    return 0;
}

// Writes the journal (the one "--journal" names, else the default; with a server, the local journal of
// this bench) into the file and says so.
int export_journal(const QCoreApplication& app) {
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const Options options = parse_options(app);
    // Every row of this bench is in its local journal, sent or not: the export reaches no server, and
    // only reads (a bench may be writing the journal meanwhile).
    QString error;
    const std::unique_ptr<Journal> journal =
        Journal::open(options.journal, &error, JournalOptions{options.simulator, true});
    if (!journal || !journal->export_csv(options.journal_export, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("Wrote the journal %s into %s\n", qPrintable(journal->local_path()),
                qPrintable(options.journal_export));
    return 0;
}

} // namespace

Mode requested(int argc, char** argv) {
    if (command_line_has(argc, argv, "--install-udev-rule"))
        return Mode::install_udev_rule;
    if (command_line_has(argc, argv, "--report"))
        return Mode::report;
    if (command_line_has(argc, argv, "--journal-export"))
        return Mode::journal_export;
    return Mode::window;
}

int run(Mode mode, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    switch (mode) {
    case Mode::install_udev_rule:
        return install_udev_rule(app);
    case Mode::report:
        return write_report(app);
    case Mode::journal_export:
        return export_journal(app);
    case Mode::window:
        break;
    }
    return 1;
}

} // namespace modes
