// Finding and killing processes by a name anywhere in their process listing line
// (user, command and arguments), as "ps aux" shows it; in the service programs' form and in the
// daemon's, whose failed commands log their exit status.
#pragma once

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

// Kills (signal 9) every process GetPidOfAllInstancesOfProcess finds, except the caller.
void KillAllProceesWithName(const std::string& name);

// The process ids (second column) of the lines of a "ps aux" listing that contain name.
[[nodiscard]] std::vector<std::string> PidsFromListing(const std::string& listing, const std::string& name);

namespace agent {

// The daemon's forms: "ps" and "kill" run through the daemon's command runner.
[[nodiscard]] ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name);
void KillAllProceesWithName(const std::string& name);

}  // namespace agent

}  // namespace hostutil
