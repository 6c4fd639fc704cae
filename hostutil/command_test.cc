/*
 * Runs real programs, mostly small shell scripts written to a temp directory, to check output,
 * status codes, background starts and log lines. The same command often goes through both
 * RunCommand and RunProgram, since the first drops a failing program's output and the second keeps
 * it. The logging test gives each caller a log file of its own and compares the lines found there.
 */
#include "hostutil/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "hostutil/test_support.h"
#include "qvutils/logger/logger.h"

namespace hostutil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;

// It has no slash, so it is looked up in PATH and the start itself fails.
const std::string kMissingProgram = "qvhostutil-no-such-program";

class RunCommandTest : public ::testing::Test {
 protected:
  // A shell script in the temp directory; returns its absolute path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = m_dir / name;
    // The shebang line and mode 0755 let the script be started by its path, as the runner uses no
    // shell.
    WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }
  TempDir m_dir;
};

// Trailing newlines are cut and inner ones kept: the first script prints x, y and an empty line,
// and "x\ny" is expected. Exit 3 gives "3" and -2; a kill gives "-1" and -2. The literal $HOME
// shows that no shell expands the arguments.
TEST_F(RunCommandTest, OutputStatusAndCode) {
  struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string wantOutput;
    std::string wantStatus;
    int wantCode;
  } cases[] = {
      {"success", Script("ok", "printf 'x\\ny\\n\\n'"), {}, "x\ny", "No Error", 0},
      {"non-zero exit keeps the output", Script("three", "printf 'a\\n\\n'; exit 3"), {}, "a", "3", -2},
      {"ended by a signal", Script("killed", "printf 'b\\n'; kill -9 $$"), {}, "b", "-1", -2},
      {"arguments are passed as they are", "printf", {"%s|%s", "a b", "$HOME"}, "a b|$HOME", "No Error", 0},
      {"standard input is empty", "cat", {}, "", "No Error", 0},
      {"standard error is not collected", Script("err", "echo out; echo err >&2"), {}, "out", "No Error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qvutils::errors::Result<std::string> r = RunCommand(c.program, c.args);
    // "<failed>" stands in for a missing value, so a failing case passes only if RunCommand
    // returned no output at all.
    EXPECT_EQ(r.value_or("<failed>"), c.wantCode == 0 ? c.wantOutput : "<failed>");
    EXPECT_EQ(r.error().Message, c.wantStatus);
    EXPECT_EQ(r.error().Code, c.wantCode);
    // The output of a program that failed comes with the logged run.
    const auto ran = RunProgram(c.program, c.args);
    EXPECT_EQ(OutputOf(ran), c.wantOutput);
    // The program has run a second time here, and both ways must report the same status.
    EXPECT_EQ(qvutils::StatusOf(ran), r.error());
  }
}

TEST_F(RunCommandTest, ProgramThatCannotRun) {
  const qvutils::errors::Result<std::string> missing = RunCommand(kMissingProgram, {"x"});
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(OutputOf(RunProgram(kMissingProgram, {"x"})), "");
  EXPECT_EQ(missing.error().Code, -1);
  EXPECT_THAT(missing.error().Message, HasSubstr(kMissingProgram));
}

TEST_F(RunCommandTest, Background) {
  // The script touches the path it gets as $1, so the file's appearance proves both that it ran
  // and that its argument arrived.
  std::string marker = m_dir / "ran";
  std::string program = Script("bg", "echo noise; touch \"$1\"");
  EXPECT_EQ(RunCommandAtBackground(program, {marker}), qvutils::errors::NoError);
  // The program runs on its own; wait (boundedly) for its trace.
  for (int i = 0; i < 500 && access(marker.c_str(), F_OK) != 0; ++i) {
    // At most 500 waits of 10 ms, about 5 seconds; the check after the loop then tells success
    // from a timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);

  // A failed start is reported to the caller at once, although a started program is not waited
  // for.
  Status missing = RunCommandAtBackground(kMissingProgram, {});
  EXPECT_EQ(missing.Code, -1);
  EXPECT_THAT(missing.Message, HasSubstr(kMissingProgram));
}

// The argument part of every INFO line of a log file ("... | INFO | [args]" gives "args").
std::vector<std::string> LoggedArgs(const std::string& path) {
  std::vector<std::string> args;
  std::istringstream in(testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    size_t level = line.find("INFO |");
    size_t open = line.find('[', level == std::string::npos ? 0 : level);
    // Finding "INFO |" means the line is not empty, so back() is valid when it is reached.
    if (level == std::string::npos || open == std::string::npos || line.back() != ']') continue;
    // Drops the opening bracket and the last character only, so an argument list's own brackets
    // stay: "[run []]" gives "run []".
    args.push_back(line.substr(open + 1, line.size() - open - 2));
  }
  return args;
}

// One runner under every caller: the lines of a failure are the same for each of these (the
// daemon's, which adds its bare exit status, is usb/agent/host_test.cc's).
TEST_F(RunCommandTest, EachCallerLogsAFailureItsWay) {
  const std::string three = Script("three", "exit 3");
  struct Caller {
    const char* name;
    std::function<void()> run;
    // Lines expected between the start line and the closing failure line; empty for all the
    // callers listed here.
    std::vector<std::string> ownLines;
  } callers[] = {
      {"library", [&] { (void)qvutils::RunCommand(three, {}); }, {}},
      {"service programs", [&] { (void)RunCommand(three, {}); }, {}},
      {"service programs, output kept", [&] { (void)RunProgram(three, {}); }, {}},
      {"service programs, bounded",
       [&] { (void)RunProgram(three, {}, qvutils::RunOptions::Bounded(std::chrono::seconds(30))); },
       {}},
  };
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.name);
    // A new directory for each caller, so its log holds no lines of the one before.
    TempDir agentDir;
    std::filesystem::create_directories(agentDir / "logs");
    auto log = qvutils::logger::StartLoggingToFile("hostutiltest", agentDir.Path(), false, "");
    qvutils::logger::SetCommonLogger("hostutiltest");
    // The path is copied while logging is still active; the file is read after logging has ended.
    const std::string logPath = log->FilePath();
    c.run();
    qvutils::logger::EndLoggingToFile("hostutiltest");
    qvutils::logger::ResetForTesting();

    std::vector<std::string> want = {"Running Command : " + three + " []"};
    want.insert(want.end(), c.ownLines.begin(), c.ownLines.end());
    want.push_back("Error Running Command. Returning Error : exit status 3");
    // Compares the whole list, so an extra, missing or reordered INFO line fails the test.
    EXPECT_EQ(LoggedArgs(logPath), want);
  }
}

}  // namespace
}  // namespace hostutil
