/*
 * Tests the agent directory search against fake installs in a temp directory, and the parsing of
 * the /usr/bin listing against fixed text. The fixture builds settings files and agent
 * directories, then Search runs the real library search with the file list, default directory and
 * link lookup replaced, so an agent installed on the test machine has no influence. Each search
 * leaves its link call count and its printed text in the fixture for the test to check.
 */
#include "hostutil/agentdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "hostutil/test_support.h"

namespace hostutil {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A fake install: settings files and agent directories below one temp directory.
class AgentSearchTest : public ::testing::Test {
 protected:
  // Static so that the lambda without captures in the test of the three printing ways can call it.
  static qvutils::errors::Result<std::string> kNoLinkFound() { return Failed("Install Directory not found"); }
  std::string Settings(int n) const { return m_root / ("etc/settings" + std::to_string(n) + ".json"); }
  // The executable's constant is appended without a separator, so it has to begin with a slash.
  // Without the service the directory still exists, which lets tests tell a stale install from a
  // missing one.
  std::string Agent(const std::string& name, bool withService) {
    std::string dir = m_root / name;
    std::filesystem::create_directories(dir);
    if (withService) WriteFile(dir + kAgentServiceExecutable, "", 0755);
    return dir;
  }
  void WriteSettings(int n, const std::string& dir, const std::string& extra = "") {
    // The extra text goes in unescaped after the directory value, so it must bring its own leading
    // comma: with the SECOND entry used below the file reads {"DIRECTORY_PATH": "<dir>", "SECOND":
    // "read"}.
    WriteFile(Settings(n), R"({"DIRECTORY_PATH": ")" + dir + "\"" + extra + "}");
  }
  // Runs the search with a link lookup that reports linkResult and counts its calls.
  AgentDirectoryFound Search(Id& settings, qvutils::errors::Result<std::string> linkResult, bool printCode = true) {
    qvutils::AgentDirectorySearch search = ServiceAgentDirectorySearch(
        [this, linkResult] {
          // Counts across calls of Search without a reset; the tests here call it once each, so 0
          // or 1 tells whether the link was consulted.
          ++m_linkCalls;
          return linkResult;
        },
        printCode ? PrintSettingsFailureWithCode : PrintSettingsFailureText);
    search.SettingsFiles = {Settings(1), Settings(2), Settings(3)};
    search.DefaultDirectory = m_root / "default";
    ::testing::internal::CaptureStdout();
    AgentDirectoryFound found = qvutils::SearchAgentDirectory(settings, search);
    // Ends the capture begun just before the search, so m_printed holds what the search itself
    // wrote.
    m_printed = ::testing::internal::GetCapturedStdout();
    return found;
  }

  TempDir m_root;
  int m_linkCalls = 0;
  std::string m_printed;
  const qvutils::errors::Result<std::string> kNoLink{Failed("Install Directory not found")};
};

TEST_F(AgentSearchTest, FirstValidSettingsFileWins) {
  WriteSettings(1, Agent("agent1", true));
  WriteSettings(2, Agent("agent2", true));
  Id settings;
  AgentDirectoryFound found = Search(settings, kNoLink);
  EXPECT_EQ(found.Directory, m_root / "agent1");
  EXPECT_EQ(found.Status, qvutils::errors::NoError);
  // The link lookup is a fallback, so it must not run once a settings file has given a valid
  // directory.
  EXPECT_EQ(m_linkCalls, 0);
  EXPECT_EQ(m_printed, "");
}

TEST_F(AgentSearchTest, UnreadableFilesAreSkipped) {
  WriteFile(Settings(1), "not json");
  // This is valid JSON, but a number cannot go into a map of strings, so the file counts as
  // unreadable just like the malformed one.
  WriteFile(Settings(2), R"({"DIRECTORY_PATH": 7})");
  WriteSettings(3, Agent("agent3", true));
  Id settings;
  EXPECT_EQ(Search(settings, kNoLink).Directory, m_root / "agent3");
  EXPECT_EQ(m_linkCalls, 0);
}

// A file that can be read ends the walk through the files, even if its directory lacks the
// service. The search then goes on to the link.
TEST_F(AgentSearchTest, DirectoryWithoutServiceGoesToTheLinkNotTheNextFile) {
  WriteSettings(1, Agent("stale", false));
  WriteSettings(2, Agent("agent2", true), R"(, "SECOND": "read")");
  Id settings;
  AgentDirectoryFound found = Search(settings, std::string("/opt/linked"));
  EXPECT_EQ(found.Directory, "/opt/linked");
  EXPECT_EQ(found.Status, qvutils::errors::NoError);
  EXPECT_EQ(m_linkCalls, 1);
  // SECOND stands in the second file alone, so its absence proves that this file was not read.
  EXPECT_EQ(settings.count("SECOND"), 0u);
  // The search writes the directory it settled on back into the map, replacing the stale one from
  // the first file.
  EXPECT_EQ(settings.at("DIRECTORY_PATH"), "/opt/linked");
}

TEST_F(AgentSearchTest, NothingFoundFallsBackToTheDefault) {
  Agent("default", true);
  Id settings{{"Earlier", "kept"}};
  AgentDirectoryFound found = Search(settings, kNoLink);
  EXPECT_EQ(found.Directory, m_root / "default");
  // The link's failure comes back with the default directory.
  EXPECT_EQ(found.Status, kNoLink.error());
  EXPECT_EQ(settings.at("DIRECTORY_PATH"), m_root / "default");
  // The map is updated in place, so entries from before the search survive.
  EXPECT_EQ(settings.at("Earlier"), "kept");
  // All three files are missing, yet one line is printed, and it names the third.
  EXPECT_EQ(m_printed, "{open " + Settings(3) + ": No such file or directory -1}\n");
}

TEST_F(AgentSearchTest, DefaultWithoutServiceIsNotFound) {
  Agent("default", false);
  Id settings;
  AgentDirectoryFound found = Search(settings, kNoLink, false);
  EXPECT_EQ(found.Directory, "");
  EXPECT_EQ(found.Status, kNoLink.error());
  // The daemon prints the failure text alone.
  EXPECT_EQ(m_printed, "open " + Settings(3) + ": No such file or directory\n");
}

// One search under every program: only what is printed of an unreadable last settings file
// differs (the library prints nothing).
TEST_F(AgentSearchTest, EachProgramPrintsAnUnreadableSettingsFileItsWay) {
  Agent("default", true);
  const std::string failure = "open " + Settings(3) + ": No such file or directory";
  struct Caller {
    const char* name;
    std::function<void(const qvutils::errors::Error&)> print;
    std::string printed;
  } callers[] = {
      {"service programs", PrintSettingsFailureWithCode, "{" + failure + " -1}\n"},
      {"daemon", PrintSettingsFailureText, failure + "\n"},
      {"library", nullptr, ""},
  };
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.name);
    qvutils::AgentDirectorySearch search = ServiceAgentDirectorySearch([] { return kNoLinkFound(); }, c.print);
    search.SettingsFiles = {Settings(1), Settings(2), Settings(3)};
    search.DefaultDirectory = m_root / "default";
    // A fresh map for each caller keeps the directory stored by the previous search out of this
    // one.
    Id settings;
    ::testing::internal::CaptureStdout();
    const AgentDirectoryFound found = qvutils::SearchAgentDirectory(settings, search);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(found.Directory, m_root / "default");
  }
}

// The directory contains a space and other links surround the line, so neither splitting at spaces
// nor taking the first arrow would pass. The second listing has the name without an arrow and must
// fail.
TEST(AgentDirectoryFromListing, FindsTheServiceLink) {
  const std::string listing =
      "total 359584\n"
      "lrwxrwxrwx 1 root root         26 Jan 14  2023 addr2line -> x86_64-linux-gnu-addr2line\n"
      "-rwxr-xr-x 1 root root      31040 Nov 21  2024 addpart\n"
      "lrwxrwxrwx 1 root root         41 Mar  3  2024 vavideved -> /opt/my agent/bin/vavideved\n"
      "lrwxrwxrwx 1 root root          4 Mar  3  2024 vi -> vim\n";
  qvutils::errors::Result<std::string> found = AgentDirectoryFromListing(listing);
  EXPECT_EQ(found.value_or(""), "/opt/my agent");
  EXPECT_EQ(found.error(), qvutils::errors::NoError);

  qvutils::errors::Result<std::string> missing =
      AgentDirectoryFromListing("total 0\n-rwxr-xr-x 1 root root 1 Nov 21 2024 vavideved\n");
  EXPECT_EQ(missing.value_or(""), "");
  EXPECT_EQ(missing.error(), Failed("Install Directory not found", -1));
}

}  // namespace
}  // namespace hostutil
