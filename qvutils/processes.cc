#include "qvutils/processes.h"

#include <unistd.h>

#include <mutex>

#include "qvutils/command.h"
#include "qvutils/files.h"
#include "qvutils/logger/logger.h"
#include "qvutils/run.h"
#include "qvutils/text.h"

namespace qvutils {

using logger::CommonLogger;

namespace {

// The program name kept by SetProgramName; empty while none is kept.
std::mutex programNameMutex;
std::string programName;  // guarded by programNameMutex

}  // namespace

PidsResult GetPidOfAllInstancesOfProcess(const std::string& name) {
  PidsResult found;
  // An empty name would match every line, the heading included.
  if (!name.empty()) {
    TextResult listing = RunCommand("ps", {"aux"});
    size_t start = 0;
    while (start < listing.Text.size()) {
      size_t end = listing.Text.find('\n', start);
      if (end == std::string::npos) end = listing.Text.size();
      std::string line = listing.Text.substr(start, end - start);
      start = end + 1;
      if (line.find(name) == std::string::npos) continue;
      std::vector<std::string> columns = GetColumns(line, " ");
      if (columns.size() > 1) found.Pids.push_back(columns[1]);
    }
  }
  if (found.Pids.empty()) {
    CommonLogger().Println("Process", name, "is not Running");
    found.Result = errors::NoRunningInstance;
    return found;
  }
  CommonLogger().Println("Pids of Running Instances of", name, ":", found.Pids);
  found.Result = errors::NoError;
  return found;
}

std::string GetCurrentPid() { return std::to_string(getpid()); }

bool CheckIfProcessIsRunning(const std::string& pid) {
  // Signal 0 only asks whether the process exists and may be signalled; the output is not wanted.
  return Execute("kill", {"-s", "0", pid}, {.captureStdout = true, .captureStderr = true}).Succeeded();
}

AgentProcessCheck CheckItIsAgentProcess(const std::string& resource, const std::string& pid, bool quiet) {
  TextResult listing = RunCommand("ps", {pid});
  AgentProcessCheck check;
  for (std::string_view name : kAgentProcessNames) {
    if (listing.Text.find(name) == std::string::npos) continue;
    if (!quiet) CommonLogger().Printf("Agent Process for pid : %v is %v", pid, name);
    check.IsAgentProcess = true;
  }
  check.HasResource = listing.Text.find(resource) != std::string::npos;
  return check;
}

std::string GetCurrentlyRunningProcessName(const std::string& pid) {
  return errors::Recover("ProcessHandler.GetCurrentlyRunningProcessName()", [&] {
    TextResult stat = ReadFile("/proc/" + pid + "/stat");
    if (!stat.Result.Ok()) {
      CommonLogger().Println("Exiting GetCurrently Running process");
      return pid;
    }
    // The name is the second field, in parentheses; it may itself contain ")", but nothing after
    // it does, so it ends at the last one.
    size_t open = stat.Text.find('(');
    size_t close = stat.Text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return pid;
    return stat.Text.substr(open + 1, close - open - 1);
  });
}

void SetProgramName(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  name.erase(0, name.rfind('/') + 1);  // npos + 1 erases nothing
  std::lock_guard lock(programNameMutex);
  programName = std::move(name);
}

std::string ProgramName() {
  {
    std::lock_guard lock(programNameMutex);
    if (!programName.empty()) return programName;
  }
  return GetCurrentlyRunningProcessName(GetCurrentPid());
}

std::string GetCurrentlyRunningProcess() {
  return errors::Recover("ProcessHandler.GetCurrentlyRunningProcess()", [] {
    CommonLogger().Println("Entered GetCurrently Running process");
    std::string text = GetCurrentPid() + " | " + ProgramName();
    CommonLogger().Println("Exiting GetCurrently Running process");
    return text;
  });
}

}  // namespace qvutils
