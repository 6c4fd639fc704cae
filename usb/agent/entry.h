// The daemon's entry: finds the agent directory, starts the log, reads the command word and
// takes the start, stop or unknown-argument path. Returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace qvusbagent {

int Main(const std::vector<std::string>& args);

}  // namespace qvusbagent
