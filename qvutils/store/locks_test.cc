#include "qvutils/store/locks.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "qvutils/agentdetails/settings.h"
#include "qvutils/base/command.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/agentsettings.h"
#include "qvutils/store/processes.h"
#include "qvutils/testing/process_test_support.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using ::testing::Contains;
using testing::DeadPid;
using testing::FileText;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ModeOf;
using testing::NamedProcess;
using ::testing::Not;
using testing::TempDir;
using testing::WriteFile;

const auto* const kAgentDirectory =
    ::testing::AddGlobalTestEnvironment(new testing::AgentDirectory({"data/locks/userLocks"}));

std::string holderIn(const std::string& path) {
  return nlohmann::json::parse(FileText(path)).at("pid").get<std::string>();
}

void writeLock(const std::string& path, const std::string& holder) {
  WriteFile(path, nlohmann::json{{"pid", holder}}.dump(), 0600);
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

class Locks : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& dir : {Paths().LocksDir, Paths().UserLocksDir}) {
      for (const std::string& name : entriesOf(dir)) std::filesystem::remove(dir + name);
    }
  }

  LogCapture log;
  TempDir programs;  // copies of programs started under chosen names
  const std::string own = GetCurrentPid();
};

TEST_F(Locks, LockFileIsTheLastPathElementInTheChosenDirectory) {
  EXPECT_EQ(Paths().LocksDir, testing::AgentDirectory::Path() + "/data/locks/");
  struct Case {
    const char* resource;
    bool user;
    std::string want;
  } cases[] = {
      {"/var/tmp/update.zip", false, Paths().LocksDir + "update.zip.lock"},
      {"/var/tmp/report.zip", true, Paths().UserLocksDir + "report.zip.lock"},
      {"qvinventory", false, Paths().LocksDir + "qvinventory.lock"},
      {"/var/tmp/downloads/", false, Paths().LocksDir + "downloads.lock"},
  };
  for (const Case& c : cases) EXPECT_EQ(LockFilePath(c.resource, c.user), c.want) << c.resource;
}

TEST_F(Locks, FreeLockIsWrittenWithTheCallersDataAndPid) {
  LockData data{{"url", "http://ds/a?b&c"}, {"size", 12}};
  ASSERT_TRUE(CheckAndLockFile("/var/tmp/update.zip", false, false, &data, false, 0));
  const std::string path = Paths().LocksDir + "update.zip.lock";
  EXPECT_EQ(FileText(path), "{\n\t\"pid\": \"" + own + "\",\n\t\"size\": 12,\n\t\"url\": \"http://ds/a?b\\u0026c\"\n}");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(data.at("pid"), own);
  EXPECT_THAT(log.Text(),
              HasSubstr("| INFO | Lock " + path + " does not exist. Proceeding to lock : /var/tmp/update.zip\n"));
  // Nothing but the lock is left behind.
  EXPECT_EQ(entriesOf(Paths().LocksDir), std::vector<std::string>{"update.zip.lock"});

  mode_t mask = umask(0);
  umask(mask);
  ASSERT_TRUE(CheckAndLockFile("/var/tmp/update.zip", false, false, nullptr, true, 0));
  EXPECT_EQ(ModeOf(Paths().UserLocksDir + "update.zip.lock"), 0777u & ~mask);
  EXPECT_EQ(holderIn(Paths().UserLocksDir + "update.zip.lock"), own);
}

TEST_F(Locks, OwnLockIsRefusedUnlessOverridden) {
  const std::string path = LockFilePath("report", false);
  ASSERT_TRUE(CheckAndLockFile("report", false, false, nullptr, false, 0));
  const std::string first = FileText(path);

  EXPECT_FALSE(CheckAndLockFile("report", true, false, nullptr, false, 0));
  EXPECT_THAT(log.Lines(), Contains("Lock is held by the same process."));
  EXPECT_EQ(FileText(path), first);

  LockData data{{"note", "again"}};
  EXPECT_TRUE(CheckAndLockFile("report", false, true, &data, false, 0));
  EXPECT_THAT(log.Lines(), Contains("Overriding lock held by current process."));
  EXPECT_EQ(nlohmann::json::parse(FileText(path)), (nlohmann::json{{"pid", own}, {"note", "again"}}));
}

TEST_F(Locks, HoldersThatNoLongerCountAreTakenOver) {
  NamedProcess editor("/bin/sleep", programs.Path(), "editor", {"60"});
  NamedProcess agent("/bin/sleep", programs.Path(), "qvpatchscan", {"60"});
  const std::string dead = DeadPid();
  struct Case {
    std::string holder;
    int mode;
    std::string line;
  } cases[] = {
      {dead, 0, "The process with pid " + dead + " is dead. Proceeding to lock."},
      {editor.PidText(), 0, "The process with pid " + editor.PidText() + " is not Agent Process. Proceeding to lock."},
      // A program that must run once, and the id now belongs to another of the agent's programs.
      {agent.PidText(), 1, "Old pid is assigned to another new agent process. Proceeding to lock."},
  };
  for (const Case& c : cases) {
    const std::string path = LockFilePath("qvinventory", false);
    writeLock(path, c.holder);
    EXPECT_TRUE(CheckAndLockFile("qvinventory", false, false, nullptr, false, c.mode)) << c.line;
    EXPECT_EQ(holderIn(path), own) << c.line;
    EXPECT_THAT(log.Text(), HasSubstr("| INFO | " + c.line + "\n"));
  }
}

TEST_F(Locks, LiveAgentHolderIsRefusedWithoutWaitAndWaitedForWithIt) {
  NamedProcess agent("/bin/sleep", programs.Path(), "qvtaskengine", {"60"});
  const std::string path = LockFilePath("/var/tmp/store.zip", false);
  writeLock(path, agent.PidText());
  const std::string held = FileText(path);

  EXPECT_FALSE(CheckAndLockFile("/var/tmp/store.zip", false, false, nullptr, false, 0));
  // In mode 1 too, when the holder is the program named.
  writeLock(LockFilePath("qvtaskengine", false), agent.PidText());
  EXPECT_FALSE(CheckAndLockFile("qvtaskengine", false, false, nullptr, false, 1));
  EXPECT_EQ(FileText(path), held);
  EXPECT_THAT(log.Lines(), Contains("File is currently locked by pid :  " + agent.PidText()));

  std::atomic<bool> done{false};
  auto waiter = std::async(std::launch::async, [&] {
    bool got = CheckAndLockFile("/var/tmp/store.zip", true, false, nullptr, false, 0, std::chrono::milliseconds(2));
    done = true;
    return got;
  });
  // The holder keeps the lock until the once-every-12-polls line shows it still has it.
  const std::string stillLocked = "File is still locked by pid :  " + held;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.Text().find(stillLocked) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(log.Lines(), Contains(stillLocked));
  EXPECT_FALSE(done);
  EXPECT_EQ(FileText(path), held);

  std::filesystem::remove(path);  // the holder releases
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(holderIn(path), own);
  EXPECT_THAT(log.Lines(), Contains("Lock was released. Proceeding to lock."));
}

// A live agent holder is waited for only up to the bound: then the lock is refused, or taken
// over when the caller asks for that, each with a line that says so.
TEST_F(Locks, WaitForALiveHolderEndsAtItsBound) {
  NamedProcess agent("/bin/sleep", programs.Path(), "qvtaskengine", {"60"});
  const std::string path = LockFilePath("/var/tmp/bounded.zip", false);
  const std::string stillHeld = "Lock " + path + " is still held by pid " + agent.PidText() + " after waiting 200 ms. ";
  struct Case {
    AfterLockWait after;
    bool taken;
    std::string line;
  } cases[] = {{AfterLockWait::Fail, false, stillHeld + "Not locking."},
               {AfterLockWait::TakeOver, true, stillHeld + "Taking it over."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    writeLock(path, agent.PidText());
    EXPECT_EQ(CheckAndLockFile("/var/tmp/bounded.zip", true, false, nullptr, false, 0, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(200), c.after),
              c.taken);
    EXPECT_EQ(holderIn(path), c.taken ? own : agent.PidText());
    EXPECT_THAT(log.Text(), HasSubstr(c.line));
  }
}

TEST_F(Locks, EmptyLockFileInMode1IsRefusedWhileAnotherInstanceRuns) {
  const std::string program = "qvprog" + own;
  struct Case {
    int mode;
    int instances;
    bool taken;
    std::string content = "";
  } cases[] = {{1, 1, true},
               {1, 2, false},
               {0, 2, true},
               // A lock file that cannot be judged counts as no lock, in mode 1 too.
               {1, 2, false, "{\"pid\": 42}"},
               {1, 1, true, "{\"pid\": 42}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.instances << " instances, content "
                                      << c.content);
    std::vector<std::unique_ptr<NamedProcess>> running;
    // Instances run the program itself: copies of the same name, each in a directory of its own.
    for (int i = 0; i < c.instances; ++i) {
      const std::string dir = programs / std::to_string(i);
      std::filesystem::create_directories(dir);
      running.push_back(std::make_unique<NamedProcess>("/bin/sleep", dir, program, std::vector<std::string>{"60"}));
    }
    const std::string path = LockFilePath(program, false);
    WriteFile(path, c.content);
    EXPECT_EQ(CheckAndLockFile(program, false, false, nullptr, false, c.mode), c.taken);
    if (c.taken) {
      EXPECT_EQ(holderIn(path), own);
    } else {
      EXPECT_EQ(FileText(path), c.content);
      EXPECT_THAT(log.Lines(), Contains(program + "  exe is already running. Cannot Start a New One"));
    }
  }
}

// A lock file that does not name its holder as a process id in decimal text cannot be judged:
// it is a stale lock, taken over by CheckAndLockFile and removed only by an overriding
// UnlockFile.
TEST_F(Locks, LockFileThatCannotBeJudgedIsStale) {
  const std::string path = LockFilePath("odd", false);
  for (const std::string content : {
           "{\"pid\": 12345}",  // a number, not a text
           "{\"pid\": null}",
           "{\"pid\": [\"1\"]}",
           "{\"pid\": {\"id\": \"1\"}}",
           "{\"owner\": \"x\"}",  // no holder at all
           "{\"pid\": \"\"}",
           "{\"pid\": \"12ab\"}",
           "{\"pid\": \"-1\"}",  // would be an option to kill and ps
           "{\"pid\": \"0\"}",
           "{\"pid\": \"99999999999999999999\"}",
           "[\"pid\", \"1\"]",  // not an object
           "\"1234\"",
           "{\"pid\": \"12",  // unreadable JSON
           "not json",
       }) {
    SCOPED_TRACE(content);
    WriteFile(path, content);
    EXPECT_TRUE(CheckAndLockFile("odd", false, false, nullptr, false, 0));
    EXPECT_EQ(holderIn(path), own);

    WriteFile(path, content);
    EXPECT_FALSE(UnlockFile("odd", false, false));
    EXPECT_EQ(FileText(path), content);
    EXPECT_TRUE(UnlockFile("odd", true, false));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("Recovered from Panic"))));
}

// The library never makes a lock file a symbolic link, so one at the lock path is no one's lock:
// it is removed as stale and the lock taken, whether it points nowhere or at a file that names a
// live agent holder. Read through the link, that file would be judged in place of the lock.
TEST_F(Locks, SymbolicLinkAtTheLockPathIsRemovedAsStale) {
  NamedProcess agent("/bin/sleep", programs.Path(), "qvtaskengine", {"60"});
  TempDir elsewhere;
  const std::string heldElsewhere = elsewhere / "held.lock";
  writeLock(heldElsewhere, agent.PidText());
  const std::string path = LockFilePath("/var/tmp/linked.zip", false);
  for (const std::string& target : {elsewhere / "missing.lock", heldElsewhere}) {
    SCOPED_TRACE(target);
    std::filesystem::create_symlink(target, path);
    auto taking = std::async(std::launch::async, [] {
      return CheckAndLockFile("/var/tmp/linked.zip", true, false, nullptr, false, 0, std::chrono::milliseconds(10));
    });
    if (taking.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      std::filesystem::remove(path);  // lets a spinning or waiting call end
      taking.wait();
      std::filesystem::remove(path);
      ADD_FAILURE() << "a symbolic link at the lock path was not taken";
      continue;
    }
    EXPECT_TRUE(taking.get());
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(holderIn(path), own);
    EXPECT_EQ(holderIn(heldElsewhere), agent.PidText());  // the link's target is left alone
    EXPECT_THAT(log.Text(), HasSubstr("Lock " + path + " is a symbolic link. Removing it as stale."));
    std::filesystem::remove(path);
  }
}

TEST_F(Locks, UnlockFileRemovesOwnLocksAndOthersOnlyWithOverride) {
  const std::string path = LockFilePath("/var/tmp/update.zip", false);
  struct Case {
    std::string holder;  // empty: no lock file
    bool override;
    bool removed;
    std::string line;
  } cases[] = {
      {own, false, true, "Releasing lock :  " + path},
      {"999999", false, false, "Cannot release lock held by 999999 on /var/tmp/update.zip"},
      {"999998", true, true, "Overriding lock held by 999998 process."},
      {"", false, false, "Lock file was not found :  " + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (!c.holder.empty()) writeLock(path, c.holder);
    EXPECT_EQ(UnlockFile("/var/tmp/update.zip", c.override, false), c.removed);
    EXPECT_EQ(std::filesystem::exists(path), !c.removed && !c.holder.empty());
    EXPECT_THAT(log.Text(), HasSubstr(c.line));
    std::filesystem::remove(path);
  }
}

// A holder that is killed while it is waited for leaves its file behind; the wait must notice
// that it died, as the first judgement does, rather than wait for the file to go.
TEST_F(Locks, WaitEndsWhenTheHolderIsKilledWhileWaitedFor) {
  const std::string holderProgram = programs / "qvfilescan";  // one of the agent's programs
  std::filesystem::copy_file(QV_LOCKS_TEST_HELPER, holderProgram);
  const std::string resource = "/var/tmp/killed.zip";
  const std::string path = LockFilePath(resource, false);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    dup2(out[1], 1);
    execl(holderProgram.c_str(), holderProgram.c_str(), testing::AgentDirectory::Path().c_str(), resource.c_str(),
          "hold", nullptr);
    _exit(127);
  }
  close(out[1]);
  struct Killer {
    pid_t pid;
    void operator()() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);  // reaped: a zombie would still answer to kill -s 0
      pid = -1;
    }
    ~Killer() { (*this)(); }
  } killHolder{holder};
  char line[16] = {};
  ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
  close(out[0]);
  ASSERT_STREQ(line, "1\n");
  const std::string held = std::to_string(holder);

  auto waiter = std::async(std::launch::async, [&] {
    return CheckAndLockFile(resource, true, false, nullptr, false, 0, std::chrono::milliseconds(2));
  });
  // Once the holder has been judged a live agent program, the waiter waits.
  const std::string judged = "Agent Process for pid : " + held + " is qvfilescan";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.Text().find(judged) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_THAT(log.Text(), HasSubstr(judged));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "it did not wait";

  killHolder();
  const bool ended = waiter.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) std::filesystem::remove(path);  // so that the waiting thread can end
  ASSERT_TRUE(ended) << "the wait went on after its holder was killed";
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(holderIn(path), own);
  // Killed between the test of its id and the look at its "ps" line, it counts as foreign instead.
  EXPECT_THAT(log.Text(),
              ::testing::AnyOf(
                  HasSubstr("| INFO | The process with pid " + held + " is dead. Proceeding to lock.\n"),
                  HasSubstr("| INFO | The process with pid " + held + " is not Agent Process. Proceeding to lock.\n")));
}

// The reporter flushes the access log under its lock: while it runs, the agent's other programs
// must leave its lock alone.
TEST_F(Locks, LiveReporterIsAnAgentHolder) {
  NamedProcess report("/bin/sleep", programs.Path(), "qvusbreport", {"60"});
  const std::string path = LockFilePath("/var/tmp/access.log", false);
  writeLock(path, report.PidText());
  EXPECT_FALSE(CheckAndLockFile("/var/tmp/access.log", false, false, nullptr, false, 0));
  EXPECT_EQ(holderIn(path), report.PidText());
  EXPECT_THAT(log.Text(), HasSubstr("| INFO | Agent Process for pid : " + report.PidText() + " is qvusbreport\n"));
}

// Start-up makes the directories that the library's lock files go to.
TEST(LockDirectories, AreMadeAtStartUp) {
  TempDir agent;
  agentdetails::LocalAgentSettings()[agentdetails::kDirectoryPathKey] = agent.Path();
  CreateAllSubDirectoriesIfNeeded();
  agentdetails::LocalAgentSettings().clear();
  const LibraryPaths relative;  // the paths before the agent directory is put in front
  for (const std::string& dir : {relative.LocksDir, relative.UserLocksDir}) {
    EXPECT_TRUE(std::filesystem::is_directory(agent.Path() + dir)) << dir;
  }
}

// Two processes that both find no lock file: exactly one may get it.
TEST_F(Locks, RaceForAFreeLockHasExactlyOneWinner) {
  // Named as one of the agent's programs, so that the loser sees a live agent holder.
  const std::string contender = programs / "qvfilescan";
  std::filesystem::copy_file(QV_LOCKS_TEST_HELPER, contender);
  const std::string resource = "/var/tmp/race.zip";
  const std::string path = LockFilePath(resource, false);

  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  struct Child {
    pid_t pid;
    int in;     // its standard input: a line starts its next round, closing it ends it
    FILE* out;  // its standard output: one answer per line
  };
  auto start = [&] {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(go[0], 3);
      execl(contender.c_str(), contender.c_str(), testing::AgentDirectory::Path().c_str(), resource.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return Child{pid, in[1], fdopen(out[0], "r")};
  };
  auto answer = [](const Child& child) {
    char line[16] = {};
    std::string text = fgets(line, sizeof line, child.out) ? line : "no answer";
    TrimTrailingNewlines(text);
    return text;
  };
  Child a = start(), b = start();
  close(go[0]);
  // However the test ends, the contenders see their inputs close and end.
  struct Reaper {
    std::vector<Child> children;
    int go;
    ~Reaper() {
      close(go);
      for (const Child& child : children) {
        close(child.in);
        fclose(child.out);
        waitpid(child.pid, nullptr, 0);
      }
    }
  } reaper{{a, b}, go[1]};

  constexpr int kRounds = 300;
  int oneWinner = 0;
  for (int round = 0; round < kRounds; ++round) {
    // One write wakes both at once.
    ASSERT_EQ(write(go[1], "ab", 2), 2);
    std::string ra = answer(a), rb = answer(b);
    if ((ra == "1" && rb == "0") || (ra == "0" && rb == "1")) {
      ++oneWinner;
    } else {
      ADD_FAILURE() << "round " << round << ": the contenders answered " << ra << " and " << rb;
    }
    std::filesystem::remove(path);
    ASSERT_EQ(write(a.in, "n", 1), 1);
    ASSERT_EQ(write(b.in, "n", 1), 1);
    ASSERT_EQ(answer(a), "ready");
    ASSERT_EQ(answer(b), "ready");
  }
  EXPECT_EQ(oneWinner, kRounds);
}

// Holders that release the lock and end while others judge it: a waiter must never take over
// a lock as "dead" after it has been released and taken again. Several churning contenders,
// each a row of short-lived holders; two holders at once show in the marker file.
TEST_F(Locks, HoldersEndingWhileJudgedNeverGiveTwoHolders) {
  const std::string contender = programs / "qvfilescan";
  std::filesystem::copy_file(QV_LOCKS_TEST_HELPER, contender);
  const std::string marker = programs / "held";
  constexpr int kContenders = 6, kHolders = 60;
  std::vector<pid_t> pids;
  for (int i = 0; i < kContenders; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(contender.c_str(), contender.c_str(), testing::AgentDirectory::Path().c_str(), "/var/tmp/churn.zip",
            "churn", std::to_string(kHolders).c_str(), marker.c_str(), nullptr);
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: two holders at once";
  }
  EXPECT_FALSE(std::filesystem::exists(LockFilePath("/var/tmp/churn.zip", false)));
}

}  // namespace
}  // namespace qvutils

namespace qvutils {
namespace {

// The run lock: one holder at a time (another process, or another opening in this one, finds it
// busy), released by the holder's end however it ends (a killed holder leaves the file, not the
// lock), never given when the lock file cannot be opened.
TEST_F(Locks, RunLockHasOneHolderUntilItEnds) {
  const std::string path = Paths().LocksDir + "qvrunlocktest.instance.lock";
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const RunLock lock = TakeRunLock("qvrunlocktest");
    const char state = lock.state == RunLock::State::Held ? 'H' : 'x';
    (void)!write(ready[1], &state, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  EXPECT_EQ(state, 'H');
  EXPECT_EQ(holderIn(path), std::to_string(holder));
  EXPECT_EQ(ModeOf(path), 0600u);

  EXPECT_EQ(TakeRunLock("qvrunlocktest").state, RunLock::State::Busy);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  {
    const RunLock mine = TakeRunLock("qvrunlocktest");
    EXPECT_EQ(mine.state, RunLock::State::Held);
    EXPECT_EQ(holderIn(path), GetCurrentPid());
    EXPECT_EQ(TakeRunLock("qvrunlocktest").state, RunLock::State::Busy);
  }
  EXPECT_EQ(TakeRunLock("qvrunlocktest").state, RunLock::State::Held);

  // A longer content left by an earlier holder is replaced whole.
  WriteFile(path, "{\n\t\"pid\": \"4194304\"\n}" + std::string(100, ' '), 0600);
  {
    const RunLock mine = TakeRunLock("qvrunlocktest");
    EXPECT_EQ(FileText(path), "{\n\t\"pid\": \"" + GetCurrentPid() + "\"\n}");
  }

  // A directory where the lock file belongs: no lock, and why.
  std::filesystem::create_directories(Paths().LocksDir + "qvunusable.instance.lock");
  const RunLock refused = TakeRunLock("qvunusable");
  EXPECT_EQ(refused.state, RunLock::State::Failed);
  EXPECT_THAT(refused.failure, HasSubstr("qvunusable.instance.lock"));
  std::filesystem::remove(Paths().LocksDir + "qvunusable.instance.lock");
}

}  // namespace
}  // namespace qvutils
