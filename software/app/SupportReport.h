#pragma once

#include <QString>

class QWidget;

// A plain-text report for support: what the program is and carries, what it runs on, what it saw (the
// session's log, every tool run, the last listing, the USB devices), whether the user may open a unit,
// and the upgrade records and history. The user's home directory shows as "~".
namespace support_report {

// The whole report, as of now.
QString text();
// A few lines for a message: versions, the unit, the last failure and its cause.
QString summary();
// Writes text() to `path`; false with the reason in `error`.
bool write(const QString& path, QString* error = nullptr);

// A failure the window showed, kept for the summary and the report (main thread).
void note_failure(const QString& what, const QString& cause = QString());

// "--report FILE": decided before a QApplication exists, since it must work without a display.
bool requested(int argc, char** argv);
// The whole mode in place of the window: unpacks and checks the tool, writes the report, says where.
// Returns the exit status.
int run(int argc, char** argv);

// The file dialog and the writing, with the window's texts; for the log window and the status line.
void save_interactively(QWidget* parent);
// Puts summary() on the clipboard.
void copy_summary();

} // namespace support_report
