// Running external commands for the service programs and the daemon: the output of a program
// that succeeded, the logged run for the callers that read what a failing program printed or
// bound the wait, and a program started in the background. Thin entry points over the library's
// runner (qvutils/store/run.h); unexpected faults are discarded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "hostutil/status.h"
#include "qvutils/store/run.h"

namespace hostutil {

// Runs program (no shell; looked up in PATH when it has no slash) and waits for it. The result
// is its standard output without trailing newlines; or the start failure and -1 when it could
// not be run; or its exit status in decimal ("-1" for a signal) and -2 when non-zero.
qvutils::errors::Result<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args);

// The logged run itself (qvutils::RunLogged): for a caller that reads what a failing program
// printed, bounds the wait (options.Timeout) or adds its own line to a failure's log.
qvutils::errors::Result<qvutils::ProcessOutcome> RunProgram(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const qvutils::RunOptions& options = {});

// The standard output of a run, also of one that failed; empty when the program did not run.
std::string OutputOf(const qvutils::errors::Result<qvutils::ProcessOutcome>& ran);

// Starts program with its output discarded and does not wait for it.
Status RunCommandAtBackground(const std::string& program, const std::vector<std::string>& args);

}  // namespace hostutil
