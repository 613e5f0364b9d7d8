#pragma once

// The modes that run in place of the window: they are decided before any QApplication exists, since
// they must work without a display (the rule installer runs as root).
namespace modes {

enum class Mode {
    window,            // none of them: the program's window
    install_udev_rule, // "--install-udev-rule": writes the USB rule (root)
    report,            // "--report FILE": a report for support, the tool checked as a start checks it
    journal_export,    // "--journal-export FILE": the bench journal as CSV
};

// Which mode the command line asks for.
Mode requested(int argc, char** argv);
// The whole mode: reads the command line, does the work, says what it did on the terminal. Returns the
// exit status.
int run(Mode mode, int argc, char** argv);

} // namespace modes
