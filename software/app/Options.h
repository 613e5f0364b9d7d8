#pragma once

#include <QString>

class QCoreApplication;

// The command line as one value.
struct Options {
    // "-s"/"--use-simulator": simulated units instead of the real tool; "-S"/"--no-use-simulator" wins.
    bool simulator = false;
    // "-l"/"--use-log-window": the log window from the start, with its message handler.
    bool log_window = false;
    // "--install-udev-rule": the rule installer instead of the window.
    bool install_udev_rule = false;
    // "--language CODE": the window's language instead of the system's; empty without it.
    QString language;
    // "--report FILE": a report for support instead of the window.
    QString report_file;
    // "--station": the bench for many units instead of the single-unit window.
    bool station = false;
    // "--parallel N": how many units the bench works on at once (0: all).
    int parallel = 0;
    // "--journal TARGET": where the bench keeps its journal (empty: the default SQLite file;
    // "postgresql://…": that server as well; else an SQLite file).
    QString journal;
    // "--journal-export FILE": the journal as CSV instead of the window.
    QString journal_export;
};

// Reads "-s", "-S", "-l", "--install-udev-rule", "--report FILE", "--journal", "--journal-export",
// "--station", "--parallel N" and "--language CODE". An unknown option or a bad value ends the program
// with the parser's message and a failure code.
Options parse_options(const QCoreApplication& app);

// Whether argv holds `option` ("--name", alone or as "--name=value") before a "--": for the modes that
// are decided before any QApplication exists.
bool command_line_has(int argc, char** argv, const char* option);
