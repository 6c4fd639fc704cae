// A fake agent installation for system tests: copy-on-write views of /etc, /usr/local and
// /usr/bin, and an agent directory with the service executable, logs/, conf/ and data/usb/.
#pragma once

#include <string>
#include <vector>

#include "tests/system/sandbox.h"

namespace qvtest {

// The agent directory the fake installation uses by default.
inline const std::string kAgentDir = "/usr/local/halvornagent";

// Overlays /etc, /usr/local and /usr/bin (call before anything runs in the sandbox).
void OverlayAgentPaths(Sandbox& sb);
// Creates an agent directory: bin/vavideved, logs/, conf/, data/usb/.
void MakeAgentDirectory(Sandbox& sb, const std::string& dir = kAgentDir);
// Installs the shipped master-key setting as <dir>/conf/MasterKeyTable.json, mode 0600 as the
// agent keeps it (call after MakeAgentDirectory).
void InstallMasterKeyTable(Sandbox& sb, const std::string& dir = kAgentDir);
// Writes an agent settings file whose "DIRECTORY_PATH" is dir.
void WriteAgentSettings(Sandbox& sb, const std::string& settingsPath, const std::string& dir);

// A file of the host (the repository's test data), whole.
std::string ReadHostFile(const std::string& path);

// Ready for the daemon: the agent paths overlaid, the agent directory with its settings file and
// the given policy as "usb.json", a fake /sys/bus with an empty USB device tree, and a "df" that
// lists nothing mounted.
void PrepareDaemonInstall(Sandbox& sb, const std::string& policy);
// An authorized device entry of the fake USB device tree.
void AddUsbDevice(Sandbox& sb, const std::string& name, const std::string& vendor, const std::string& product);

// The log's lines without their date-time prefix; fails the test on a line without one.
std::vector<std::string> LogLines(const std::string& logText);

}  // namespace qvtest
