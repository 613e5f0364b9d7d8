#pragma once

#include <QString>

class QCoreApplication;

// Set by parse_arguments: whether start-up installs the log window's message handler.
extern bool use_log_window;
// Set by parse_arguments: "--install-udev-rule" asks for the rule installer instead of the window.
extern bool install_udev_rule;
// Set by parse_arguments: the value of "--language CODE", empty without it.
extern QString language_option;
// Set by parse_arguments: "--report FILE" asks for a report for support instead of the window.
extern QString report_file;

// Set by parse_arguments: "--station" opens the bench for many units instead of the single-unit window.
extern bool use_station;
// Set by parse_arguments: "--parallel N", how many units the bench works on at once (0: all).
extern int station_parallel;
// Set by parse_arguments: "--journal TARGET", where the bench keeps its journal (empty: the default
// SQLite file; "postgresql://…": that server as well; else an SQLite file).
extern QString journal_target;
// Set by parse_arguments: "--journal-export FILE" asks for the journal as CSV instead of the window.
extern QString journal_export_file;

// Reads "-s"/"--use-simulator", "-S"/"--no-use-simulator" (wins over "-s"), "-l"/"--use-log-window",
// "--install-udev-rule", "--report FILE", "--journal", "--journal-export", "--station", "--parallel N" and
// "--language CODE".
// An unknown option ends the program with the parser's message and a failure code.
void parse_arguments(QCoreApplication* app);

// Whether argv holds `option` ("--name", alone or as "--name=value") before a "--": for the modes that
// are decided before any QApplication exists.
bool command_line_has(int argc, char** argv, const char* option);
