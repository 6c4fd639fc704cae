// Finding and killing processes by a name anywhere in their process listing line
// (user, command and arguments), as "ps aux" shows it.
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
ProcessInstances GetPidOfAllInstancesOfProcess(const std::string& name);

// Kills (signal 9) every process GetPidOfAllInstancesOfProcess finds, except the caller.
void KillAllProceesWithName(const std::string& name);

}  // namespace hostutil
