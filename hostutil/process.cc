#include "hostutil/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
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

// The library's search, logged there, in the service programs' shape.
ProcessInstances findInstances(const std::string& name) {
  ProcessInstances result;
  result.Pids = qvutils::GetPidOfAllInstancesOfProcess(name).value_or(std::vector<std::string>{});
  result.NotRunning = result.Pids.empty();
  return result;
}

// What /proc tells of a process: whether it still runs, and its start time (clock ticks since
// boot), which tells it apart from a later process under the same id.
struct ProcessState {
  bool Listed = false;  // /proc/<pid>/stat could be read
  bool Ended = true;    // gone, or a zombie waiting for its parent
  std::string Start;
  std::string Parent;  // field 4
  std::string Group;   // field 5, the process group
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
  state.Parent = fields[1];
  state.Group = fields[2];
  return state;
}

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

// A pidfd of pid, -1 with errno set when there is none.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The log lines of the "kill" command this signal once was, so that logs read as before.
void logSignal(const std::string& pid, int sig) {
  CommonLogger().Println("Running Command :", "kill", std::vector<std::string>{"-" + std::to_string(sig), pid});
}

SignalOutcome failed(const std::string& pid, int err) {
  CommonLogger().Println("Error Running Command. Returning Error :", qvutils::OsErrorText("kill", pid, err));
  return SignalOutcome::Failed;
}

// One process asked to end, as it was when it was asked.
struct Target {
  ProcessHandle Handle;
  ProcessState Before;
};

bool stillRunning(const Target& target) {
  if (!target.Before.Listed) {
    // Nothing known of it from /proc: only whether the id is in use.
    const pid_t pid = asPid(target.Handle.Pid());
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
  }
  const ProcessState now = readState(target.Handle.Pid());
  return now.Listed && !now.Ended && now.Start == target.Before.Start;
}

void signalTarget(const Target& target, int sig) {
  logSignal(target.Handle.Pid(), sig);
  if (target.Handle.Signal(sig) == SignalOutcome::Ended) {
    CommonLogger().Println("Process Id :", target.Handle.Pid(), "ended before it was signalled");
  }
}

void killInstances(const std::string& name, std::chrono::milliseconds wait) {
  ProcessInstances instances = findInstances(name);
  if (instances.NotRunning) return;
  const std::string self = std::to_string(getpid());
  // SIGTERM first, so that each instance can leave through its own clean exit.
  std::vector<Target> asked;
  for (const std::string& pid : instances.Pids) {
    if (pid == self) continue;
    // Held before it is checked: the handle then names the process checked, or one that has
    // ended, which no signal reaches. An instance that ended since the scan may have left its
    // id to another process; the check tells.
    ProcessHandle handle(pid);
    if (!handle.Valid()) continue;
    const std::optional<qvutils::ProcessView> now = qvutils::ReadProcessView("/proc", pid);
    if (!now || !qvutils::RunsProgram(*now, name)) continue;
    CommonLogger().Println("Killing Process Id :", pid);
    Target target{std::move(handle), readState(pid)};
    signalTarget(target, SIGTERM);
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
    CommonLogger().Println("Process Id :", t.Handle.Pid(), "still running after SIGTERM. Killing it with signal 9");
    signalTarget(t, SIGKILL);
  }
}

}  // namespace

ProcessHandle::ProcessHandle(const std::string& pid, bool usePidfd) : m_pid(pid) {
  const pid_t id = asPid(pid);
  if (id <= 0) return;
  if (usePidfd) {
    const int fd = openPidfd(id);
    const int openError = errno;
    m_pidfd = qvutils::FileDescriptor(fd);
    if (m_pidfd.Ok()) {
      fcntl(m_pidfd.Get(), F_SETFD, FD_CLOEXEC);  // pidfd_open sets it already; a child must not hold it
      return;
    }
    if (openError == ESRCH) return;  // gone
    // ENOSYS (a kernel before 5.3) and the like: the start time stands in.
  }
  m_start = ProcessStartTime(pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_pid(std::move(other.m_pid)), m_pidfd(std::move(other.m_pidfd)), m_start(std::move(other.m_start)) {
  other.m_start.clear();
}

SignalOutcome ProcessHandle::Signal(int sig) const {
  if (m_pidfd.Ok()) {
    if (syscall(SYS_pidfd_send_signal, m_pidfd.Get(), sig, nullptr, 0) == 0) return SignalOutcome::Sent;
    if (errno == ESRCH) return SignalOutcome::Ended;
    return failed(m_pid, errno);
  }
  if (m_start.empty()) return SignalOutcome::Ended;
  return SignalIfStartedAt(m_pid, m_start, sig);
}

std::string ProcessStartTime(const std::string& pid) {
  const ProcessState state = readState(pid);
  return state.Listed && !state.Ended ? state.Start : std::string();
}

SignalOutcome SignalIfStartedAt(const std::string& pid, const std::string& start, int sig) {
  const pid_t id = asPid(pid);
  if (id <= 0 || start.empty() || ProcessStartTime(pid) != start) return SignalOutcome::Ended;
  if (::kill(id, sig) == 0) return SignalOutcome::Sent;
  if (errno == ESRCH) return SignalOutcome::Ended;
  return failed(pid, errno);
}

ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name) { return findInstances(name); }

int SignalChildren(int sig) {
  const std::string self = std::to_string(getpid());
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return 0;
  int signalled = 0;
  while (const dirent* entry = readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (asPid(pid) <= 0) continue;
    // Held before it is checked, so the signal reaches the child checked or nothing.
    ProcessHandle handle(pid);
    if (!handle.Valid()) continue;
    const ProcessState state = readState(pid);
    if (!state.Listed || state.Ended || state.Parent != self) continue;
    if (handle.Signal(sig) != SignalOutcome::Sent) continue;
    ++signalled;
    // Its group too: until this process reaps the child, no other process can take the group's id.
    if (state.Group == pid) ::kill(-asPid(pid), sig);
  }
  return signalled;
}

void KillAllProceesWithName(const std::string& name, std::chrono::milliseconds wait) { killInstances(name, wait); }

}  // namespace hostutil
