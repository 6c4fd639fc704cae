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
// Writes an agent settings file whose "DIRECTORY_PATH" is dir.
void WriteAgentSettings(Sandbox& sb, const std::string& settingsPath, const std::string& dir);

// The log's lines without their date-time prefix; fails the test on a line without one.
std::vector<std::string> LogLines(const std::string& logText);

}  // namespace qvtest
