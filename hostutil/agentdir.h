// Finding the agent's install directory for the service programs and the daemon: their settings
// files in order, then the "vavideved" link in /usr/bin, then their default directory, which is
// taken only when it holds the service executable. The search itself is the library's
// (qvutils::SearchAgentDirectory); these are the service programs' entry points over it. The
// service programs keep one settings map for the whole run; the daemon reads into a fresh map at
// each call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hostutil/status.h"
#include "qvutils/store/agentsettings.h"

namespace hostutil {

// The agent's settings files, tried in this order.
inline const std::vector<std::string> kAgentSettingsFiles = {
    "/etc/halvornagent/qvagentsettings.json",
    "/etc/tarsel_agent/tarselagentsettings.json",
    "/etc/velkmoor/tarsel_agent/tarselagentsettings.json",
};
inline const std::string kDefaultAgentDirectory = "/usr/local/halvornagent";
// A directory is the agent's only when this executable exists below it.
inline const std::string& kAgentServiceExecutable = qvutils::kAgentServiceExecutable;
inline const std::string& kDirectoryPathKey = qvutils::agentdetails::kDirectoryPathKey;

using qvutils::AgentDirectoryFound;

// The settings map of usbsetup and unblock: created empty, filled by getAgentInstalledDirectory.
Id& AgentSettings();

// The agent directory (empty when not found) with the status of the step that decided it.
// When the default directory is taken, the link's failure comes back with it. When no settings
// file can be read, the last one's failure is printed on the standard output as "{text code}".
AgentDirectoryFound getAgentInstalledDirectory();

// The directory the "vavideved" link in /usr/bin points into, from "ls -l /usr/bin/" (whose
// listing is taken whatever its exit status).
qvutils::errors::Result<std::string> AgentDirectoryFromExeLink();
// The same from a listing already at hand: "Install Directory not found" and -1 when absent.
qvutils::errors::Result<std::string> AgentDirectoryFromListing(const std::string& listing);

// The service programs' search over its inputs: their settings files and default directory,
// with the link lookup and the printing of an unreadable settings file given.
qvutils::AgentDirectorySearch ServiceAgentDirectorySearch(
    std::function<qvutils::errors::Result<std::string>()> fromExeLink,
    std::function<void(const qvutils::errors::Error&)> onUnreadSettings);

// How the last settings file's failure is printed when no settings file can be read: "{text
// code}" by the service programs, the text alone by the daemon.
void PrintSettingsFailureWithCode(const qvutils::errors::Error& e);
void PrintSettingsFailureText(const qvutils::errors::Error& e);

}  // namespace hostutil
