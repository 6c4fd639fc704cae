/*
 * Sets up the library's directory search for the service programs and supplies its inputs.
 * getAgentInstalledDirectory joins the shared settings map to a search description whose fallback
 * lists /usr/bin and cuts the directory out of the link's line. The description is a plain value,
 * so a caller can replace its files or default directory before running it.
 */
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
qvutils::errors::Result<std::string> AgentDirectoryFromListing(const std::string& listing) {
  // For "vavideved -> /opt/my agent/bin/vavideved" this gives "/opt/my agent". An ordinary file
  // named vavideved has no arrow, so the result is empty and becomes the failure below.
  std::string dir = DetailFromString("vavideved ->", kAgentServiceExecutable, listing, 0);
  if (dir.empty()) return Failed("Install Directory not found");
  return dir;
}

Id& AgentSettings() {
  // Created at the first call and shared by later ones, so entries from one search are still there
  // in the next.
  static Id settings;
  return settings;
}

qvutils::AgentDirectorySearch ServiceAgentDirectorySearch(
    std::function<qvutils::errors::Result<std::string>()> fromExeLink,
    std::function<void(const qvutils::errors::Error&)> onUnreadSettings) {
  qvutils::AgentDirectorySearch search;
  search.SettingsFiles = kAgentSettingsFiles;
  search.ReadSettings = [](const std::string& file, Id& settings) { return ReadJsonFileNoPrint(file, settings); };
  search.Fallbacks = {std::move(fromExeLink)};
  search.DefaultDirectory = kDefaultAgentDirectory;
  search.DefaultNeedsExecutable = true;
  search.OnUnreadSettings = std::move(onUnreadSettings);
  return search;
}

qvutils::errors::Result<std::string> AgentDirectoryFromExeLink() {
  return AgentDirectoryFromListing(OutputOf(RunProgram("ls", kListUsrBin)));
}

void PrintSettingsFailureWithCode(const qvutils::errors::Error& e) {
  std::cout << "{" << e.Message << " " << e.Code << "}" << std::endl;
}

void PrintSettingsFailureText(const qvutils::errors::Error& e) { std::cout << e.Message << std::endl; }

AgentDirectoryFound getAgentInstalledDirectory() {
  return qvutils::SearchAgentDirectory(
      AgentSettings(), ServiceAgentDirectorySearch(AgentDirectoryFromExeLink, PrintSettingsFailureWithCode));
}

}  // namespace hostutil
