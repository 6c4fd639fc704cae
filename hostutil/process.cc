#include "hostutil/process.h"

#include <unistd.h>

#include "hostutil/command.h"
#include "hostutil/text.h"
#include "qvutils/logger/logger.h"

namespace hostutil {

using qvutils::logger::CommonLogger;

ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name) {
  std::string listing = RunCommand("ps", {"aux"}).Text;
  listing += '\n';
  ProcessInstances result;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t next = listing.find('\n', pos);
    std::string_view line(listing.data() + pos, next - pos);
    pos = next + 1;
    if (line.find(name) == std::string_view::npos) continue;
    std::vector<std::string> columns = GetColumns(std::string(line), " ");
    // The second column of a listing line is the process id.
    if (columns.size() >= 2) result.Pids.push_back(std::move(columns[1]));
  }
  result.NotRunning = result.Pids.empty();
  if (!result.NotRunning) {
    CommonLogger().Println("Pids of Running Instances of", name, ":", result.Pids);
  } else {
    CommonLogger().Println("Process", name, "is not Running");
  }
  return result;
}

void KillAllProceesWithName(const std::string& name) {
  ProcessInstances instances = GetPidOfAllInstancesOfProcess(name);
  if (instances.NotRunning) return;
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : instances.Pids) {
    if (pid == self) continue;
    CommonLogger().Println("Killing Process Id :", pid);
    RunCommand("kill", {"-9", pid});
  }
}

}  // namespace hostutil
