/*
 * Runs external programs through the library's runner, with RecoverSilently around each start.
 * RunCommand reduces a run to output or failure, RunProgram hands over the whole outcome, and
 * OutputOf reads the output from it even after a non-zero exit.
 */
#include "hostutil/command.h"

#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace hostutil {

using qvutils::ProcessOutcome;
using qvutils::errors::Result;
using qvutils::logger::CommonLogger;

Result<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args) {
  // The return type is spelled out because the lambda returns a Status on one path and a string on
  // the other.
  return qvutils::errors::RecoverSilently([&]() -> Result<std::string> {
    Result<ProcessOutcome> ran = qvutils::RunLogged(program, args);
    // Catches both a failed start and a non-zero exit, so ran->out is read below only after
    // success.
    if (Status status = qvutils::StatusOf(ran); !status.Ok()) return status;
    return std::move(ran->out);
  });
}

Result<ProcessOutcome> RunProgram(const std::string& program, const std::vector<std::string>& args,
                                  const qvutils::RunOptions& options) {
  return qvutils::errors::RecoverSilently([&] { return qvutils::RunLogged(program, args, options); });
}

std::string OutputOf(const Result<ProcessOutcome>& ran) { return ran ? ran->out : std::string(); }

Status RunCommandAtBackground(const std::string& program, const std::vector<std::string>& args) {
  return qvutils::errors::RecoverSilently([&] {
    CommonLogger().Println("Running Command in the Background :", program, args);
    Status started = qvutils::StartDetached(program, args);
    if (!started.Ok()) CommonLogger().Println("Error Running Command. Returning Error");
    return started;
  });
}

}  // namespace hostutil
