#include "usb/agent/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "usb/agent/signals.h"

#include "usb/agent/test_support.h"

namespace qvusbagent {
namespace {

class PresentDevices : public testing::AgentLogTest {
 protected:
  // A device directory with its uevent file and, optionally, its subsystem link.
  void addDevice(const std::string& rel, const std::string& uevent, const std::string& subsystem = "") {
    const std::string dir = m_dir + "/sys/" + rel;
    std::filesystem::create_directories(dir);
    write(dir + "/uevent", uevent);
    if (!subsystem.empty()) {
      std::filesystem::create_directories(m_dir + "/bus/" + subsystem);
      ASSERT_EQ(symlink((m_dir + "/bus/" + subsystem).c_str(), (dir + "/subsystem").c_str()), 0);
    }
  }
  std::vector<PresentItem> walk(const CompiledMatcher* matcher) {
    Channel<PresentItem> sink;
    std::atomic<bool> quit{false};
    std::thread walker([&] { WalkPresentDevices(m_dir + "/sys", matcher, sink, quit); });
    std::vector<PresentItem> items;
    while (auto item = sink.Receive()) items.push_back(std::move(*item));
    walker.join();
    return items;
  }
};

TEST_F(PresentDevices, WalkReadsUeventsAddsTheSubsystemAndFiltersByEnvironment) {
  addDevice("pci0000:00/usb1/1-1", "MAJOR=189\nDEVTYPE=usb_device\nPRODUCT=781/5567/100\nbroken line\nAFTER=ignored\n",
            "usb");
  addDevice("pci0000:00/usb1/1-1/1-1:1.0", "DEVTYPE=usb_interface\nINTERFACE=8/6/80\n", "usb");
  addDevice("virtual/mem/null", "MAJOR=1\nMINOR=3\nDEVNAME=null\n", "mem");
  // A link back up the tree must not make the walk loop.
  ASSERT_EQ(symlink((m_dir + "/sys").c_str(), (m_dir + "/sys/virtual/mem/null/loop").c_str()), 0);

  auto all = walk(nullptr);
  ASSERT_EQ(all.size(), 3u);

  RuleSet rules;
  ASSERT_TRUE(DecodeRuleSet(R"({"rules": [{"env": {"SUBSYSTEM": "^usb$", "DEVTYPE": "device"}}]})", rules).Ok());
  auto compiled = Compile(rules);
  ASSERT_TRUE(compiled);
  auto usb = walk(&*compiled);
  ASSERT_EQ(usb.size(), 1u);
  const auto& d = usb[0].value();
  EXPECT_EQ(d.directory, m_dir + "/sys/pci0000:00/usb1/1-1");
  const std::map<std::string, std::string> expected = {
      {"MAJOR", "189"}, {"DEVTYPE", "usb_device"}, {"PRODUCT", "781/5567/100"}, {"SUBSYSTEM", "usb"}};
  EXPECT_EQ(d.properties, expected) << "reading stops at the first line without =";
}

TEST_F(PresentDevices, MissingRootIsReportedAndTheQueueCloses) {
  std::filesystem::remove_all(m_dir + "/sys");
  auto items = walk(nullptr);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].error().Message.find("Unable to walk"), std::string::npos);
}

// Info mode ends the program on a signal, so it runs in a child process whose standard error is
// a pipe; the child's log goes to the fixture's log.
class InfoMode : public PresentDevices {
 protected:
  struct Outcome {
    int status = -1;  // exit status; 7: info returned
    std::string err;
  };
  // With terminate, a termination signal is pending before info starts, and the parent reads
  // the pipe only after the child has ended, so a listing larger than the pipe keeps info from
  // finishing first.
  Outcome run(const std::string& rulesText, bool terminate) {
    RuleSet rules;
    EXPECT_TRUE(DecodeRuleSet(rulesText, rules).Ok());
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const std::string root = m_dir + "/sys";
    const pid_t pid = fork();
    if (pid == 0) {
      BlockTerminationSignals();  // as the daemon's start does
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (terminate) kill(getpid(), SIGTERM);
      info(rules, root);
      _exit(7);
    }
    close(fds[1]);
    Outcome out;
    int status = 0;
    if (terminate) waitpid(pid, &status, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (!terminate) waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
  }
  // The lines of text without their date and time ("YYYY/MM/DD HH:MM:SS.uuuuuu ").
  static std::vector<std::string> untimed(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{6} .*"));
      lines.push_back(line.size() > 27 ? line.substr(27) : line);
    }
    return lines;
  }
};

TEST_F(InfoMode, ListsTheAcceptedDevicesOnStandardErrorOnly) {
  addDevice("pci0000:00/usb1/1-1", "DEVTYPE=usb_device\nPRODUCT=781/5567/100\n", "usb");
  addDevice("pci0000:00/usb1/1-1/1-1:1.0", "DEVTYPE=usb_interface\n", "usb");
  addDevice("virtual/mem/null", "MAJOR=1\n", "mem");

  Outcome out = run(R"({"rules": [{"env": {"SUBSYSTEM": "^usb$", "DEVTYPE": "device"}}]})", false);
  EXPECT_EQ(out.status, 7) << "info returns when the listing is complete\n" << out.err;
  EXPECT_EQ(untimed(out.err), (std::vector<std::string>{"Detect device at " + m_dir +
                                                            "/sys/pci0000:00/usb1/1-1 with env map[DEVTYPE:usb_device "
                                                            "PRODUCT:781/5567/100 SUBSYSTEM:usb]",
                                                        "Finished processing existing devices"}))
      << out.err;

  // A pattern that does not compile: nothing listed, the failure reported.
  Outcome bad = run(R"({"rules": [{"env": {"ID_TYPE": "(disk"}}]})", false);
  EXPECT_EQ(bad.status, 7);
  EXPECT_EQ(untimed(bad.err), (std::vector<std::string>{"ERROR: Wrong matcher, err: missing ): (disk",
                                                        "Finished processing existing devices"}))
      << bad.err;

  const std::string log = LogText();
  EXPECT_EQ(Count(log, "| INFO | [Get existing devices...]\n"), 2u) << log;
  for (const char* only : {"Detect device", "Finished processing", "Wrong matcher", "Exiting info mode"})
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(only))) << "standard error only";
}

TEST_F(InfoMode, TerminationSignalEndsTheListingWithStatusZero) {
  // One device's line is larger than the pipe: the listing cannot end before the signal is taken.
  addDevice("pci0000:00/usb1/1-1", "DEVTYPE=usb_device\nHUGE=" + std::string(100000, 'x') + "\n", "usb");
  addDevice("pci0000:00/usb1/1-2", "DEVTYPE=usb_device\n", "usb");

  Outcome out = run(R"({"rules": [{"env": {"SUBSYSTEM": "^usb$"}}]})", true);
  EXPECT_EQ(out.status, 0);
  EXPECT_THAT(out.err, ::testing::Not(::testing::HasSubstr("Finished processing existing devices")));
  const std::string log = LogText();
  EXPECT_THAT(log, ::testing::HasSubstr("| INFO | [Get existing devices...]\n"));
  EXPECT_THAT(log, ::testing::EndsWith("| INFO | [Exiting info mode...]\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Detect device"))) << "standard error only";
}

}  // namespace
}  // namespace qvusbagent
