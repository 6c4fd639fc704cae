// The agent-directory search against fake settings files, /usr/bin link and default directory.
#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"

namespace qvtest {
namespace {

const std::string kFirst = "/etc/halvornagent/qvagentsettings.json";
const std::string kSecond = "/etc/tarsel_agent/tarselagentsettings.json";
const std::string kThird = "/etc/velkmoor/tarsel_agent/tarselagentsettings.json";
const std::string kMissingThird = "open " + kThird + ": No such file or directory";

// Each row builds one tree and gives the exact text the probe must print in both forms. When no
// settings file works, an error line naming the third path comes first, in braces with its code
// for the service form and bare for the agent form. The default directory is printed together with
// the not-found status.
struct Case {
  const char* name;
  // A plain function pointer, so the lambdas below can use the namespace constants but capture
  // nothing.
  void (*arrange)(Sandbox&);
  std::string serviceOut;
  std::string agentOut;
};

// Has to stay below the strings it joins: namespace-scope objects in one file are initialised in
// order of definition.
const Case kCases[] = {
    {"first settings file",
     [](Sandbox& sb) {
       MakeAgentDirectory(sb, "/usr/local/agent-a");
       WriteAgentSettings(sb, kFirst, "/usr/local/agent-a");
       // This points to a second complete installation, so only the order of the files decides
       // between the two.
       WriteAgentSettings(sb, kSecond, kAgentDir);
       MakeAgentDirectory(sb);
     },
     "service /usr/local/agent-a|No Error|0\n", "agent /usr/local/agent-a|none\n"},
    {"second file when the first is missing, third not read",
     [](Sandbox& sb) {
       MakeAgentDirectory(sb, "/usr/local/agent-b");
       WriteAgentSettings(sb, kSecond, "/usr/local/agent-b");
       sb.WriteFile(kThird, "not json");
     },
     "service /usr/local/agent-b|No Error|0\n", "agent /usr/local/agent-b|none\n"},
    {"settings file that is not an object of texts counts as failed",
     [](Sandbox& sb) {
       sb.WriteFile(kFirst, R"({"DIRECTORY_PATH": 5})");
       MakeAgentDirectory(sb, "/usr/local/agent-c");
       WriteAgentSettings(sb, kThird, "/usr/local/agent-c");
     },
     "service /usr/local/agent-c|No Error|0\n", "agent /usr/local/agent-c|none\n"},
    {"first file without the service executable: the link, not the other files",
     [](Sandbox& sb) {
       // No bin/vavideved is created here: the settings file is well formed, but the directory it
       // names is not accepted.
       sb.MakeDir("/usr/local/agent-d");
       WriteAgentSettings(sb, kFirst, "/usr/local/agent-d");
       MakeAgentDirectory(sb, "/usr/local/agent-e");
       WriteAgentSettings(sb, kSecond, "/usr/local/agent-e");
       MakeAgentDirectory(sb, "/usr/local/agent-link");
       // The expected directory is the link's target without /bin/vavideved.
       sb.Symlink("/usr/local/agent-link/bin/vavideved", "/usr/bin/vavideved");
     },
     "service /usr/local/agent-link|No Error|0\n", "agent /usr/local/agent-link|none\n"},
    {"nothing but the default directory", [](Sandbox& sb) { MakeAgentDirectory(sb); },
     "{" + kMissingThird + " -1}\nservice " + kAgentDir + "|Install Directory not found|-1\n",
     kMissingThird + "\nagent " + kAgentDir + "|Install Directory not found\n"},
    {"nothing at all", [](Sandbox&) {}, "{" + kMissingThird + " -1}\nservice |Install Directory not found|-1\n",
     kMissingThird + "\nagent |Install Directory not found\n"},
};

TEST(AgentDirectorySearch, SettingsFilesLinkAndDefault) {
  QV_REQUIRE_SANDBOX();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each row keeps one row's files from reaching the next.
    Sandbox sb;
    OverlayAgentPaths(sb);
    c.arrange(sb);
    auto service = sb.Run({AGENTDIR_PROBE_BIN});
    auto agent = sb.Run({AGENTDIR_PROBE_BIN, "agent"});
    EXPECT_EQ(service.out, c.serviceOut) << service.err;
    EXPECT_EQ(agent.out, c.agentOut) << agent.err;
  }
}

}  // namespace
}  // namespace qvtest
