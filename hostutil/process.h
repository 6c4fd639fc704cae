// Finding and ending the running instances of a program: the processes that run it, as the
// library's RunsProgram decides from /proc, never those whose arguments merely mention it; in the
// service programs' form and in the daemon's, whose failed commands log their exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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
// was sent).
void KillAllProceesWithName(const std::string& name, std::chrono::milliseconds wait = kEndWait);

namespace agent {

// The daemon's forms: "kill" runs through the daemon's command runner.
[[nodiscard]] ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name);
void KillAllProceesWithName(const std::string& name, std::chrono::milliseconds wait = kEndWait);

}  // namespace agent

}  // namespace hostutil
