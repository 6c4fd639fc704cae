#include "tests/system/agenttree.h"

#include <re2/re2.h>

#include <sstream>

namespace qvtest {

void OverlayAgentPaths(Sandbox& sb) {
  sb.Overlay("/etc");
  sb.Overlay("/usr/local");
  sb.Overlay("/usr/bin");
}

void MakeAgentDirectory(Sandbox& sb, const std::string& dir) {
  sb.WriteFile(dir + "/bin/vavideved", "#!/bin/sh\nexit 0\n", 0755);
  sb.MakeDir(dir + "/logs");
  sb.MakeDir(dir + "/conf");
  sb.MakeDir(dir + "/data/usb");
}

void WriteAgentSettings(Sandbox& sb, const std::string& settingsPath, const std::string& dir) {
  sb.WriteFile(settingsPath, "{\n\t\"DIRECTORY_PATH\": \"" + dir + "\"\n}");
}

std::vector<std::string> LogLines(const std::string& logText) {
  static const RE2 stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(logText);
  std::string line, rest;
  while (std::getline(in, line)) {
    if (line.empty()) {
      lines.push_back("");
      continue;
    }
    if (!RE2::FullMatch(line, stamp, &rest)) {
      ADD_FAILURE() << "log line without date and time: " << line;
      continue;
    }
    lines.push_back(rest);
  }
  return lines;
}

}  // namespace qvtest
