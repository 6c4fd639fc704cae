#include "qvutils/store/agentsettings.h"

#include <stdlib.h>

#include "qvutils/agentdetails/settings.h"
#include "qvutils/base/run.h"
#include "qvutils/store/detail.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"

namespace qvutils {

namespace {

using agentdetails::AgentDirectoryPath;
using agentdetails::kDirectoryPathKey;
using agentdetails::LocalAgentSettings;
using logger::CommonLogger;

const errors::Error kNotFound{"Install Directory not found", -1};

TextResult foundOrNot(std::string dir) {
  if (dir.empty()) return {"", kNotFound};
  return {std::move(dir), errors::NoError};
}

}  // namespace

errors::Error InitializeAgentSettings() {
  errors::Error result = InitializeAgentDirectoryPath();
  if (!result.Ok()) {
    CommonLogger().Println("Agent Directory Path initializetion failed.");
    return result;
  }
  // The library parses the output of commands it runs; they must speak English.
  setenv("LANGUAGE", "en", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  return result;
}

errors::Error InitializeAgentDirectoryPath() {
  errors::Error result = DetermineAgentInstalledDirectory();
  if (!JoinLibraryPaths(AgentDirectoryPath())) {
    CommonLogger().Println("Library paths already joined with the agent directory; not joining again.");
  }
  if (result.Ok()) CreateAllSubDirectoriesIfNeeded();
  return result;
}

errors::Error DetermineAgentInstalledDirectory() {
  errors::Error read = ReadJsonFileNoPrint(kAgentSettingsFile, LocalAgentSettings());
  if (read.Ok() && IsPathExists(AgentDirectoryPath() + kAgentServiceExecutable)) return read;

  TextResult link = AgentDirectoryFromExeLink();
  LocalAgentSettings()[kDirectoryPathKey] = link.Text;
  if (link.Result.Ok()) return errors::NoError;

  TextResult service = AgentDirectoryFromServiceFile();
  LocalAgentSettings()[kDirectoryPathKey] = service.Text;
  if (service.Result.Ok()) return errors::NoError;

  LocalAgentSettings()[kDirectoryPathKey] = kDefaultAgentDirectory;
  CommonLogger().Println("Unable to Load the Directory from the Settings File or From the Service Link Directory.");
  return service.Result;
}

// The listing line of the link ends with "vavideved -> <agent directory>/bin/vavideved".
TextResult AgentDirectoryFromExeLink() {
  TextResult listing = RunCommand("ls", {"-l", "/usr/bin/"});
  if (!listing.Result.Ok()) return {"", listing.Result};
  return foundOrNot(DetailFromString("vavideved ->", kAgentServiceExecutable, listing.Text, 0));
}

TextResult AgentDirectoryFromServiceFile() {
  std::string dir;
  if (IsPathExists(kAgentSystemdUnit)) {
    errors::Result<std::string> unit = ReadFileTrim(kAgentSystemdUnit);
    if (!unit) return {"", unit.error()};
    // "ExecStart=<agent directory>/bin/vavideved ..."
    dir = DetailFromString("ExecStart=", kAgentServiceExecutable, *unit, 0);
  } else {
    TextResult listing = RunCommand("ls", {"-l", "/etc/init.d/"});
    if (!listing.Result.Ok()) return {"", listing.Result};
    dir = DetailFromString("vavideved ->", "/bin/", listing.Text, 0);
  }
  return foundOrNot(std::move(dir));
}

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
  std::string full = path.find(agentDir) == std::string::npos ? agentDir + path : path;
  if (IsPathExists(full)) return;
  CommonLogger().Println("Creating Directory :", full);
  (void)CreateDirectoryIfNeeded(full, mode);  // a failure is logged by the call
}

}  // namespace qvutils
