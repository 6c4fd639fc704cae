#include "qvutils/base/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace qvutils {
namespace {

TEST(Execute, OutcomeOfPrograms) {
  auto ok = Execute("sh", {"-c", "printf 'a\\n\\n'; echo err >&2"});
  EXPECT_TRUE(ok.Succeeded());
  EXPECT_EQ(ok.out, "a\n\n");
  EXPECT_EQ(ok.err, "") << "standard error is discarded unless asked for";

  auto both = Execute("sh", {"-c", "echo out; echo err >&2; exit 3"}, {true, true});
  EXPECT_TRUE(both.started);
  EXPECT_EQ(both.exitStatus, 3);
  EXPECT_EQ(both.out, "out\n");
  EXPECT_EQ(both.err, "err\n");
  EXPECT_EQ(both.FailureText(), "exit status 3");

  auto killed = Execute("sh", {"-c", "kill -9 $$"});
  EXPECT_TRUE(killed.signaled);
  EXPECT_EQ(killed.exitStatus, -1);
  EXPECT_EQ(killed.FailureText(), "signal: killed");

  auto missing = Execute("qv-no-such-program", {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.FailureText(), "exec: \"qv-no-such-program\": executable file not found in $PATH");

  auto noStdin = Execute("cat", {});
  EXPECT_TRUE(noStdin.Succeeded()) << "the child gets no standard input, so cat ends at once";
  EXPECT_EQ(noStdin.out, "");
}

TEST(Execute, LargeOutputOnBothStreamsDoesNotBlock) {
  auto r = Execute("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {true, true});
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

// A time-out ends the program with what it started (its process group), whether it keeps the
// output open, ignores SIGTERM or closes its output and goes on running; a program that ends in
// time is not touched.
TEST(Execute, TimeoutEndsTheProgramAndItsGroup) {
  struct Case {
    const char* name;
    std::string script;
    bool timedOut;
    int signal;
  } cases[] = {
      {"ends in time", "echo done", false, 0},
      {"child holds the output", "sleep 6011 & echo $!; wait", true, SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; sleep 6012 & echo $!; while :; do wait; done", true, SIGKILL},
      {"closes its output", "exec >/dev/null; sleep 6013", true, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOptions options;
    options.timeout = std::chrono::milliseconds(300);
    const ProcessOutcome outcome = Execute("sh", {"-c", c.script}, options);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.timedOut, c.timedOut);
    EXPECT_EQ(outcome.signaled, c.signal != 0);
    EXPECT_EQ(outcome.signal, c.signal);
    if (!c.timedOut) {
      EXPECT_EQ(outcome.out, "done\n");
    }
    // The child the script started in the background ended with it (or is a zombie of init's).
    if (const std::string child = outcome.out.substr(0, outcome.out.find('\n')); c.timedOut && !child.empty()) {
      bool ended = false;
      for (int i = 0; i < 300 && !ended; ++i) {
        ended = kill(std::stoi(child), 0) != 0 || access(("/proc/" + child + "/stat").c_str(), F_OK) != 0;
        if (!ended) {
          std::ifstream stat("/proc/" + child + "/stat");
          std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
          const size_t close = text.rfind(')');
          ended = close != std::string::npos && text.compare(close + 2, 1, "Z") == 0;
        }
        if (!ended) usleep(10000);
      }
      EXPECT_TRUE(ended) << "child " << child << " left running";
    }
  }
}

TEST(StartDetached, StartsWithoutWaitingAndReportsMissingProgram) {
  char dir[] = "/tmp/qvdetachXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/done";
  EXPECT_EQ(StartDetached("sh", {"-c", "sleep 0.2; touch " + marker}), "");
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "returned before the program finished";
  for (int i = 0; i < 100 && access(marker.c_str(), F_OK) != 0; ++i) usleep(50000);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  EXPECT_NE(StartDetached("qv-no-such-program", {}), "");
  unlink(marker.c_str());
  rmdir(dir);
}

TEST(TrimTrailingNewlines, RemovesOnlyTrailingNewlines) {
  std::string s = "\na b\n\n";
  TrimTrailingNewlines(s);
  EXPECT_EQ(s, "\na b");
}

}  // namespace
}  // namespace qvutils
