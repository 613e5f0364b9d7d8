#pragma once

// How the program ends (closing the window, end_program, the finish keys): the worker stops at once,
// ending a running listing or read; a running download is never cut short, the window says so and stays
// until it has ended.

// Called once by start-up, after the window and the worker exist.
void prepare_ending();
// The finish keys: stop the workflow without ending the program.
void stop_worker();
// True while the program waits for a running download to end before it ends.
bool ending_after_download();
// Ends the program the way closing the main window does, with `exit_code` as the event loop's result.
// Safe to call before the event loop runs: the request waits for it.
void end_program(int exit_code);
