#pragma once

#include "workflow/DeviceWorker.h"

#include <QString>

class QWidget;
namespace Settings {
struct GUI;
}

// A plain-text report for support: what the program is and carries, what it runs on, what it saw (the
// session's log, every tool run, the last listing, the USB devices), whether the user may open a unit,
// and the upgrade records and history. The user's home directory shows as "~".
namespace support_report {

// What the session knows that the report says, handed in by whoever asks for the report.
struct Facts {
    bool from_command_line = false; // "--report FILE", without a window
    bool simulator = false;
    // The language of the window's texts; empty where none are loaded (the report then names the one a
    // start would choose).
    QString window_language;
    QString language_option; // "--language CODE"
    ConnectedUnit unit;      // the unit being handled; no serial: none
    QString last_failure;    // the last failure the window showed, and its cause
    QString last_failure_cause;
};

// The whole report, as of now.
QString text(const Facts& facts);
// A few lines for a message: versions, the unit, the last failure and its cause.
QString summary(const Facts& facts);
// Writes text() to `path`; false with the reason in `error`.
bool write(const QString& path, const Facts& facts, QString* error = nullptr);

// The file dialog and the writing, with the window's texts; for the log window and the status line.
void save_interactively(QWidget* parent, const Settings::GUI& texts, const Facts& facts);
// Puts summary() on the clipboard.
void copy_summary(const Facts& facts);

} // namespace support_report
