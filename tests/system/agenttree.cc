/*
 * Builds the file tree an agent program expects inside a sandbox, and reads back the log it leaves
 * there. The functions keep their results in the Sandbox they are given, so the order of calls
 * matters: overlays come first, then the files written into them. PrepareDaemonInstall runs that
 * sequence for the daemon, and AddUsbDevice then fills the device tree it created.
 */
#include "tests/system/agenttree.h"

#include <re2/re2.h>

#include <fstream>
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

void InstallMasterKeyTable(Sandbox& sb, const std::string& dir) {
  sb.WriteFile(dir + "/conf/MasterKeyTable.json", ReadHostFile(QV_MASTER_KEY_TABLE), 0600);
}

void WriteAgentSettings(Sandbox& sb, const std::string& settingsPath, const std::string& dir) {
  // The path goes into the JSON unescaped, so dir must not contain quotes or backslashes.
  sb.WriteFile(settingsPath, "{\n\t\"DIRECTORY_PATH\": \"" + dir + "\"\n}");
}

std::string ReadHostFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not a test failure.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PrepareDaemonInstall(Sandbox& sb, const std::string& policy) {
  OverlayAgentPaths(sb);
  sb.Fake("/sys/bus");
  MakeAgentDirectory(sb);
  WriteAgentSettings(sb, "/etc/halvornagent/qvagentsettings.json", kAgentDir);
  sb.WriteFile(kAgentDir + "/data/usb/usb.json", policy);
  sb.Stub("df", "#!/bin/sh\necho 'Filesystem     Type      Size  Used Avail Use% Mounted on'\n");
  sb.MakeDir("/sys/bus/usb/devices");
}

void AddUsbDevice(Sandbox& sb, const std::string& name, const std::string& vendor, const std::string& product) {
  const std::string dir = "/sys/bus/usb/devices/" + name;
  sb.WriteFile(dir + "/idVendor", vendor + "\n");
  sb.WriteFile(dir + "/idProduct", product + "\n");
  sb.WriteFile(dir + "/authorized", "1\n");
}

std::vector<std::string> LogLines(const std::string& logText) {
  // For example, "2026/12/15 10:00:00.000001 Started logging" leaves "Started logging".
  static const RE2 stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(logText);
  std::string line, rest;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // Kept so that callers can check the empty line after the end marker.
      lines.push_back("");
      continue;
    }
    if (!RE2::FullMatch(line, stamp, &rest)) {
      ADD_FAILURE() << "log line without date and time: " << line;
      // The bad line is left out, so later lines move up one index.
      continue;
    }
    lines.push_back(rest);
  }
  return lines;
}

}  // namespace qvtest
