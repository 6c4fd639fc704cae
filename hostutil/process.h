// Finding and ending processes by a name anywhere in their process listing line
// (user, command and arguments), as "ps aux" shows it; in the service programs' form and in the
// daemon's, whose failed commands log their exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hostutil {

struct ProcessInstances {
  std::vector<std::string> Pids;  // process ids as listed, in listing order
  bool NotRunning = true;         // true when Pids is empty
};

// Every process whose listing line contains name, the caller included when its own command
// line contains it.
[[nodiscard]] ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name);

// How long the processes asked to end with SIGTERM get before signal 9: long enough for the
// daemon's clean exit, short against the service manager's own stop time-out.
inline constexpr std::chrono::milliseconds kEndWait{5000};

// Ends every process GetPidOfAllInstancesOfProcess finds, except the caller: SIGTERM to each,
// then signal 9 to those still running after wait. Returns once none of them runs (or signal 9
// was sent).
void KillAllProceesWithName(const std::string& name, std::chrono::milliseconds wait = kEndWait);

// The process ids (second column) of the lines of a "ps aux" listing that contain name.
[[nodiscard]] std::vector<std::string> PidsFromListing(const std::string& listing, const std::string& name);

namespace agent {

// The daemon's forms: "ps" and "kill" run through the daemon's command runner.
[[nodiscard]] ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name);
void KillAllProceesWithName(const std::string& name, std::chrono::milliseconds wait = kEndWait);

}  // namespace agent

}  // namespace hostutil
