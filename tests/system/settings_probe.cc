// Test tool: runs the library's agent-settings initialisation and prints what it found: the
// status, "DIRECTORY_PATH", one joined library path, the agent sub-directories present, and the
// language variables.
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "qvutils/agentdetails/settings.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/agentsettings.h"

namespace {

// Prints a fixed set of lines that a test can compare whole, showing what the initialisation left
// in the process and on disk. The initialisation has to run first, since the paths, directories
// and language variables are read after it. An unset variable is shown as "<unset>", which tells
// it from an empty one.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

}  // namespace

int main() {
  qvutils::errors::Error result = qvutils::InitializeAgentSettings();
  const std::string dir = qvutils::agentdetails::AgentDirectoryPath();
  int present = 0;
  for (const auto& sub : qvutils::kAgentSubDirectories) {
    struct stat st {};
    // A plain file under a sub-directory's name does not count.
    if (stat((dir + sub.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++present;
  }
  struct stat readOnly {};
  std::string readOnlyMode = "-";
  if (stat((dir + "/data/readOnlyData").c_str(), &readOnly) == 0) {
    char octal[8];
    // The mask drops the file type bits, leaving at most four octal digits, which fit the buffer;
    // a 0755 directory prints "755".
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(readOnly.st_mode & 07777));
    readOnlyMode = octal;
  }
  std::cout << "status: " << result.Message << " " << result.Code << "\n"
            << "DIRECTORY_PATH: " << dir << "\n"
            << "ServerInfoFile: " << qvutils::Paths().ServerInfoFile << "\n"
            << "sub-directories: " << present << " of " << qvutils::kAgentSubDirectories.size()
            << ", data/readOnlyData " << readOnlyMode << "\n"
            << "locale: LANG=" << env("LANG") << " LC_ALL=" << env("LC_ALL") << " LANGUAGE=" << env("LANGUAGE") << "\n";
  // A failed initialisation still exits with 0; it shows in the status line.
  return 0;
}
