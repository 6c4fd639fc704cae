// The daemon's termination signals (interrupt, termination, quit): blocked in every thread and
// taken by one task that says goodbye and ends the program with status 0. A hangup is taken by
// the same task and only logged; a broken pipe is ignored.
#pragma once

#include <string>

namespace qvusbagent {

// First thing at start: ignores broken pipes and holds hangups for the signal task.
void IgnoreHangupAndBrokenPipe();

// Blocks the three signals (and the hangup) in the calling thread and every thread it starts
// afterwards.
void BlockTerminationSignals();

// Starts the task that waits for the first of them, logs farewell, runs beforeExit and ends the
// program with status 0.
void StartSignalTask(std::string farewell, void (*beforeExit)());

// Writes one line on the standard error stream, with the date and time.
void WriteStderrLine(const std::string& text);

}  // namespace qvusbagent
