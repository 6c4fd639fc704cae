// The host utilities where the daemon's forms differ from the service programs': the search for
// the agent directory, which reads into a fresh settings map at each call and prints a settings
// failure without its code, and running a command, whose failure first logs the bare exit status.
// Everything else the daemon takes from hostutil as it is.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "hostutil/agentdir.h"

namespace qvusbagent {

// hostutil's search for the agent directory (settings files, the "vavideved" link, the default
// directory) into a fresh settings map; when no settings file can be read, the last one's failure
// text alone is printed on the standard output. The directory is empty when none is found; it
// comes back with the link's failure when the default directory was taken.
hostutil::AgentDirectoryFound getAgentInstalledDirectory();

// Runs program through the one runner (no shell, standard error discarded, no standard input)
// and returns its standard output without trailing newlines, also when it failed. The log shows
// "Running Command :" with the program and arguments and, on a failure, first the exit status
// ("-1" for a signal) or the start failure on a line of its own, then "Error Running Command.
// Returning Error :" with the failure. A non-zero timeout bounds the wait: a program still
// running then is ended with what it started, and that is logged.
std::string RunCommand(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace qvusbagent
