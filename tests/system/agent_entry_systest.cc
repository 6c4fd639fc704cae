// qvusbagent's entry run as the service manager runs it, in a sandbox with a fake agent install.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"
#include "usb/about/about.h"

namespace qvtest {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kLog = kAgentDir + "/logs/qvagentusb0.log";

class AgentEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SANDBOX();
    OverlayAgentPaths(sb);
    MakeAgentDirectory(sb);
    WriteAgentSettings(sb, "/etc/halvornagent/qvagentsettings.json", kAgentDir);
    // An old daemon: sleep run as "qvusbagent", through a link of that name.
    oldDaemon = sb.Scratch() + "/old/qvusbagent";
    sb.Symlink("/bin/sleep", oldDaemon);
  }
  // Waits until a process runs as "qvusbagent"; its id as the sandbox sees it, empty if none.
  std::string waitForOldDaemon() {
    for (int i = 0; i < 250; ++i) {
      RunResult found = sb.Run({"pgrep", "-x", "qvusbagent"});
      if (found.status == 0) return found.out.substr(0, found.out.find('\n'));
      usleep(20000);
    }
    return {};
  }
  // The log's lines with the date, time and " | <pid> |" prefix cut off.
  std::vector<std::string> logBodies() {
    std::vector<std::string> out;
    for (auto& l : LogLines(sb.ReadFile(kLog))) {
      auto bar = l.find(" | INFO | ");
      out.push_back(bar == std::string::npos ? l : l.substr(bar + 3));
    }
    return out;
  }
  Sandbox sb;
  std::string oldDaemon;
};

// Every other instance is asked to end with SIGTERM; one that ignores it gets signal 9 after
// the wait, and the log says so. The stopper itself and unrelated processes stay.
TEST_F(AgentEntry, StopEndsOtherInstancesButNotItself) {
  struct Case {
    const char* name;
    std::string script;
    int endedBy;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "exec \"$0\" 60", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; exec \"$0\" 60", SIGKILL},
  };
  auto bystander = sb.Spawn({"sleep", "60"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.Remove(kLog);
    auto victim = sb.Spawn({"bash", "-c", c.script, oldDaemon});
    const std::string pid = waitForOldDaemon();
    ASSERT_FALSE(pid.empty());

    auto r = sb.Run({QVUSBAGENT_BIN, "-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(victim.Wait().signal, c.endedBy);
    EXPECT_TRUE(bystander.Running());

    auto log = logBodies();
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(log[0], "Started logging");
    EXPECT_EQ(log[1], "INFO | [" + qvabout::VersionLine("qvusbagent") + "]");
    EXPECT_EQ(log[2], "INFO | [Started logging]");
    EXPECT_EQ(log[3], "INFO | [Entered Main.]");
    EXPECT_EQ(log[4], "INFO | [Received Arguments : [" QVUSBAGENT_BIN " -p]]");
    EXPECT_EQ(log[5], "INFO | [Stopping USB block]");
    std::string all;
    for (auto& l : log) all += l + "\n";
    EXPECT_THAT(all, HasSubstr("INFO | [qvusbagent  exe is running.]\n"));
    EXPECT_THAT(all, HasSubstr("INFO | [Killing Process Id : " + pid + "]\n"));
    EXPECT_THAT(all, HasSubstr("INFO | [Running Command : kill [-15 " + pid + "]]\n"));
    const bool nine = c.endedBy == SIGKILL;
    EXPECT_EQ(all.find("INFO | [Process Id : " + pid + " still running after SIGTERM. Killing it with signal 9]\n") !=
                  std::string::npos,
              nine);
    EXPECT_EQ(all.find("INFO | [Running Command : kill [-9 " + pid + "]]\n") != std::string::npos, nine);
    // A normal end: "Ended logging" from the program, then the marker with its empty line.
    EXPECT_EQ(log[log.size() - 3], "INFO | [Ended logging]");
    EXPECT_EQ(log[log.size() - 2], "Ended logging");
    EXPECT_EQ(log[log.size() - 1], "");
  }
}

TEST_F(AgentEntry, StopWithNoDaemonRunningFindsOnlyItself) {
  auto r = sb.Run({QVUSBAGENT_BIN, "stop"});
  EXPECT_EQ(r.status, 0);
  std::string all;
  for (auto& l : logBodies()) all += l + "\n";
  // The instances are read from /proc: no "ps" runs.
  EXPECT_THAT(all, HasSubstr("[Stopping USB block]\nINFO | [Pids of Running Instances of qvusbagent : ["));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("Running Command : ps")));
  EXPECT_THAT(all, HasSubstr("[qvusbagent  exe is running.]"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("Killing Process Id")));
}

TEST_F(AgentEntry, CommandWords) {
  struct Case {
    std::vector<std::string> args;
    bool start;  // the start path: with no policy file installed it ends with status 1
  };
  const Case cases[] = {
      {{"-t"}, true}, {{"start", "&"}, true}, {{"-T"}, false}, {{"Start"}, false}, {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    sb.Remove(kLog);
    std::vector<std::string> argv{QVUSBAGENT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = sb.Run(argv);
    EXPECT_EQ(r.status, c.start ? 1 : 0);
    EXPECT_EQ(r.out, "");
    auto log = logBodies();
    ASSERT_GE(log.size(), 7u);
    if (c.start) {
      // The daemon rotates its own log: the logger's marker of its first size check follows.
      EXPECT_THAT(log[1], ::testing::StartsWith("Next Slot for log rotation : "));
      EXPECT_EQ(log[2], "INFO | [" + qvabout::VersionLine("qvusbagent") + "]");
      EXPECT_EQ(log[6], "INFO | [Entered getOptionnalMatcher()]");
      EXPECT_EQ(log.back(), "INFO | [open " + kAgentDir + "/data/usb/usb.json: No such file or directory]");
    } else {
      EXPECT_EQ(log[5], "INFO | [Unknown Argument passed to  qvusbagent]");
      EXPECT_EQ(log[6], "INFO | [Exiting]");
      EXPECT_EQ(log[log.size() - 2], "Ended logging");
    }
  }
}

TEST_F(AgentEntry, NoAgentDirectoryEndsWithStatusOneAndNoLog) {
  sb.Remove(kAgentDir);
  sb.Remove("/etc/halvornagent");
  auto r = sb.Run({QVUSBAGENT_BIN, "-t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "open /etc/velkmoor/tarsel_agent/tarselagentsettings.json: No such file or directory\n"
            "Failed to get Agent installed Path\n");
  EXPECT_FALSE(sb.Exists(kAgentDir));
}

// The stop path signals the instance it checked itself (through a process handle), so a "kill"
// program first on PATH, here one that fails, changes nothing; the log keeps its command line.
TEST_F(AgentEntry, StopSignalsTheCheckedProcessWhateverKillIsOnPath) {
  sb.Stub("kill", "#!/bin/sh\nexit 1\n");
  auto victim = sb.Spawn({oldDaemon, "60"});
  const std::string pid = waitForOldDaemon();
  ASSERT_FALSE(pid.empty());

  auto r = sb.Run({QVUSBAGENT_BIN, "-p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(victim.Wait().signal, SIGTERM);
  std::string all;
  for (auto& l : logBodies()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("INFO | [Running Command : kill [-15 " + pid + "]]\n"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("Error Running Command")));
}

}  // namespace
}  // namespace qvtest
