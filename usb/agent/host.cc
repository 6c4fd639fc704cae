#include "usb/agent/host.h"

#include "hostutil/agentdir.h"
#include "qvutils/base/command.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace qvusbagent {

hostutil::TextResult getAgentInstalledDirectory() {
  hostutil::Id settings;
  return hostutil::SearchAgentDirectory(settings, {hostutil::kAgentSettingsFiles, hostutil::kDefaultAgentDirectory,
                                                   hostutil::AgentDirectoryFromExeLink, false});
}

std::string RunCommand(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  return qvutils::errors::RecoverSilently([&] {
    // The command lines go to the common log, which the daemon makes its own.
    qvutils::logger::Logger& log = qvutils::logger::CommonLogger();
    log.Println("Running Command :", program, args);
    qvutils::ProcessOutcome outcome = qvutils::Execute(program, args, {true, false, timeout});
    if (outcome.timedOut) {
      const auto ms = timeout.count();
      const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
      log.Println("Command did not end within", limit + ", ended :", program);
    }
    if (!outcome.Succeeded()) {
      // The daemon's own line: the bare exit status, or why the program could not be run.
      if (outcome.started) {
        log.Println(outcome.exitStatus);
      } else {
        log.Println(outcome.startError);
      }
      log.Println("Error Running Command. Returning Error :", outcome.FailureText());
    }
    qvutils::TrimTrailingNewlines(outcome.out);
    return std::move(outcome.out);
  });
}

}  // namespace qvusbagent
