/*
 * Runs real programs, mostly sh, through RunCommand and RunCommandExtn and checks the captured
 * text, the status and the log. One test walks a table of endings, the other pins the exact log
 * lines and their order. Both rely on kMissing naming nothing that can be run.
 */
#include "qvutils/base/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using ::testing::HasSubstr;

const std::string kMissing = "qvutils-no-such-program";

// The expected out and err are what is left once trailing newlines are cut: printing x, y and an
// empty line leaves "x\ny", inner newline kept. A shell between caller and program would expand
// $HOME in the arguments case, and cat could wait for input if it inherited the test's own.
TEST(RunCommand, OutputsStatusAndCode) {
  struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string out, err, status;
    int code;
  } cases[] = {
      {"success", "sh", {"-c", "printf 'x\\ny\\n\\n'; printf 'warn\\n\\n' >&2"}, "x\ny", "warn", "No Error", 0},
      {"exit status 3", "sh", {"-c", "printf 'a\\n\\n'; exit 3"}, "a", "", "3", -2},
      {"ended by a signal", "sh", {"-c", "echo b; kill -9 $$"}, "b", "", "-1", -2},
      {"arguments reach the program as they are", "printf", {"%s|%s", "a b", "$HOME;*"}, "a b|$HOME;*", "",
       "No Error", 0},
      {"no standard input", "cat", {}, "", "", "No Error", 0},
  };
  // Each program runs twice, once per form, so a case must give the same result both times.
  for (const auto& c : cases) {
    TextResult plain = RunCommand(c.program, c.args);
    EXPECT_EQ(plain.Text, c.out) << c.name;
    EXPECT_EQ(plain.Result, (errors::Error{c.status, c.code})) << c.name;
    CommandOutput extn = RunCommandExtn(c.program, c.args);
    EXPECT_EQ(extn.Stdout, c.out) << c.name;
    EXPECT_EQ(extn.Stderr, c.err) << c.name;
    EXPECT_EQ(extn.Result, (errors::Error{c.status, c.code})) << c.name;
  }
  // Only the code and the program's name are checked here; the full wording is pinned by the log
  // test below.
  for (const errors::Error& e : {RunCommand(kMissing, {}).Result, RunCommandExtn(kMissing, {}).Result}) {
    EXPECT_EQ(e.Code, -1);
    EXPECT_THAT(e.Message, HasSubstr(kMissing));
  }
}

TEST(RunCommand, LogsTheCommandAndItsFailure) {
  // The capture has to exist before the first command runs. A successful run, like true here,
  // leaves just its "Running Command" line.
  testing::LogCapture log;
  RunCommand("sh", {"-c", "exit 3"});
  RunCommandExtn("true", {});
  RunCommand(kMissing, {"x"});
  // The daemon's form puts the bare exit status first.
  RunCommand("sh", {"-c", "exit 4"}, CommandForm::Daemon);
  const std::string notFound = "exec: \"" + kMissing + "\": executable file not found in $PATH";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Running Command : sh [-c exit 3]",
                             "Error Running Command. Returning Error : exit status 3",
                             "Running Command : true []",
                             "Running Command : " + kMissing + " [x]",
                             "Error Running Command. Returning Error : " + notFound,
                             "Running Command : sh [-c exit 4]",
                             "4",
                             "Error Running Command. Returning Error : exit status 4",
                         }));
}

}  // namespace
}  // namespace qvutils
