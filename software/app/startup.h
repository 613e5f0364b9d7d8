#pragma once

// The start-up sequence, run once before the event loop: the command line, the window's texts, the
// single-instance lock, the working directory (unpacked, checked, proven), then the single-unit window
// with its worker and machine, or the bench. False when the program must end at once with status 1,
// having said why: another program of the user runs, or the working directory cannot be made or filled.
bool start_program();
// Stops and deletes what start-up made, after the event loop; returns exec_result.
int clean_up_program(int exec_result);
