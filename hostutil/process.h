// Finding and ending the running instances of a program: the processes that run it, as the
// library's RunsProgram decides from /proc, never those whose arguments merely mention it, each
// held by a ProcessHandle from its check to its signals so that no process that took a checked
// one's id is ever signalled; in the service programs' form and in the daemon's.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qvutils/base/wholefile.h"

namespace hostutil {

struct ProcessInstances {
  std::vector<std::string> Pids;  // process ids as listed, in listing order
  bool NotRunning = true;         // true when Pids is empty
};

// Every process that runs the program name (qvutils::RunsProgram), in ascending order, the
// caller included when it runs name itself.
[[nodiscard]] ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name);

// How long the processes asked to end with SIGTERM get before signal 9: long enough for the
// daemon's clean exit, short against the service manager's own stop time-out.
inline constexpr std::chrono::milliseconds kEndWait{5000};

// Ends every process GetPidOfAllInstancesOfProcess finds, except the caller: SIGTERM to each,
// then signal 9 to those still running after wait. Returns once none of them runs (or signal 9
// was sent). Each process is held (ProcessHandle) from its check to its signals, so a process
// that took the id of one that ended meanwhile is never signalled.
void KillAllProceesWithName(const std::string& name, std::chrono::milliseconds wait = kEndWait);

// Sends sig to every child of the calling process that has not ended, and to the process group
// that a child leads (a bounded run puts a program and its own children in one): so that a
// caller asked to stop ends the program it waits for. Each child is held (ProcessHandle) from
// its check to its signal. Logs nothing; returns how many children were signalled.
int SignalChildren(int sig);

// How a signal to a checked process went.
enum class SignalOutcome {
  Sent,    // delivered to the process that was checked
  Ended,   // that process has ended (its id may belong to another now): nothing was sent
  Failed,  // the kernel refused: the failure is logged
};

// A process held from the moment it was checked until it is signalled, so that a signal never
// reaches another process that got its id in between: a pidfd where the kernel has them, else the
// process's start time, compared right before each signal.
class ProcessHandle {
 public:
  // Opens the handle of pid; usePidfd false takes the start time even where pidfds exist. A
  // handle of a process that is already gone is not Valid.
  explicit ProcessHandle(const std::string& pid, bool usePidfd = true);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool Valid() const { return m_pidfd.Ok() || !m_start.empty(); }
  bool UsesPidfd() const { return m_pidfd.Ok(); }
  const std::string& Pid() const { return m_pid; }

  // Sends sig to the held process.
  [[nodiscard]] SignalOutcome Signal(int sig) const;

 private:
  std::string m_pid;
  qvutils::FileDescriptor m_pidfd;
  std::string m_start;  // without a pidfd: the start time read when the handle was opened
};

// The start time of process pid in clock ticks after boot (field 22 of /proc/<pid>/stat), which
// tells it from a later process under the same id; empty when it is gone or has ended.
[[nodiscard]] std::string ProcessStartTime(const std::string& pid);

// Sends sig to pid only while the process under that id still has the start time start: the
// check where the kernel has no pidfds, made right before the signal.
[[nodiscard]] SignalOutcome SignalIfStartedAt(const std::string& pid, const std::string& start, int sig);

}  // namespace hostutil
