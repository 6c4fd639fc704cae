#include "qvutils/store/accesslogflush.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>

#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/locks.h"
#include "qvutils/store/processes.h"
#include "qvutils/testing/process_test_support.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using logger::AccessLogBuffer;
using logger::AccessLogRemarks;
using logger::ClearAccessLogBuffer;
using logger::ClearAccessLogBuffers;
using logger::FormatHttpAccessLogMessage;
using logger::HttpAccessLogEntry;
using logger::HttpAccessLogHeader;
using logger::SetAccessLogRemarks;
using ::testing::Contains;
using testing::FileText;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ModeOf;
using testing::NamedProcess;
using testing::TempDir;

const auto* const kAgentDirectory =
    ::testing::AddGlobalTestEnvironment(new testing::AgentDirectory({"data/locks", "logs"}));

const std::string kName = "httpaccess";

HttpAccessLogEntry Exchange(const std::string& request, int ifModifiedSince) {
  return {"2024-05-06",
          "10:11:12",
          "4711 | qvusbreport",
          "qvserver.example.net",
          "443",
          "https",
          "No",
          "false",
          ifModifiedSince,
          request,
          "200 OK",
          "application/json",
          "187",
          42};
}

// The lines of an access-log file's text after its header, each without its leading newline.
std::vector<std::string> LinesAfter(const std::string& text, size_t header) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(header));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AccessLogFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearAccessLogBuffer();
    ClearAccessLogBuffers();
  }
  void TearDown() override { std::filesystem::remove(LockFilePath(kName, false)); }

  LogCapture log;  // also the agent directory of the access logs
  const std::string path = logger::AgentDirectory() + "/logs/httpaccess0.log";
};

TEST_F(AccessLogFlush, FirstFlushWritesTheHeaderAndLaterFlushesAppend) {
  SetAccessLogRemarks("first line's remark");
  FormatHttpAccessLogMessage(Exchange("POST /api/usb/report", -1));
  FormatHttpAccessLogMessage(Exchange("GET /data/policy.json", 1));
  const std::string first = AccessLogBuffer();

  CheckLockAndWriteDataToAccessLog(kName, true, false);
  const std::string text = FileText(path);
  ASSERT_EQ(text, HttpAccessLogHeader() + first);
  EXPECT_EQ(ModeOf(path), 0600u);
  // An empty line between the header and the first entry, then the entries in their order.
  const std::vector<std::string> lines = LinesAfter(text, 901);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  EXPECT_THAT(lines[1], HasSubstr("POST /api/usb/report"));
  EXPECT_THAT(lines[1], HasSubstr("first line's remark"));
  EXPECT_THAT(lines[2], HasSubstr("GET /data/policy.json"));
  EXPECT_THAT(lines[2], ::testing::Not(HasSubstr("remark")));
  EXPECT_EQ(AccessLogBuffer(), "");
  EXPECT_EQ(AccessLogRemarks(), "");
  EXPECT_FALSE(std::filesystem::exists(LockFilePath(kName, false)));

  SetAccessLogRemarks("later");
  FormatHttpAccessLogMessage(Exchange("POST /api/usb/report", -1));
  const std::string later = AccessLogBuffer();
  CheckLockAndWriteDataToAccessLog(kName, true, false);
  EXPECT_EQ(FileText(path), text + later);
  EXPECT_EQ(AccessLogBuffer(), "");
}

// A flush of this process that finds its own lock: only with override does it write, and then
// it releases the lock; without override the lock stays with the operation that holds it.
TEST_F(AccessLogFlush, OwnLockIsWrittenOnlyWithOverride) {
  for (bool overrideOwn : {false, true}) {
    SCOPED_TRACE(overrideOwn ? "override" : "no override");
    std::filesystem::remove(path);
    ASSERT_TRUE(CheckAndLockFile(kName, false, false, nullptr, false, 0));
    SetAccessLogRemarks("pending");
    FormatHttpAccessLogMessage(Exchange("POST /api/usb/report", -1));
    SetAccessLogRemarks("for the next line");
    const std::string buffered = AccessLogBuffer();

    CheckLockAndWriteDataToAccessLog(kName, true, overrideOwn);
    EXPECT_THAT(log.Lines(), Contains("Lock is held by the same process."));
    if (overrideOwn) {
      EXPECT_EQ(FileText(path), HttpAccessLogHeader() + buffered);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_EQ(AccessLogBuffer(), "");
    EXPECT_EQ(AccessLogRemarks(), "");
    EXPECT_EQ(std::filesystem::exists(LockFilePath(kName, false)), !overrideOwn);
    std::filesystem::remove(LockFilePath(kName, false));
  }
}

TEST_F(AccessLogFlush, LockOfAnotherAgentProgramWithoutWaitDropsTheLines) {
  TempDir programs;
  NamedProcess holder("/bin/sleep", programs.Path(), "qvinventory", {"60"});
  const std::string lock = LockFilePath(kName, false);
  testing::WriteFile(lock, nlohmann::json{{"pid", holder.PidText()}}.dump(), 0600);
  FormatHttpAccessLogMessage(Exchange("POST /api/usb/report", -1));

  CheckLockAndWriteDataToAccessLog(kName, false, false);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(AccessLogBuffer(), "");
  // The holder keeps its lock.
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("Releasing lock")));
  EXPECT_EQ(nlohmann::json::parse(FileText(lock)).at("pid"), holder.PidText());
}

// A waiting flush is never held up for good: a lock whose id was reused by a process that only
// mentions the agent's service on its command line ("journalctl -fu vavideved", by a stand-in of
// that name) is taken over at once, and a live agent holder is waited for only until the
// flush's bound has passed. Either way the lines are written and the lock released.
TEST_F(AccessLogFlush, WaitingFlushIsNeverHeldUpForGood) {
  TempDir programs;
  const std::string fifo = programs / "never";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::WriteFile(programs / "follower.sh", "#!/bin/sh\nread x < " + fifo + "\n", 0755);
  NamedProcess follower(programs / "follower.sh", programs.Path(), "journalctl", {"-fu", "vavideved"});
  NamedProcess agent("/bin/sleep", programs.Path(), "qvinventory", {"60"});
  const std::string lock = LockFilePath(kName, false);
  struct Case {
    const char* name;
    std::string holder, line;
  } cases[] = {
      {"id reused by a command naming the service", follower.PidText(),
       "The process with pid " + follower.PidText() + " is not Agent Process. Proceeding to lock."},
      {"live agent holder", agent.PidText(),
       "Lock " + lock + " is still held by pid " + agent.PidText() + " after waiting 300 ms. Taking it over."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    testing::WriteFile(lock, nlohmann::json{{"pid", c.holder}}.dump(), 0600);
    FormatHttpAccessLogMessage(Exchange("POST /api/usb/report", -1));
    const std::string buffered = AccessLogBuffer();
    auto flushing = std::async(std::launch::async, [] {
      CheckLockAndWriteDataToAccessLog(kName, true, false, std::chrono::milliseconds(2),
                                       std::chrono::milliseconds(300));
    });
    if (flushing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::filesystem::remove(lock);  // lets the waiting flush end
      flushing.wait();
      ADD_FAILURE() << "the flush waited for a holder that does not count";
      continue;
    }
    EXPECT_EQ(FileText(path), HttpAccessLogHeader() + buffered);
    EXPECT_THAT(log.Text(), HasSubstr(c.line));
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
}

// Eight copies of an agent program flush 100 single lines each into one access log at once:
// once into one file, and once with a size limit of about 40 lines, so that the writers also
// rotate the files under one another.
TEST(AccessLogRace, EightWritersLeaveEveryLineWholeUnderOneHeaderPerFile) {
  constexpr int kWriters = 8, kFlushes = 100;
  const std::string dir = testing::AgentDirectory::Path();
  const std::string logs = dir + "/logs/", settings = dir + "/conf/LoggerDetails.json";
  TempDir programs;
  // Named as one of the agent's programs, so that a writer waits for a live holder.
  const std::string writer = programs / "qvinventory";
  std::filesystem::copy_file(QV_ACCESSLOG_TEST_HELPER, writer);

  struct Case {
    const char* label;
    const char* settings;  // nullptr: none, the default limit of 2000000 bytes
    size_t files;          // 0: more than one
  } cases[] = {
      {"one file", nullptr, 1},
      {"rotating", R"({"MAX_FILE_SIZE":"20000","httpaccess":"1000"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    std::filesystem::remove(settings);
    if (c.settings) testing::WriteFile(settings, c.settings);

    // go: closed to start all writers at once.
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        dup2(go[0], 3);
        execl(writer.c_str(), writer.c_str(), dir.c_str(), kName.c_str(), std::to_string(kFlushes).c_str(), nullptr);
        _exit(127);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // all writers start now
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << " status " << status;
    }

    // The files from the oldest (highest number) to the current one, each a header and lines.
    std::vector<std::string> lines;
    size_t files = 0;
    while (std::filesystem::exists(logs + kName + std::to_string(files) + ".log")) ++files;
    for (size_t n = files; n-- > 0;) {
      const std::string text = FileText(logs + kName + std::to_string(n) + ".log");
      ASSERT_EQ(text.substr(0, 901), HttpAccessLogHeader()) << "file " << n;
      std::vector<std::string> more = LinesAfter(text, 901);
      ASSERT_GE(more.size(), 2u) << "file " << n;
      EXPECT_EQ(more[0], "") << "file " << n;
      lines.insert(lines.end(), more.begin() + 1, more.end());
    }
    if (c.files != 0) {
      EXPECT_EQ(files, c.files);
    } else {
      EXPECT_GT(files, 1u);
    }

    // Every line as its writer formatted it, and each writer's lines in its order.
    std::map<std::string, int> next;  // writer's pid -> number of its next line
    for (pid_t pid : pids) next[std::to_string(pid)] = 0;
    ASSERT_EQ(lines.size(), size_t{kWriters * kFlushes});
    for (size_t n = 0; n < lines.size(); ++n) {
      const std::string& line = lines[n];
      const std::string pid = line.substr(24, line.find(' ', 24) - 24);
      auto it = next.find(pid);
      ASSERT_NE(it, next.end()) << "line " << n << ": " << line;
      const int i = it->second++;
      ClearAccessLogBuffer();
      SetAccessLogRemarks("line " + std::to_string(i));
      // As the writer formats its lines.
      FormatHttpAccessLogMessage({"2024-05-06", "10:11:12", pid + " | contender", "qvserver", "443", "https", "No",
                                  "false", -1, "POST /contender/" + pid, "200 OK", "application/json",
                                  std::to_string(i), i});
      ASSERT_EQ("\n" + line, AccessLogBuffer()) << "line " << n;
    }
    ClearAccessLogBuffer();
    for (const auto& [pid, count] : next) EXPECT_EQ(count, kFlushes) << "writer " << pid;
    EXPECT_FALSE(std::filesystem::exists(LockFilePath(kName, false)));
  }
  std::filesystem::remove(settings);
}

}  // namespace
}  // namespace qvutils
