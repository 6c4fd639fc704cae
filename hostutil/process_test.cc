#include "hostutil/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>

#include "qvutils/testing/test_support.h"

namespace hostutil {
namespace {

using qvutils::testing::LogCapture;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Where the programs of the tests get their names.
const TempDir& Programs() {
  static const TempDir dir;
  return dir;
}

// Starts argv once it has exec'd, so that /proc already shows the new program. An ignored
// SIGTERM stays ignored across the exec.
pid_t Start(const std::vector<std::string>& argv, const std::string& program, bool ignoreTerm = false) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (ignoreTerm) signal(SIGTERM, SIG_IGN);
    execv(program.c_str(), raw.data());
    _exit(127);
  }
  close(ready[1]);
  char c;
  while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  return pid;
}

// /bin/sleep run as the program name: through a link of that name, as an installed copy would be.
pid_t StartNamedSleeper(const std::string& name, bool ignoreTerm = false) {
  const std::string link = Programs() / name;
  std::error_code ignored;
  std::filesystem::create_symlink("/bin/sleep", link, ignored);
  return Start({link, "600"}, link, ignoreTerm);
}

// Waits for pid; the raw wait status.
int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits up to about ten seconds for pid; empty when it is still running.
std::optional<int> WaitBriefly(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  return std::nullopt;
}

// A program name no other process on the machine has, short enough for the kernel's command name.
std::string UniqueMarker() {
  std::random_device rd;
  return "qvh" + std::to_string(rd() % 100000000);
}

// Only the process that runs the program is found and ended: not the caller (whose arguments
// name it), not a shell whose $0 is the name, not sleep started with the name as its first word.
TEST(Processes, FindAndKillByNameSparesTheCallerAndBystanders) {
  const std::string marker = UniqueMarker();
  ProcessInstances none = GetPidOfAllInstancesOfProcess(marker);
  EXPECT_TRUE(none.NotRunning);
  EXPECT_TRUE(none.Pids.empty());

  pid_t sleeper = StartNamedSleeper(marker);
  ASSERT_GT(sleeper, 0);
  // The shell waits in itself (no child to outlive it) on a FIFO no one opens.
  const std::string fifo = Programs() / (marker + ".fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<pid_t> bystanders = {
      Start({"sh", "-c", "read x < \"$1\"", marker, fifo}, "/bin/sh"),
      Start({marker, "600"}, "/bin/sleep"),
  };
  ProcessInstances found = GetPidOfAllInstancesOfProcess(marker);
  EXPECT_FALSE(found.NotRunning);
  EXPECT_THAT(found.Pids, ElementsAre(std::to_string(sleeper)));

  pid_t caller = fork();
  if (caller == 0) {
    execl(HOSTUTIL_KILL_CALLER, HOSTUTIL_KILL_CALLER, marker.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(caller, 0);
  int callerStatus = WaitFor(caller);
  EXPECT_TRUE(WIFEXITED(callerStatus) && WEXITSTATUS(callerStatus) == 0) << "caller wait status " << callerStatus;

  std::optional<int> sleeperStatus = WaitBriefly(sleeper);
  if (!sleeperStatus) {
    kill(sleeper, SIGKILL);
    WaitFor(sleeper);
    ADD_FAILURE() << "the named process was not killed";
  } else {
    EXPECT_TRUE(WIFSIGNALED(*sleeperStatus) && WTERMSIG(*sleeperStatus) == SIGTERM)
        << "sleeper wait status " << *sleeperStatus;
  }
  for (pid_t pid : bystanders) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "bystander " << pid << " ended, status " << status;
    kill(pid, SIGKILL);
    WaitFor(pid);
  }
}

// Every instance is asked to end with SIGTERM; signal 9 follows, with a line saying so, only
// for one still there after the wait. The sleepers are this test's children: one that ended
// stays a zombie until it is reaped here, and must not count as still running.
TEST(Processes, KillSendsSigtermAndSignalNineOnlyToInstancesThatStay) {
  struct Case {
    const char* name;
    void (*kill)(const std::string&, std::chrono::milliseconds);
    bool ignoresTerm;
    int endedBy;
  };
  const Case cases[] = {
      {"service, ends on SIGTERM", &KillAllProceesWithName, false, SIGTERM},
      {"service, ignores SIGTERM", &KillAllProceesWithName, true, SIGKILL},
      {"daemon, ends on SIGTERM", &KillAllProceesWithName, false, SIGTERM},
      {"daemon, ignores SIGTERM", &KillAllProceesWithName, true, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = UniqueMarker();
    pid_t sleeper = StartNamedSleeper(marker, c.ignoresTerm);
    ASSERT_GT(sleeper, 0);
    const std::string pid = std::to_string(sleeper);
    std::vector<std::string> lines;
    {
      LogCapture log;
      c.kill(marker, std::chrono::milliseconds(1500));
      lines = log.Lines();
    }
    std::optional<int> status = WaitBriefly(sleeper);
    if (!status) {
      kill(sleeper, SIGKILL);
      WaitFor(sleeper);
      FAIL() << "the named process was left running";
    }
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.endedBy) << "wait status " << *status;
    EXPECT_THAT(lines, Contains("Killing Process Id : " + pid));
    EXPECT_THAT(lines, Contains("Running Command : kill [-15 " + pid + "]"));
    const std::string nineLine = "Process Id : " + pid + " still running after SIGTERM. Killing it with signal 9";
    const bool nine = c.endedBy == SIGKILL;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), nineLine), nine ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Running Command : kill [-9 " + pid + "]"), nine ? 1 : 0);
  }
}

// The signals go straight to the checked process, never through a "kill" looked up in PATH
// (which would also open the gap between check and signal again): a failing one first on PATH is
// not run, while the log still shows the command the signal stands for.
TEST(Processes, KillSignalsDirectlyWhateverKillIsOnPath) {
  struct Case {
    const char* form;
    void (*kill)(const std::string&, std::chrono::milliseconds);
  };
  const Case cases[] = {{"service", &KillAllProceesWithName}, {"daemon", &KillAllProceesWithName}};
  TempDir bin;
  WriteFile(bin / "kill", "#!/bin/sh\nexit 3\n", 0755);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.Path() + ":" + oldPath).c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string marker = UniqueMarker();
    pid_t sleeper = StartNamedSleeper(marker);
    ASSERT_GT(sleeper, 0);
    std::vector<std::string> lines;
    {
      LogCapture log;
      c.kill(marker, std::chrono::milliseconds(1500));
      lines = log.Lines();
    }
    std::optional<int> status = WaitBriefly(sleeper);
    if (!status) {
      kill(sleeper, SIGKILL);
      WaitFor(sleeper);
      ADD_FAILURE() << "the named process was left running";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    EXPECT_THAT(lines, Contains("Killing Process Id : " + std::to_string(sleeper)));
    EXPECT_THAT(lines, Contains("Running Command : kill [-15 " + std::to_string(sleeper) + "]"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Error Running Command"))));
  }
  setenv("PATH", oldPath.c_str(), 1);
}

// A handle reaches the process it was opened for, by pidfd or by start time alike; once that
// process has ended (and was reaped, leaving its id free for reuse) nothing is sent and nothing
// is logged as an error.
TEST(ProcessHandles, SignalOnlyTheProcessThatWasHeld) {
  for (bool usePidfd : {true, false}) {
    SCOPED_TRACE(usePidfd ? "pidfd" : "start time");
    LogCapture log;
    pid_t live = StartNamedSleeper(UniqueMarker());
    pid_t ending = StartNamedSleeper(UniqueMarker());
    ASSERT_GT(live, 0);
    ASSERT_GT(ending, 0);
    ProcessHandle liveHandle(std::to_string(live), usePidfd);
    ProcessHandle endingHandle(std::to_string(ending), usePidfd);
    ASSERT_TRUE(liveHandle.Valid());
    ASSERT_TRUE(endingHandle.Valid());
    if (!usePidfd) {
      EXPECT_FALSE(liveHandle.UsesPidfd());
    }

    kill(ending, SIGKILL);  // ends between the check and the signal
    WaitFor(ending);
    EXPECT_EQ(endingHandle.Signal(SIGTERM), SignalOutcome::Ended);

    EXPECT_EQ(liveHandle.Signal(SIGTERM), SignalOutcome::Sent);
    std::optional<int> status = WaitBriefly(live);
    if (!status) {
      kill(live, SIGKILL);
      WaitFor(live);
      ADD_FAILURE() << "the held process was not signalled";
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    }
    EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("Error Running Command"))));
  }
}

// Without pidfds the start time, read again right before the signal, tells the process that was
// checked from a later one under the same id: a different start time stands for such a reuse.
TEST(ProcessHandles, StartTimeCheckSparesAnotherProcessUnderTheId) {
  pid_t sleeper = StartNamedSleeper(UniqueMarker());
  ASSERT_GT(sleeper, 0);
  const std::string pid = std::to_string(sleeper);
  const std::string start = ProcessStartTime(pid);
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(ProcessStartTime(std::to_string(getpid())).empty(), false);

  EXPECT_EQ(SignalIfStartedAt(pid, std::to_string(std::stoull(start) + 1), SIGTERM), SignalOutcome::Ended);
  EXPECT_EQ(SignalIfStartedAt(pid, "", SIGTERM), SignalOutcome::Ended);
  EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0) << "a process with another start time was signalled";

  EXPECT_EQ(SignalIfStartedAt(pid, start, SIGTERM), SignalOutcome::Sent);
  std::optional<int> status = WaitBriefly(sleeper);
  if (!status) {
    kill(sleeper, SIGKILL);
    WaitFor(sleeper);
    FAIL() << "the process with the checked start time was not signalled";
  }
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  // Reaped: gone, so there is no start time to match.
  EXPECT_EQ(ProcessStartTime(pid), "");
}

// A shell that starts "sleep <seconds>" in the background, says its id and waits; in a process
// group of its own when ownGroup. The shell's id, and the sleeper's through sleeper.
pid_t StartShellWithSleeper(const std::string& seconds, bool ownGroup, pid_t& sleeper) {
  int out[2];
  sleeper = -1;
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (ownGroup) setpgid(0, 0);
    dup2(out[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", ("sleep " + seconds + " & echo $!; wait").c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  // One line: the sleeper holds the pipe open, so there is no end to read up to.
  std::string text;
  char c;
  ssize_t n;
  while ((n = read(out[0], &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && c == '\n') break;
    if (n > 0) text += c;
  }
  close(out[0]);
  if (!text.empty()) sleeper = static_cast<pid_t>(std::stol(text));
  return pid;
}

// Waits up to about ten seconds until pid has ended (a zombie counts).
bool EndsBriefly(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (ProcessStartTime(std::to_string(pid)).empty()) return true;
    usleep(10000);
  }
  return false;
}

// A caller asked to stop ends what it waits for: every child, and the group a child leads (a
// bounded run's program with its own children). A grandchild in the caller's own group, which the
// caller shares with whoever started it, is not signalled.
TEST(Processes, SignalChildrenEndsChildrenAndTheGroupsTheyLead) {
  pid_t inGroup = -1, outside = -1;
  const pid_t leader = StartShellWithSleeper("6021", true, inGroup);
  const pid_t plain = StartShellWithSleeper("6022", false, outside);
  ASSERT_GT(leader, 0);
  ASSERT_GT(plain, 0);
  ASSERT_GT(inGroup, 0);
  ASSERT_GT(outside, 0);

  EXPECT_EQ(SignalChildren(SIGTERM), 2);
  for (pid_t child : {leader, plain}) {
    const std::optional<int> status = WaitBriefly(child);
    if (!status) kill(child, SIGKILL);
    ASSERT_TRUE(status) << child << " was not signalled";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << child;
  }
  EXPECT_TRUE(EndsBriefly(inGroup)) << "the child's own group was not signalled";
  const bool spared = !ProcessStartTime(std::to_string(outside)).empty();
  kill(outside, SIGKILL);
  if (!spared) ADD_FAILURE() << "a grandchild in the caller's own group was signalled";
  EXPECT_EQ(SignalChildren(SIGTERM), 0);
}

}  // namespace
}  // namespace hostutil
