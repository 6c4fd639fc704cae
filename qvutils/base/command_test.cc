/*
 * Runs real programs, mostly short sh scripts, through Execute and StartDetached and checks their
 * output, exit status and time-outs. Tests that close standard descriptors do it in a forked
 * child, which reports through a pipe or its exit status, so the test runner keeps its own.
 * Time-out scripts can print the pid of a process in their group, and the test then follows that
 * pid through /proc to see that it ended too.
 */
#include "qvutils/base/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "qvutils/base/stdfds.h"

namespace qvutils {
namespace {

TEST(Execute, OutcomeOfPrograms) {
  auto ok = Execute("sh", {"-c", "printf 'a\\n\\n'; echo err >&2"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->Succeeded());
  EXPECT_EQ(ok->out, "a\n\n");
  EXPECT_EQ(ok->err, "") << "standard error is discarded unless asked for";

  auto both = Execute("sh", {"-c", "echo out; echo err >&2; exit 3"}, {true, true});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->exitStatus, 3);
  EXPECT_EQ(both->out, "out\n");
  EXPECT_EQ(both->err, "err\n");
  EXPECT_EQ(both->FailureText(), "exit status 3");

  // The shell kills itself here, so Execute sees a death by signal and not an exit status passed
  // on by a surviving shell.
  auto killed = Execute("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(killed->signaled);
  EXPECT_EQ(killed->exitStatus, -1);
  EXPECT_EQ(killed->FailureText(), "signal: killed");

  auto missing = Execute("qv-no-such-program", {});
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (errors::Error{"exec: \"qv-no-such-program\": executable file not found in $PATH", -1}));

  auto noStdin = Execute("cat", {});
  ASSERT_TRUE(noStdin.has_value());
  EXPECT_TRUE(noStdin->Succeeded()) << "the child gets no standard input, so cat ends at once";
  EXPECT_EQ(noStdin->out, "");
}

// 300000 bytes are more than a pipe holds by default on Linux (64 KiB). If Execute read one pipe
// to its end before the other, the child would block writing standard error while its standard
// output stayed open, and neither side would go on.
TEST(Execute, LargeOutputOnBothStreamsDoesNotBlock) {
  auto r = Execute("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {true, true});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

// True once pid has ended: gone, or a zombie waiting for whoever adopted it.
bool ended(pid_t pid) {
  // Up to 250 looks 20 ms apart, about 5 seconds, since a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The stat line reads like "123 (sleep) S ...". The name in parentheses may itself hold spaces
    // or a ')', so the search is for the last one; the state letter stands two characters after
    // it.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Execute, TimeOutKillsTheWholeProcessGroup) {
  struct Case {
    const char* name;
    const char* script;  // prints the pid of a process that must end with it
  };
  // In the first script exec keeps the shell's pid, so $$ names the sleep itself. In the third the
  // pipe closes early, so Execute stops reading and has to catch the overrun while waiting for the
  // exit.
  const Case cases[] = {
      {"a program that does not end", "echo $$; exec sleep 60"},
      {"a background child keeping the output open", "sleep 60 & echo $!; wait"},
      {"output closed, still running", "echo $$; exec >&-; sleep 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    errors::Result<ProcessOutcome> ran = Execute("sh", {"-c", c.script}, {true, false, std::chrono::milliseconds(500)});
    // Well below the 60 seconds the scripts sleep, so a run that merely waited for them would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(ran.has_value());
    const ProcessOutcome& r = *ran;
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.Succeeded());
    // Asked to end first (SIGTERM), which these scripts obey.
    EXPECT_EQ(r.FailureText(), "timed out, signal: terminated");
    const pid_t pid = std::atoi(r.out.c_str());
    ASSERT_GT(pid, 0) << r.out;
    EXPECT_TRUE(ended(pid)) << "pid " << pid << " outlived the time-out";
  }

  errors::Result<ProcessOutcome> quick =
      Execute("sh", {"-c", "echo done; exit 4"}, {true, false, std::chrono::seconds(20)});
  ASSERT_TRUE(quick.has_value());
  EXPECT_FALSE(quick->timedOut);
  EXPECT_EQ(quick->exitStatus, 4);
  EXPECT_EQ(quick->out, "done\n");
}

// A program started with its standard descriptors closed: the pipes of its first command would
// land on 0, 1 and 2. Runs in a child process, which reports what its commands printed.
std::string outputWithStandardDescriptorsClosed(bool prepare) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    // The report descriptor moves to 10 or above, out of reach of the closing loop and of the
    // pipes that should land on 0 to 2.
    const int fd = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    for (int i = 0; i <= 2; ++i) close(i);
    if (prepare) PrepareStandardDescriptors();
    // Without the preparation, the first pipe takes 0 and 1 and the second one's read end takes 2.
    // The child's output is then already on descriptor 1, where dup2 would change nothing and
    // leave close-on-exec set.
    errors::Result<ProcessOutcome> one = Execute("sh", {"-c", "echo out; echo err >&2"}, {true, true});
    errors::Result<ProcessOutcome> two = Execute("echo", {"again"});
    const std::string text = one && two ? one->out + one->err + two->out : one.error().Message + two.error().Message;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the test runner by fork.
    _exit(0);
  }
  // The parent's own write end must go, or the read loop below would never reach the end of the
  // pipe.
  close(report[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  waitpid(child, nullptr, 0);
  return text;
}

TEST(Execute, ChildrenGetTheirOutputWhenTheProgramStartedWithoutStandardDescriptors) {
  EXPECT_EQ(outputWithStandardDescriptorsClosed(false), "out\nerr\nagain\n");
  EXPECT_EQ(outputWithStandardDescriptorsClosed(true), "out\nerr\nagain\n");
}

TEST(PrepareStandardDescriptors, PutsDevNullOnTheClosedOnesOnly) {
  const pid_t child = fork();
  if (child == 0) {
    // Standard output stays the inherited one; input and error are closed.
    close(STDIN_FILENO);
    close(STDERR_FILENO);
    // readlink adds no terminator; the zeroed buffers and the size less one provide it.
    char before[64] = {}, in[64] = {}, out[64] = {}, err[64] = {};
    ssize_t b = readlink("/proc/self/fd/1", before, sizeof before - 1);
    PrepareStandardDescriptors();
    ssize_t i = readlink("/proc/self/fd/0", in, sizeof in - 1);
    ssize_t o = readlink("/proc/self/fd/1", out, sizeof out - 1);
    ssize_t e = readlink("/proc/self/fd/2", err, sizeof err - 1);
    const bool ok = b > 0 && i > 0 && o > 0 && e > 0 && std::string(in) == "/dev/null" &&
                    std::string(err) == "/dev/null" && std::string(out) == std::string(before) &&
                    (fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) == O_RDWR;
    // Standard error has been replaced in this process, so the verdict travels as the exit status.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A time-out ends the program with what it started (its process group), whether it keeps the
// output open, ignores SIGTERM or closes its output and goes on running; a program that ends in
// time is not touched.
TEST(Execute, TimeoutEndsTheProgramAndItsGroup) {
  // signal is the one that ended the shell, 0 for none. An ignored SIGTERM is inherited by the
  // sleep as well, so that case lasts through kEndGrace until SIGKILL. The script that redirects
  // its output prints no pid, which skips the child check below.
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
    const errors::Result<ProcessOutcome> ran = Execute("sh", {"-c", c.script}, options);
    ASSERT_TRUE(ran.has_value());
    const ProcessOutcome& outcome = *ran;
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
        // Signal 0 sends nothing and just tests whether the pid exists. A zombie still answers it,
        // hence the look at the state letter below.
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
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qvdetachXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/done";
  // The 0.2 second sleep leaves time for the next check to find the marker still absent; the loop
  // after it then waits up to 5 seconds for it.
  EXPECT_EQ(StartDetached("sh", {"-c", "sleep 0.2; touch " + marker}), errors::NoError);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "returned before the program finished";
  for (int i = 0; i < 100 && access(marker.c_str(), F_OK) != 0; ++i) usleep(50000);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  const errors::Error missing = StartDetached("qv-no-such-program", {});
  EXPECT_EQ(missing.Code, -1);
  EXPECT_NE(missing.Message, "");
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
