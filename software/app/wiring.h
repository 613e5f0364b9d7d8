#pragma once

#include "support/SupportReport.h"

class LogWindow;

// What joins the rooms around the windows: the finish keys, the sleep inhibitor, the USB rule offer,
// the report for support, and the log window with Ctrl+L.

// The single-unit window's presenter with everything around it; after start-up made the window, the
// worker and the machine.
void connect_single_unit_window();

// The log window is made when it is first needed: at start with "-l", otherwise at the first Ctrl+L
// (it shows only what was logged while it existed). Makes it with its own Ctrl+L; returns it.
LogWindow* ensure_log_window();

// What a report for support says of this session, as of now.
support_report::Facts report_facts();

// Start-up found a carried file damaged (`file`: its base name): the window says the program is damaged
// and offers nothing. After connect_single_unit_window.
void show_program_damaged(const QString& file);
