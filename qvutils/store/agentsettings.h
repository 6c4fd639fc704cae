// InitializeAgentSettings and its search for the agent's install directory (the settings file,
// the service link in /usr/bin, the agent's service definition, else the default directory), the
// agent's sub-directories, and the language environment the library's commands run with.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "qvutils/agentdetails/settings.h"
#include "qvutils/errors/errors.h"

namespace qvutils {

inline const std::string kAgentSettingsFile = "/etc/tarsel_agent/tarselagentsettings.json";
inline const std::string kDefaultAgentDirectory = "/usr/local/tarsel_agent";
// A directory is the agent's only when this executable exists below it.
inline const std::string kAgentServiceExecutable = "/bin/vavideved";
inline const std::string kAgentSystemdUnit = "/etc/systemd/system/vavideved.service";

struct AgentSubDirectory {
  const char* path;  // below the agent directory
  mode_t mode;       // before the umask; the 0755 ones are then set to exactly 0755
};

// Created at start-up, in this order.
inline constexpr auto kAgentSubDirectories = std::to_array<AgentSubDirectory>({
    {"/conf", 0775},
    {"/data", 0775},
    {"/data/inventory", 0775},
    {"/data/patch", 0775},
    {"/data/patch/patch-scan-data", 0775},
    {"/data/patch/patch-scan-data/patch-scan-data", 0775},
    {"/data/patch/patch-product-data", 0775},
    {"/data/patch/store", 0775},
    {"/data/patch/patch-download-details", 0775},
    {"/data/collections/", 0775},
    {"/data/scripts", 0775},
    {"/data/scripts/output/", 0775},
    {"/data/custom-groups", 0775},
    {"/data/locks", 0775},
    {"/data/locks/userLocks", 0775},
    {"/data/certificates", 0775},
    {"/logs/", 0775},
    {"/updates", 0775},
    {"/data/readOnlyData", 0755},
    {"/data/msgHandler/images", 0755},
    {"/data/msgHandler/jQuery", 0755},
    {"/data/vulnerable/", 0775},
    {"/data/vulnerable/vulnerable-scan-data", 0775},
    {"/data/ssp", 0775},
    {"/data/ssp/patchCatalog", 0775},
});

// The one search for the agent's install directory, over what each program gives it: its settings
// files, the places it falls back on, its default directory.
struct AgentDirectorySearch {
  // Tried in order until one reads; the one read decides, the others are not read.
  std::vector<std::string> SettingsFiles;
  // How a settings file is read into the map (each program logs its reads its own way).
  std::function<errors::Error(const std::string&, agentdetails::AgentSettingsMap&)> ReadSettings;
  // Tried in order when no settings file gave a directory that holds the service executable;
  // each one's directory (empty on failure) is stored under "DIRECTORY_PATH".
  std::vector<std::function<errors::Result<std::string>()>> Fallbacks;
  std::string DefaultDirectory;
  // The service programs take the default only when it holds the service executable; the
  // library takes it whatever it holds.
  bool DefaultNeedsExecutable = false;
  // Called with the last file's failure when no settings file could be read.
  std::function<void(const errors::Error&)> OnUnreadSettings;
};

// What the search settled on. Directory and status come together because the default directory
// is returned with the failure of the last fallback: the programs go by the directory, the status
// tells how it was found.
struct AgentDirectoryFound {
  std::string Directory;  // empty when none was found
  errors::Error Status;
};

// Reads the settings files into settings until one reads: if its "DIRECTORY_PATH" holds the
// service executable, that is the directory (NoError). Otherwise the fallbacks in turn, the first
// that finds one deciding (NoError); when none does, the default directory is stored under
// "DIRECTORY_PATH" and returned (empty when it must hold the executable and does not) with the
// last fallback's failure.
AgentDirectoryFound SearchAgentDirectory(agentdetails::AgentSettingsMap& settings, const AgentDirectorySearch& search);

// Runs once per process, before the log is started: finds the agent directory, joins the
// library's paths with it, and on success creates the sub-directories and sets LANGUAGE, LANG
// and LC_ALL. When nothing is found the default directory is used and the failure returned.
errors::Error InitializeAgentSettings();
errors::Error InitializeAgentDirectoryPath();
// Sets "DIRECTORY_PATH" in LocalAgentSettings.
errors::Error DetermineAgentInstalledDirectory();
// The directory the "vavideved" link in /usr/bin points into.
errors::Result<std::string> AgentDirectoryFromExeLink();
// The directory of the agent's systemd unit's start command, or of its init.d link.
errors::Result<std::string> AgentDirectoryFromServiceFile();

void CreateAllSubDirectoriesIfNeeded();
// path is put below the agent directory unless it already contains it.
void CreateAgentDirectoryIfNeeded(const std::string& path, mode_t mode);

}  // namespace qvutils
