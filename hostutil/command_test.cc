#include "hostutil/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

const std::string kMissingProgram = "qvhostutil-no-such-program";

class RunCommandTest : public ::testing::Test {
 protected:
  // A shell script in the temp directory; returns its absolute path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = m_dir / name;
    WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }
  TempDir m_dir;
};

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
    TextResult r = RunCommand(c.program, c.args);
    EXPECT_EQ(r.Text, c.wantOutput) << c.name;
    EXPECT_EQ(r.Result.Message, c.wantStatus) << c.name;
    EXPECT_EQ(r.Result.Code, c.wantCode) << c.name;
  }
}

TEST_F(RunCommandTest, ProgramThatCannotRun) {
  TextResult missing = RunCommand(kMissingProgram, {"x"});
  EXPECT_EQ(missing.Text, "");
  EXPECT_EQ(missing.Result.Code, -1);
  EXPECT_THAT(missing.Result.Message, HasSubstr(kMissingProgram));
}

TEST_F(RunCommandTest, Background) {
  std::string marker = m_dir / "ran";
  std::string program = Script("bg", "echo noise; touch \"$1\"");
  EXPECT_EQ(RunCommandAtBackground(program, {marker}), qvutils::errors::NoError);
  // The program runs on its own; wait (boundedly) for its trace.
  for (int i = 0; i < 500 && access(marker.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);

  Status missing = RunCommandAtBackground(kMissingProgram, {});
  EXPECT_EQ(missing.Code, -1);
  EXPECT_THAT(missing.Message, HasSubstr(kMissingProgram));
}

}  // namespace
}  // namespace hostutil
