// InitializeAgentSettings and its search for the agent's install directory (the settings file,
// the service link in /usr/bin, the agent's service definition, else the default directory), the
// agent's sub-directories, and the language environment the library's commands run with.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>

#include "qvutils/base/results.h"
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

// Runs once per process, before the log is started: finds the agent directory, joins the
// library's paths with it, and on success creates the sub-directories and sets LANGUAGE, LANG
// and LC_ALL. When nothing is found the default directory is used and the failure returned.
errors::Error InitializeAgentSettings();
errors::Error InitializeAgentDirectoryPath();
// Sets "DIRECTORY_PATH" in LocalAgentSettings.
errors::Error DetermineAgentInstalledDirectory();
// The directory the "vavideved" link in /usr/bin points into.
TextResult AgentDirectoryFromExeLink();
// The directory of the agent's systemd unit's start command, or of its init.d link.
TextResult AgentDirectoryFromServiceFile();

void CreateAllSubDirectoriesIfNeeded();
// path is put below the agent directory unless it already contains it.
void CreateAgentDirectoryIfNeeded(const std::string& path, mode_t mode);

}  // namespace qvutils
