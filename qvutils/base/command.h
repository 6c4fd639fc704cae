// Runs external programs directly (fork/exec, never a shell): no standard input, standard output
// and standard error captured or discarded as asked. The layer under every RunCommand form.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qvutils {

struct ProcessOutcome {
  bool started = false;     // false: the program could not be run; startError says why
  std::string startError;   // e.g. exec: "nosuch": executable file not found in $PATH
  bool timedOut = false;    // ran past CommandOptions::timeout and was ended (signaled is then set)
  bool signaled = false;    // ended by a signal (exitStatus is then -1)
  int signal = 0;
  int exitStatus = 0;       // the exit status, -1 when ended by a signal
  std::string out;          // standard output, when captured
  std::string err;          // standard error, when captured

  bool Succeeded() const { return started && !signaled && exitStatus == 0; }
  // The failure as the system shows it: "exit status 3", "signal: killed", or the start error.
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

// Runs program (looked up in PATH when it has no slash) with args and waits for it.
ProcessOutcome Execute(const std::string& program, const std::vector<std::string>& args,
                       CommandOptions options = {});

// Starts program with output discarded and does not wait for it. The child is detached so it
// never lingers as a zombie. Returns an empty text, or why it could not be started.
std::string StartDetached(const std::string& program, const std::vector<std::string>& args);

// Removes every trailing '\n' in place.
void TrimTrailingNewlines(std::string& s);

}  // namespace qvutils
