// RunCommand and RunCommandExtn: an external program run directly (no shell) through the one
// runner, its output captured, its end turned into a status. The service programs' helpers
// share the implementation in their own forms.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qvutils/base/results.h"

namespace qvutils {

struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
  errors::Error Result;
};

// Who runs: the library (faults logged under the operation's label), the service programs'
// helpers (faults discarded), or the daemon (faults discarded; a failure first logs the exit
// status, or the start failure, on a line of its own).
enum class CommandForm { Library, Service, Daemon };

// Standard output without trailing newlines, and "No Error"/0; the exit status in decimal ("-1"
// for a signal) and -2 when the program ended non-zero; the start failure and -1 when it could
// not be run. Standard error is discarded, standard input is /dev/null. A non-zero timeout bounds
// the wait: a program still running then is killed with its process group, the time-out is
// logged, and the result is that of a program ended by a signal.
TextResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                      CommandForm form = CommandForm::Library,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// RunCommand with a bound on the wait: a program still running after timeout is ended with its
// process group (CommandOptions::timeout) and fails as a program ended by a signal does.
struct BoundedOutput {
  TextResult Output;
  bool TimedOut = false;
};
BoundedOutput RunCommandWithin(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout, CommandForm form = CommandForm::Library);

// The same with standard error captured too (also without trailing newlines).
CommandOutput RunCommandExtn(const std::string& program, const std::vector<std::string>& args);

}  // namespace qvutils
