/*
 * Finds the directory the agent is installed in and prepares the process to work from it.
 * InitializeAgentSettings drives the start-up: the search stores its result in the local agent
 * settings, the library paths are joined with that directory, the subdirectories are created, and
 * the locale is set last. The steps depend on this order, because the later ones read the
 * directory the search has stored.
 */
#include "qvutils/store/agentsettings.h"

#include <stdlib.h>

#include "qvutils/agentdetails/settings.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/detail.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/store/run.h"

namespace qvutils {

namespace {

using agentdetails::AgentDirectoryPath;
using agentdetails::kDirectoryPathKey;
using agentdetails::LocalAgentSettings;
using logger::CommonLogger;

const errors::Error kNotFound{"Install Directory not found", -1};

// Turns an empty search result into an error, so that SearchAgentDirectory goes on to its next
// source.
errors::Result<std::string> foundOrNot(std::string dir) {
  if (dir.empty()) return kNotFound;
  return dir;
}

}  // namespace

// Tries the settings files, then the fallbacks, then the default. The default comes back with the
// last error as its status, so a caller can have a usable directory and a failed status at once.
AgentDirectoryFound SearchAgentDirectory(agentdetails::AgentSettingsMap& settings, const AgentDirectorySearch& search) {
  // Starts as a failure, so an empty file list leads straight to the fallbacks.
  errors::Error read{"no agent settings file", -1};
  for (const std::string& file : search.SettingsFiles) {
    read = search.ReadSettings(file, settings);
    // The first file that can be read ends the loop, even if the directory it names is then
    // rejected below.
    if (read.Ok()) break;
  }
  if (!read.Ok() && !search.SettingsFiles.empty() && search.OnUnreadSettings) search.OnUnreadSettings(read);
  if (read.Ok()) {
    auto it = settings.find(kDirectoryPathKey);
    std::string dir = it == settings.end() ? "" : it->second;
    // A stored directory counts only while the service executable is in it; an outdated entry
    // falls through to the fallbacks, which overwrite it.
    if (IsPathExists(dir + kAgentServiceExecutable)) return {std::move(dir), read};
  }

  errors::Error last = kNotFound;
  for (const auto& fallback : search.Fallbacks) {
    errors::Result<std::string> found = fallback();
    // Written on a failure too: the entry is then empty until the next fallback or the default
    // replaces it.
    settings[kDirectoryPathKey] = found.value_or("");
    if (found) return {std::move(*found), errors::NoError};
    last = found.error();
  }
  settings[kDirectoryPathKey] = search.DefaultDirectory;
  if (search.DefaultNeedsExecutable && !IsPathExists(search.DefaultDirectory + kAgentServiceExecutable)) {
    return {"", last};
  }
  return {search.DefaultDirectory, last};
}

errors::Error InitializeAgentSettings() {
  errors::Error result = InitializeAgentDirectoryPath();
  if (!result.Ok()) {
    CommonLogger().Println("Agent Directory Path initializetion failed.");
    return result;
  }
  // The library parses the output of commands it runs; they must speak English.
  setenv("LANGUAGE", "en", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  // LC_ALL outranks LANG and the single LC_ variables, so an inherited LC_TIME, for example,
  // cannot change the output to be parsed.
  setenv("LC_ALL", "en_US.UTF-8", 1);
  return result;
}

errors::Error InitializeAgentDirectoryPath() {
  errors::Error result = DetermineAgentInstalledDirectory();
  // Joins after a failed search as well, since the settings then hold the default directory;
  // subdirectories are created only when the search succeeded.
  if (!JoinLibraryPaths(AgentDirectoryPath())) {
    CommonLogger().Println("Library paths already joined with the agent directory; not joining again.");
  }
  if (result.Ok()) CreateAllSubDirectoriesIfNeeded();
  return result;
}

errors::Error DetermineAgentInstalledDirectory() {
  AgentDirectorySearch search;
  search.SettingsFiles = {kAgentSettingsFile};
  search.ReadSettings = [](const std::string& file, agentdetails::AgentSettingsMap& settings) {
    return ReadJsonFileNoPrint(file, settings);
  };
  search.Fallbacks = {AgentDirectoryFromExeLink, AgentDirectoryFromServiceFile};
  search.DefaultDirectory = kDefaultAgentDirectory;
  const AgentDirectoryFound found = SearchAgentDirectory(LocalAgentSettings(), search);
  if (!found.Status.Ok()) {
    CommonLogger().Println("Unable to Load the Directory from the Settings File or From the Service Link Directory.");
  }
  return found.Status;
}

errors::Result<std::string> AgentDirectoryFromExeLink() {
  errors::Result<std::string> listing = RunCommand("ls", {"-l", "/usr/bin/"});
  if (!listing) return listing.error();
  // The listing line of the link ends with "vavideved -> <agent directory>/bin/vavideved".
  return foundOrNot(DetailFromString("vavideved ->", kAgentServiceExecutable, *listing, 0));
}

// The presence of the systemd unit decides the source: if it exists but cannot be read, the error
// is returned and /etc/init.d/ is not tried.
errors::Result<std::string> AgentDirectoryFromServiceFile() {
  std::string dir;
  if (IsPathExists(kAgentSystemdUnit)) {
    errors::Result<std::string> unit = ReadFileTrim(kAgentSystemdUnit);
    if (!unit) return unit.error();
    // "ExecStart=<agent directory>/bin/vavideved ..."
    dir = DetailFromString("ExecStart=", kAgentServiceExecutable, *unit, 0);
  } else {
    errors::Result<std::string> listing = RunCommand("ls", {"-l", "/etc/init.d/"});
    if (!listing) return listing.error();
    dir = DetailFromString("vavideved ->", "/bin/", *listing, 0);
  }
  return foundOrNot(std::move(dir));
}

// Directories listed with 0755 get their mode set again on each run, because the creating call
// leaves an existing directory untouched. Other modes are passed only at creation.
void CreateAllSubDirectoriesIfNeeded() {
  const std::string agentDir = AgentDirectoryPath();
  for (const AgentSubDirectory& sub : kAgentSubDirectories) {
    CreateAgentDirectoryIfNeeded(sub.path, sub.mode);
    // A failure is logged by the call; the bits are set again at the next start.
    if (sub.mode == 0755) (void)ChangePermission(agentDir + sub.path, 0755);
  }
}

void CreateAgentDirectoryIfNeeded(const std::string& path, mode_t mode) {
  const std::string agentDir = AgentDirectoryPath();
  // Accepts both forms of path: with the agent in /opt/agent, "/logs" becomes "/opt/agent/logs",
  // while "/opt/agent/logs" is kept as it is.
  std::string full = path.find(agentDir) == std::string::npos ? agentDir + path : path;
  if (IsPathExists(full)) return;
  CommonLogger().Println("Creating Directory :", full);
  (void)CreateDirectoryIfNeeded(full, mode);  // a failure is logged by the call
}

}  // namespace qvutils
