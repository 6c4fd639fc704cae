#include "hostutil/agentdir.h"

#include <iostream>

#include "hostutil/command.h"
#include "hostutil/fileio.h"
#include "hostutil/text.h"

namespace hostutil {

namespace {

const std::vector<std::string> kListUsrBin = {"-l", "/usr/bin/"};

}  // namespace

// The link's listing line ends with "vavideved -> <agent directory>/bin/vavideved".
TextResult AgentDirectoryFromListing(const std::string& listing) {
  std::string dir = DetailFromString("vavideved ->", kAgentServiceExecutable, listing, 0);
  if (dir.empty()) return {dir, Failed("Install Directory not found")};
  return {dir, qvutils::errors::NoError};
}

Id& AgentSettings() {
  static Id settings;
  return settings;
}

TextResult SearchAgentDirectory(Id& settings, const AgentDirectorySearch& search) {
  Status read = Failed("no agent settings file");
  for (const std::string& file : search.SettingsFiles) {
    read = ReadJsonFileNoPrint(file, settings);
    if (read.Ok()) break;
  }
  if (!read.Ok() && !search.SettingsFiles.empty()) {
    if (search.PrintFailureCode) {
      std::cout << "{" << read.Message << " " << read.Code << "}" << std::endl;
    } else {
      std::cout << read.Message << std::endl;
    }
  }
  if (read.Ok()) {
    auto it = settings.find(kDirectoryPathKey);
    std::string dir = it == settings.end() ? "" : it->second;
    if (IsPathExists(dir + kAgentServiceExecutable)) return {dir, read};
  }

  TextResult link = search.FromExeLink();
  settings[kDirectoryPathKey] = link.Text;
  if (!link.Result.Ok()) {
    settings[kDirectoryPathKey] = search.DefaultDirectory;
    if (!IsPathExists(search.DefaultDirectory + kAgentServiceExecutable)) return {"", link.Result};
  }
  return {settings[kDirectoryPathKey], link.Result};
}

TextResult AgentDirectoryFromExeLink() {
  return AgentDirectoryFromListing(RunCommand("ls", kListUsrBin).Text);
}

TextResult getAgentInstalledDirectory() {
  return SearchAgentDirectory(AgentSettings(),
                              {kAgentSettingsFiles, kDefaultAgentDirectory, AgentDirectoryFromExeLink, true});
}

}  // namespace hostutil
