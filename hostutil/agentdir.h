// Finding the agent's install directory: its settings files in order, then the "vavideved" link
// in /usr/bin, then the default directory. The service programs keep one settings map for the
// whole run; the daemon reads into a fresh map at each call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hostutil/status.h"

namespace hostutil {

// The agent's settings files, tried in this order.
inline const std::vector<std::string> kAgentSettingsFiles = {
    "/etc/halvornagent/qvagentsettings.json",
    "/etc/tarsel_agent/tarselagentsettings.json",
    "/etc/velkmoor/tarsel_agent/tarselagentsettings.json",
};
inline const std::string kDefaultAgentDirectory = "/usr/local/halvornagent";
// A directory is the agent's only when this executable exists below it.
inline const std::string kAgentServiceExecutable = "/bin/vavideved";
inline const std::string kDirectoryPathKey = "DIRECTORY_PATH";

// The settings map of usbsetup and unblock: created empty, filled by getAgentInstalledDirectory.
Id& AgentSettings();

// The agent directory (empty when not found) with the status of the step that decided it.
// When the default directory is taken, the link's failure comes back with it.
TextResult getAgentInstalledDirectory();

// The directory the "vavideved" link in /usr/bin points into, from "ls -l /usr/bin/".
TextResult AgentDirectoryFromExeLink();
// The same from a listing already at hand: "Install Directory not found" and -1 when absent.
TextResult AgentDirectoryFromListing(const std::string& listing);

// The search over its inputs, so the fixed places above stay in one spot.
struct AgentDirectorySearch {
  std::vector<std::string> SettingsFiles;
  std::string DefaultDirectory;
  std::function<TextResult()> FromExeLink;
  // How the last settings file's failure is printed when every file failed:
  // "{text code}" for the service programs, the text alone for the daemon.
  bool PrintFailureCode = true;
};
TextResult SearchAgentDirectory(Id& settings, const AgentDirectorySearch& search);

}  // namespace hostutil
