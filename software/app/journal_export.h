#pragma once

// The "--journal-export FILE" mode: the bench journal as CSV, without a window.
namespace journal_export {

// Whether the command line asks for it; looked at before any QApplication exists, since it needs no
// display.
bool requested(int argc, char** argv);
// Reads the command line with parse_arguments, writes the journal (the one "--journal" names, else the
// default; with a server, the local journal of this bench) into the file and says so. Returns the exit
// status.
int run(int argc, char** argv);

} // namespace journal_export
