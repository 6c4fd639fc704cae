#include "usb/agent/host.h"

#include "hostutil/agentdir.h"
#include "hostutil/command.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace qvusbagent {

hostutil::AgentDirectoryFound getAgentInstalledDirectory() {
  hostutil::Id settings;
  return qvutils::SearchAgentDirectory(
      settings,
      hostutil::ServiceAgentDirectorySearch(hostutil::AgentDirectoryFromExeLink, hostutil::PrintSettingsFailureText));
}

std::string RunCommand(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  qvutils::RunOptions options = qvutils::RunOptions::Bounded(timeout);
  // The daemon's own line before the error line: the bare exit status, or why the program could
  // not be run.
  options.OnFailure = [](const qvutils::errors::Result<qvutils::ProcessOutcome>& ran) {
    if (ran) {
      qvutils::logger::CommonLogger().Println(ran->exitStatus);
    } else {
      qvutils::logger::CommonLogger().Println(ran.error().Message);
    }
  };
  return hostutil::OutputOf(hostutil::RunProgram(program, args, options));
}

}  // namespace qvusbagent
