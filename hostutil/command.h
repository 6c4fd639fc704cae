// Running external commands for the service programs and the daemon: with the output and a
// status, in the background, and the daemon's form that returns the output alone.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "hostutil/status.h"

namespace hostutil {

// Runs program (no shell; looked up in PATH when it has no slash) and waits for it. The result
// is its standard output without trailing newlines, and "No Error"/0; the start failure and -1
// when it could not be run; its exit status in decimal ("-1" for a signal) and -2 when non-zero.
TextResult RunCommand(const std::string& program, const std::vector<std::string>& args);

// RunCommand with a bound on the wait: a program still running after timeout is ended, with what
// it started in its process group, and TimedOut set.
struct BoundedResult {
  TextResult Result;
  bool TimedOut = false;
};
BoundedResult RunCommandWithin(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout);

// Starts program with its output discarded and does not wait for it.
Status RunCommandAtBackground(const std::string& program, const std::vector<std::string>& args);

}  // namespace hostutil
