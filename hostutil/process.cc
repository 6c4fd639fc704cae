#include "hostutil/process.h"

#include <unistd.h>

#include <string_view>

#include "hostutil/command.h"
#include "hostutil/text.h"
#include "qvutils/logger/logger.h"

namespace hostutil {

using qvutils::logger::CommonLogger;

namespace {

// The output of a command run in the caller's form.
using Runner = std::string (*)(const std::string&, const std::vector<std::string>&);

std::string runAsService(const std::string& program, const std::vector<std::string>& args) {
  return RunCommand(program, args).Text;
}

ProcessInstances findInstances(const std::string& name, Runner run) {
  ProcessInstances result;
  result.Pids = PidsFromListing(run("ps", {"aux"}), name);
  result.NotRunning = result.Pids.empty();
  if (!result.NotRunning) {
    CommonLogger().Println("Pids of Running Instances of", name, ":", result.Pids);
  } else {
    CommonLogger().Println("Process", name, "is not Running");
  }
  return result;
}

void killInstances(const std::string& name, Runner run) {
  ProcessInstances instances = findInstances(name, run);
  if (instances.NotRunning) return;
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : instances.Pids) {
    if (pid == self) continue;
    CommonLogger().Println("Killing Process Id :", pid);
    run("kill", {"-9", pid});
  }
}

}  // namespace

std::vector<std::string> PidsFromListing(const std::string& listing, const std::string& name) {
  std::vector<std::string> pids;
  std::string_view rest(listing);
  while (!rest.empty()) {
    size_t next = rest.find('\n');
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (line.find(name) == std::string_view::npos) continue;
    std::vector<std::string> columns = GetColumns(std::string(line), " ");
    // The second column of a listing line is the process id.
    if (columns.size() >= 2) pids.push_back(std::move(columns[1]));
  }
  return pids;
}

ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name) { return findInstances(name, runAsService); }

void KillAllProceesWithName(const std::string& name) { killInstances(name, runAsService); }

namespace agent {

ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name) {
  return findInstances(name, agent::RunCommand);
}

void KillAllProceesWithName(const std::string& name) { killInstances(name, agent::RunCommand); }

}  // namespace agent

}  // namespace hostutil
