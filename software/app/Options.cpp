/*
 * Builds one Options value from the command line with QCommandLineParser, then checks the two
 * values the parser cannot judge itself: "--parallel" must be a whole number of at least 1, and a
 * "--journal" target must pass Journal::refusal, which is given the simulator choice already
 * settled. A bad value of either prints the application's name and the reason on stderr and exits
 * with status 1. command_line_has reads the raw argv without Qt, for modes chosen before any
 * QApplication exists.
 */
#include "app/Options.h"

#include "station/Journal.h"
#include "ui/Settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

#include <cstdio>
#include <cstdlib>
#include <cstring>

Options parse_options(const QCoreApplication& app) {
    QCommandLineParser parser;
    const QCommandLineOption use_simulator({"s", "use-simulator"}, "Use simulated device interaction.");
    const QCommandLineOption no_use_simulator({"S", "no-use-simulator"},
                                              "Disable use of simulated device interaction.");
    const QCommandLineOption log_window({"l", "use-log-window"},
                                        "Enable use of log window (open it with Ctrl-l)");
    const QCommandLineOption udev_rule(QStringLiteral("install-udev-rule"),
                                       "Install the udev rule that gives users access to a unit in DFU mode "
                                       "(run as root).");
    // The help text lists whatever Settings::languages() returns, joined with ", ", so it follows
    // the shipped languages without edits here.
    const QCommandLineOption language(QStringLiteral("language"),
                                      "Show the window in this language instead of the system's: " +
                                          Settings::languages().join(QStringLiteral(", ")) + '.',
                                      QStringLiteral("CODE"));
    const QCommandLineOption station(QStringLiteral("station"),
                                     "Open the bench: many units at once, each on its own USB port.");
    const QCommandLineOption parallel(QStringLiteral("parallel"),
                                      "On the bench, upgrade at most N units at once (default: all).",
                                      QStringLiteral("N"));
    const QCommandLineOption report(QStringLiteral("report"),
                                    "Write a report for support (versions, USB access, upgrade history) to "
                                    "FILE and exit, without a window.",
                                    QStringLiteral("FILE"));
    const QCommandLineOption journal(QStringLiteral("journal"),
                                     "Where the bench keeps its journal: an SQLite file, or "
                                     "postgresql://user@host:port/database to share one journal between "
                                     "benches, its password in ~/.pgpass (default: the SQLite file in the "
                                     "state directory).",
                                     QStringLiteral("target"));
    const QCommandLineOption journal_export(QStringLiteral("journal-export"),
                                            "Write the journal into FILE as CSV and exit.",
                                            QStringLiteral("file"));
    // An option missing from this list is unknown to the parser, and process then ends the program
    // with its error; the list's order is the order the help output shows.
    parser.addOptions({use_simulator, no_use_simulator, log_window, udev_rule, report, journal,
                       journal_export, station, parallel, language});
    parser.process(app);

    Options options;
    // Looked up by long name; isSet matches the option under any of its names, so "-s" and
    // "--use-simulator" count alike.
    const bool s = parser.isSet(QStringLiteral("use-simulator"));
    const bool S = parser.isSet(QStringLiteral("no-use-simulator"));
    // The words of the program-wide flag this once was: support scripts read the line.
    qDebug().nospace() << "Initial value of 'simulator::use'=" << (options.simulator ? "true" : "false")
                       << ", isSet('-s')=" << (s ? "true" : "false")
                       << ", isSet('-S')=" << (S ? "true" : "false");
    // "-S" wins over "-s": with both given the result is true && !true, so false; with neither it
    // stays false.
    options.simulator = s && !S;
    options.log_window = parser.isSet(QStringLiteral("use-log-window"));
    options.install_udev_rule = parser.isSet(udev_rule);
    if (parser.isSet(language))
        options.language = parser.value(language);
    options.station = parser.isSet(station);
    if (parser.isSet(parallel)) {
        bool number = false;
        // "abc" leaves number false and "0" gives units 0; both are refused. Without the option,
        // parallel keeps 0, meaning all units.
        const int units = parser.value(parallel).toInt(&number);
        if (!number || units < 1) {
            std::fprintf(stderr, "%s: --parallel needs a number of units of at least 1, not \"%s\".\n",
                         qPrintable(QCoreApplication::applicationName()), qPrintable(parser.value(parallel)));
            std::exit(1);
        }
        options.parallel = units;
    }
    if (parser.isSet(report))
        options.report_file = parser.value(report);
    if (parser.isSet(journal)) {
        options.journal = parser.value(journal);
        // Said before anything else happens: the password is in the process list as long as this runs.
        const QString refused = Journal::refusal(options.journal, options.simulator);
        if (!refused.isEmpty()) {
            std::fprintf(stderr, "%s: --journal: %s\n", qPrintable(QCoreApplication::applicationName()),
                         qPrintable(refused));
            std::exit(1);
        }
    }
    if (parser.isSet(journal_export))
        options.journal_export = parser.value(journal_export);
    return options;
}

bool command_line_has(int argc, char** argv, const char* option) {
    const size_t n = std::strlen(option);
    // Index 0 is the program's own path and is skipped.
    for (int i = 1; i < argc; ++i) {
        // Everything after "--" is positional, so the option is not looked for there.
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        // The character after the prefix must end the argument or be '=': "--report" and
        // "--report=x" match, "--reporting" does not; "--report FILE" matches on its first
        // argument.
        if (std::strncmp(argv[i], option, n) == 0 && (argv[i][n] == '\0' || argv[i][n] == '='))
            return true;
    }
    return false;
}
