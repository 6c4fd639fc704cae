// The library's agent-settings initialisation against a fake settings file, /usr/bin link,
// systemd unit and init.d link.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"

namespace qvtest {
namespace {

// Runs the probe once for each row of a table and compares its whole output and the list of "ls"
// runs. Each row gets a fresh sandbox, from which the known agent places are removed before the
// row's arrange function puts back what it needs. The rows walk down the search order: settings
// file, /usr/bin link, systemd unit, init.d link, nothing. The "ls" runs show how far the search
// went before it had its answer.
const std::string kSettings = "/etc/tarsel_agent/tarselagentsettings.json";
const std::string kUnit = "/etc/systemd/system/vavideved.service";
const std::string kInitLink = "/etc/init.d/vavideved";
const std::string kUsrBinLink = "/usr/bin/vavideved";
const std::string kDefault = "/usr/local/tarsel_agent";

const std::string kLocaleSet = "locale: LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 LANGUAGE=en\n";
// The sandbox starts programs with LANG=C.UTF-8 and nothing else.
const std::string kLocaleUntouched = "locale: LANG=C.UTF-8 LC_ALL=<unset> LANGUAGE=<unset>\n";

// The count 25 is written out here and in NotFound, so both change when the library's list of
// sub-directories does.
std::string Found(const std::string& dir) {
  return "status: No Error 0\nDIRECTORY_PATH: " + dir + "\nServerInfoFile: " + dir +
         "/conf/ServerInfo.json\nsub-directories: 25 of 25, data/readOnlyData 755\n" + kLocaleSet;
}

// The status is the message followed by the code, so "2 -2" means message "2" and code -2. The
// default directory is still reported after a failure.
std::string NotFound(const std::string& status) {
  return "status: " + status + "\nDIRECTORY_PATH: " + kDefault + "\nServerInfoFile: " + kDefault +
         "/conf/ServerInfo.json\nsub-directories: 0 of 25, data/readOnlyData -\n" + kLocaleUntouched;
}

struct Case {
  const char* name;
  void (*arrange)(Sandbox&);
  std::string out;
  std::string lsCalls;  // the "ls" runs, one line of arguments each
};

// The rows call Found and NotFound while this array is initialised, and those read the string
// constants above. This works because such variables in one file are initialised from top to
// bottom, so the array must stay below them.
const Case kCases[] = {
    {"settings file: no command is run",
     [](Sandbox& sb) {
       MakeAgentDirectory(sb, "/usr/local/agent-s");
       WriteAgentSettings(sb, kSettings, "/usr/local/agent-s");
       // A second complete agent directory, reachable through the link, so the expected output
       // proves that the settings file wins.
       MakeAgentDirectory(sb, "/usr/local/agent-l");
       sb.Symlink("/usr/local/agent-l/bin/vavideved", kUsrBinLink);
     },
     Found("/usr/local/agent-s"), ""},
    {"settings file without the service executable: the /usr/bin link",
     [](Sandbox& sb) {
       // The directory exists but has no bin/vavideved, so the search must go on to the link.
       sb.MakeDir("/usr/local/stale");
       WriteAgentSettings(sb, kSettings, "/usr/local/stale");
       MakeAgentDirectory(sb, "/usr/local/agent-l");
       sb.Symlink("/usr/local/agent-l/bin/vavideved", kUsrBinLink);
     },
     Found("/usr/local/agent-l"), "-l /usr/bin/\n"},
    {"no settings file: the /usr/bin link",
     [](Sandbox& sb) {
       MakeAgentDirectory(sb, "/usr/local/agent-l");
       sb.Symlink("/usr/local/agent-l/bin/vavideved", kUsrBinLink);
     },
     Found("/usr/local/agent-l"), "-l /usr/bin/\n"},
    {"systemd unit",
     [](Sandbox& sb) {
       MakeAgentDirectory(sb, "/usr/local/agent-u");
       sb.WriteFile(kUnit, "[Unit]\nDescription=agent\n\n[Service]\nExecStart=/usr/local/agent-u/bin/vavideved -d\n");
       sb.MakeDir("/etc/init.d");
       // A competing link to another directory. The expected calls lack the /etc/init.d/ listing,
       // as the unit has already answered.
       sb.Symlink("/usr/local/agent-i/bin/vavideved", kInitLink);
     },
     Found("/usr/local/agent-u"), "-l /usr/bin/\n"},
    {"init.d link",
     [](Sandbox& sb) {
       MakeAgentDirectory(sb, "/usr/local/agent-i");
       sb.MakeDir("/etc/init.d");
       sb.Symlink("/usr/local/agent-i/bin/vavideved", kInitLink);
     },
     Found("/usr/local/agent-i"), "-l /usr/bin/\n-l /etc/init.d/\n"},
    {"nothing found", [](Sandbox& sb) { sb.MakeDir("/etc/init.d"); }, NotFound("Install Directory not found -1"),
     "-l /usr/bin/\n-l /etc/init.d/\n"},
    {"nothing found, even with the service executable in the default directory",
     [](Sandbox& sb) {
       // The directory must exist so that its listing succeeds and the result is "not found" with
       // -1, unlike the last row, where the listing itself fails.
       sb.MakeDir("/etc/init.d");
       sb.WriteFile(kDefault + "/bin/vavideved", "#!/bin/sh\n", 0755);
     },
     NotFound("Install Directory not found -1"), "-l /usr/bin/\n-l /etc/init.d/\n"},
    {"nothing found and no /etc/init.d: the listing's failure", [](Sandbox& sb) { sb.Remove("/etc/init.d"); },
     NotFound("2 -2"), "-l /usr/bin/\n-l /etc/init.d/\n"},
};

// A missing file gives "", which is what a row expecting no "ls" run compares with, since the stub
// creates the file on its first call.
std::string HostFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AgentSettings, DirectorySearchPathsSubDirectoriesAndLocale) {
  QV_REQUIRE_SANDBOX();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    OverlayAgentPaths(sb);
    // Whatever this machine has in those places must not count.
    for (const std::string& p : {kSettings, kUnit, kInitLink, kUsrBinLink, kDefault}) sb.Remove(p);
    const std::string calls = sb.Scratch() + "/ls.calls";
    // Logs the arguments, then runs the real program by its absolute path, so the search still
    // sees true listings.
    sb.Stub("ls", "#!/bin/sh\necho \"$@\" >> " + calls + "\nexec /bin/ls \"$@\"\n");
    // Must follow the removals above, which would otherwise delete what the row sets up.
    c.arrange(sb);
    auto r = sb.Run({SETTINGS_PROBE_BIN});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(HostFile(calls), c.lsCalls);
    // Matches the NotFound rows alone, since "25 of 25" does not contain "0 of 25".
    if (c.out.find("0 of 25") != std::string::npos) {
      EXPECT_FALSE(sb.Exists(kDefault + "/conf")) << "no sub-directory may be created without an agent directory";
    }
  }
}

}  // namespace
}  // namespace qvtest
