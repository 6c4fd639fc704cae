// The one command runner: external programs run directly (fork/exec, never a shell), no standard
// input, standard output and standard error captured or discarded as asked, the wait bounded on
// request. It logs nothing: RunCommand (run.h) and its callers do.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qvutils/errors/errors.h"

namespace qvutils {

// How a program that ran ended, and what it printed.
struct ProcessOutcome {
  bool timedOut = false;  // ran past CommandOptions::timeout and was ended (signaled is then set)
  bool signaled = false;  // ended by a signal (exitStatus is then -1)
  int signal = 0;
  int exitStatus = 0;  // the exit status, -1 when ended by a signal
  std::string out;     // standard output, when captured
  std::string err;     // standard error, when captured

  bool Succeeded() const { return !signaled && exitStatus == 0; }
  // The failure as the system shows it: "exit status 3", "signal: killed"; empty on success.
  std::string FailureText() const;
};

struct CommandOptions {
  bool captureStdout = true;
  bool captureStderr = false;  // otherwise discarded
  // Zero: wait as long as the program runs. Otherwise the program runs in a process group of
  // its own, and once it has run this long the group is asked to end (SIGTERM), then killed
  // after kEndGrace: so that a hung program, or a child of it that holds its output, cannot
  // hold up the caller.
  std::chrono::milliseconds timeout{0};
};

// How long a timed-out program's group gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kEndGrace{2000};

// Runs program (looked up in PATH when it has no slash) with args and waits for it. The outcome,
// whatever the exit status; or why the program could not be run, with code -1 (e.g.
// exec: "nosuch": executable file not found in $PATH).
errors::Result<ProcessOutcome> Execute(const std::string& program, const std::vector<std::string>& args,
                                       CommandOptions options = {});

// Starts program with output discarded and does not wait for it. The child is detached so it
// never lingers as a zombie. Success, or why it could not be started (code -1).
errors::Error StartDetached(const std::string& program, const std::vector<std::string>& args);

// Removes every trailing '\n' in place.
void TrimTrailingNewlines(std::string& s);

}  // namespace qvutils
