#include "hostutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "hostutil/command.h"
#include "hostutil/text.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/processes.h"

namespace hostutil {

using qvutils::logger::CommonLogger;

namespace {

// The output of a command run in the caller's form.
using Runner = std::string (*)(const std::string&, const std::vector<std::string>&);

std::string runAsService(const std::string& program, const std::vector<std::string>& args) {
  return RunCommand(program, args).Text;
}

ProcessInstances findInstances(const std::string& name) {
  ProcessInstances result;
  result.Pids = qvutils::ProgramInstances(name);
  result.NotRunning = result.Pids.empty();
  if (!result.NotRunning) {
    CommonLogger().Println("Pids of Running Instances of", name, ":", result.Pids);
  } else {
    CommonLogger().Println("Process", name, "is not Running");
  }
  return result;
}

// What /proc tells of a process: whether it still runs, and its start time (clock ticks since
// boot), which tells it apart from a later process under the same id.
struct ProcessState {
  bool Listed = false;  // /proc/<pid>/stat could be read
  bool Ended = true;    // gone, or a zombie waiting for its parent
  std::string Start;
};

// A listing's id column as a process id, or 0 when it is none.
pid_t asPid(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(text));
}

ProcessState readState(const std::string& pid) {
  ProcessState state;
  if (asPid(pid) <= 0) return state;
  qvutils::FileDescriptor fd = qvutils::OpenFile("/proc/" + pid + "/stat", O_RDONLY);
  std::string text;
  if (!fd.Ok() || qvutils::ReadBounded(fd.Get(), text) != 0) return state;
  // The command name in parentheses may hold blanks and parentheses itself: the fields that
  // follow start after the last ')'. Then come the state (field 3) and, 19 fields on, the
  // start time (field 22).
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return state;
  const std::vector<std::string> fields = GetColumns(text.substr(close + 2), " ");
  if (fields.size() < 20) return state;
  state.Listed = true;
  state.Ended = fields[0] == "Z" || fields[0] == "X";
  state.Start = fields[19];
  return state;
}

// One process asked to end, as it was when it was asked.
struct Target {
  std::string Pid;
  ProcessState Before;
};

bool stillRunning(const Target& target) {
  if (!target.Before.Listed) {
    // Nothing known of it from /proc: only whether the id is in use.
    const pid_t pid = asPid(target.Pid);
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
  }
  const ProcessState now = readState(target.Pid);
  return now.Listed && !now.Ended && now.Start == target.Before.Start;
}

void killInstances(const std::string& name, Runner run, std::chrono::milliseconds wait) {
  ProcessInstances instances = findInstances(name);
  if (instances.NotRunning) return;
  const std::string self = std::to_string(getpid());
  // SIGTERM first, so that each instance can leave through its own clean exit.
  std::vector<Target> asked;
  for (const std::string& pid : instances.Pids) {
    if (pid == self) continue;
    // An instance that ended since the scan may have left its id to another process.
    const std::optional<qvutils::ProcessView> now = qvutils::ReadProcessView("/proc", pid);
    if (!now || !qvutils::RunsProgram(*now, name)) continue;
    CommonLogger().Println("Killing Process Id :", pid);
    Target target{pid, readState(pid)};
    run("kill", {"-15", pid});
    // One that had already ended needs no waiting for.
    if (!target.Before.Listed || !target.Before.Ended) asked.push_back(std::move(target));
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto anyRunning = [&] {
    for (const Target& t : asked) {
      if (stillRunning(t)) return true;
    }
    return false;
  };
  while (anyRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Whatever ignored the request or hangs ends now, as before.
  for (const Target& t : asked) {
    if (!stillRunning(t)) continue;
    CommonLogger().Println("Process Id :", t.Pid, "still running after SIGTERM. Killing it with signal 9");
    run("kill", {"-9", t.Pid});
  }
}

}  // namespace

ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name) { return findInstances(name); }

void KillAllProceesWithName(const std::string& name, std::chrono::milliseconds wait) {
  killInstances(name, runAsService, wait);
}

namespace agent {

ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name) { return findInstances(name); }

void KillAllProceesWithName(const std::string& name, std::chrono::milliseconds wait) {
  killInstances(name, agent::RunCommand, wait);
}

}  // namespace agent

}  // namespace hostutil
