#include "hostutil/agentdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostutil/test_support.h"

namespace hostutil {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A fake install: settings files and agent directories below one temp directory.
class AgentSearchTest : public ::testing::Test {
 protected:
  std::string Settings(int n) const { return m_root / ("etc/settings" + std::to_string(n) + ".json"); }
  std::string Agent(const std::string& name, bool withService) {
    std::string dir = m_root / name;
    std::filesystem::create_directories(dir);
    if (withService) WriteFile(dir + kAgentServiceExecutable, "", 0755);
    return dir;
  }
  void WriteSettings(int n, const std::string& dir, const std::string& extra = "") {
    WriteFile(Settings(n), R"({"DIRECTORY_PATH": ")" + dir + "\"" + extra + "}");
  }
  // Runs the search with a link lookup that reports linkResult and counts its calls.
  TextResult Search(Id& settings, TextResult linkResult, bool printCode = true) {
    AgentDirectorySearch search{{Settings(1), Settings(2), Settings(3)},
                                m_root / "default",
                                [this, linkResult] {
                                  ++m_linkCalls;
                                  return linkResult;
                                },
                                printCode};
    ::testing::internal::CaptureStdout();
    TextResult found = SearchAgentDirectory(settings, search);
    m_printed = ::testing::internal::GetCapturedStdout();
    return found;
  }

  TempDir m_root;
  int m_linkCalls = 0;
  std::string m_printed;
  const TextResult kNoLink{"", Failed("Install Directory not found")};
};

TEST_F(AgentSearchTest, FirstValidSettingsFileWins) {
  WriteSettings(1, Agent("agent1", true));
  WriteSettings(2, Agent("agent2", true));
  Id settings;
  TextResult found = Search(settings, kNoLink);
  EXPECT_EQ(found.Text, m_root / "agent1");
  EXPECT_EQ(found.Result, qvutils::errors::NoError);
  EXPECT_EQ(m_linkCalls, 0);
  EXPECT_EQ(m_printed, "");
}

TEST_F(AgentSearchTest, UnreadableFilesAreSkipped) {
  WriteFile(Settings(1), "not json");
  WriteFile(Settings(2), R"({"DIRECTORY_PATH": 7})");
  WriteSettings(3, Agent("agent3", true));
  Id settings;
  EXPECT_EQ(Search(settings, kNoLink).Text, m_root / "agent3");
  EXPECT_EQ(m_linkCalls, 0);
}

TEST_F(AgentSearchTest, DirectoryWithoutServiceGoesToTheLinkNotTheNextFile) {
  WriteSettings(1, Agent("stale", false));
  WriteSettings(2, Agent("agent2", true), R"(, "SECOND": "read")");
  Id settings;
  TextResult found = Search(settings, {"/opt/linked", qvutils::errors::NoError});
  EXPECT_EQ(found.Text, "/opt/linked");
  EXPECT_EQ(found.Result, qvutils::errors::NoError);
  EXPECT_EQ(m_linkCalls, 1);
  EXPECT_EQ(settings.count("SECOND"), 0u);
  EXPECT_EQ(settings.at("DIRECTORY_PATH"), "/opt/linked");
}

TEST_F(AgentSearchTest, NothingFoundFallsBackToTheDefault) {
  Agent("default", true);
  Id settings{{"Earlier", "kept"}};
  TextResult found = Search(settings, kNoLink);
  EXPECT_EQ(found.Text, m_root / "default");
  // The link's failure comes back with the default directory.
  EXPECT_EQ(found.Result, kNoLink.Result);
  EXPECT_EQ(settings.at("DIRECTORY_PATH"), m_root / "default");
  EXPECT_EQ(settings.at("Earlier"), "kept");
  EXPECT_EQ(m_printed, "{open " + Settings(3) + ": No such file or directory -1}\n");
}

TEST_F(AgentSearchTest, DefaultWithoutServiceIsNotFound) {
  Agent("default", false);
  Id settings;
  TextResult found = Search(settings, kNoLink, false);
  EXPECT_EQ(found.Text, "");
  EXPECT_EQ(found.Result, kNoLink.Result);
  // The daemon prints the failure text alone.
  EXPECT_EQ(m_printed, "open " + Settings(3) + ": No such file or directory\n");
}

TEST(AgentDirectoryFromListing, FindsTheServiceLink) {
  const std::string listing =
      "total 359584\n"
      "lrwxrwxrwx 1 root root         26 Jan 14  2023 addr2line -> x86_64-linux-gnu-addr2line\n"
      "-rwxr-xr-x 1 root root      31040 Nov 21  2024 addpart\n"
      "lrwxrwxrwx 1 root root         41 Mar  3  2024 vavideved -> /opt/my agent/bin/vavideved\n"
      "lrwxrwxrwx 1 root root          4 Mar  3  2024 vi -> vim\n";
  TextResult found = AgentDirectoryFromListing(listing);
  EXPECT_EQ(found.Text, "/opt/my agent");
  EXPECT_EQ(found.Result, qvutils::errors::NoError);

  TextResult missing = AgentDirectoryFromListing("total 0\n-rwxr-xr-x 1 root root 1 Nov 21 2024 vavideved\n");
  EXPECT_EQ(missing.Text, "");
  EXPECT_EQ(missing.Result, Failed("Install Directory not found", -1));
}

}  // namespace
}  // namespace hostutil
