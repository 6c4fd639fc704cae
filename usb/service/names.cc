/*
 * Builds the service's paths by joining strings and holds the process-wide USB paths and run-level
 * directories. Each setter replaces its value whole, and until then readers get empty strings. The
 * link builders simply append to the directories given, so the layout must be set before its links
 * are used.
 */
#include "usb/service/names.h"

namespace usbservice {

namespace {

// The process-wide values; see names.h.
struct State {
  UsbPaths usb;
  RunLevelDirectories runLevels;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

UsbPaths UsbPathsFor(const std::string& agentDirectory) {
  if (agentDirectory.empty()) return {};
  std::string dir = agentDirectory + kUsbDataSubdirectory;
  // Filled by position: the fields are all strings, so a changed order would still compile.
  return UsbPaths{dir, dir + kDaemonName, dir + kPolicyFileName, dir + kUnitStagingName, dir + kScriptStagingName};
}

std::vector<RunLevelLink> StartupLinks(const RunLevelDirectories& dirs) {
  return {
      {2, dirs.Level2 + kStartupLinkName}, {3, dirs.Level3 + kStartupLinkName}, {5, dirs.Level5 + kStartupLinkName}};
}

std::vector<RunLevelLink> ShutdownLinks(const RunLevelDirectories& dirs) {
  return {
      {0, dirs.Level0 + kShutdownLinkName}, {1, dirs.Level1 + kShutdownLinkName}, {6, dirs.Level6 + kShutdownLinkName}};
}

std::vector<std::string> EveryRunLevelDirectory(const RunLevelDirectories& dirs) {
  // Level0 is "<base>rc0.d/"; the other levels sit beside it.
  const std::string suffix = "rc0.d/";
  const std::string& level0 = dirs.Level0;
  // The size is tested first, as the subtraction would wrap around for a shorter or empty Level0.
  if (level0.size() < suffix.size() || level0.compare(level0.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {};
  // "/etc/rc.d/rc0.d/" leaves "/etc/rc.d/", which gives "/etc/rc.d/rcS.d/" for level S.
  const std::string base = level0.substr(0, level0.size() - suffix.size());
  std::vector<std::string> all;
  for (char level : std::string("0123456S")) all.push_back(base + "rc" + level + ".d/");
  return all;
}

void SetAgentDirectory(const std::string& agentDirectory) { state().usb = UsbPathsFor(agentDirectory); }

const UsbPaths& CurrentUsbPaths() { return state().usb; }

void SetRunLevelDirectories(const RunLevelDirectories& dirs) { state().runLevels = dirs; }

const RunLevelDirectories& CurrentRunLevelDirectories() { return state().runLevels; }

Places LivePlaces() { return Places{"", CurrentUsbPaths()}; }

}  // namespace usbservice
