/*
 * Runs real programs through RunCommand, RunCommandExtn and RunLogged and compares their outputs,
 * status and log lines. The first test sends one table of commands through all three, so they must
 * agree on the trimmed output and on the Error made from the exit. The second captures the log of
 * four runs in a row and compares it whole, so the order of the lines counts too.
 */
#include "qvutils/store/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvutils/logger/logger.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using ::testing::HasSubstr;

const std::string kMissing = "qvutils-no-such-program";

TEST(RunCommand, OutputsStatusAndCode) {
  struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string out, err, status;
    // 0 for success and -2 for a program that ran and failed, by exit 3 or by a signal alike; the
    // -1 of a program that could not be run is checked after the table.
    int code;
  } cases[] = {
      {"success", "sh", {"-c", "printf 'x\\ny\\n\\n'; printf 'warn\\n\\n' >&2"}, "x\ny", "warn", "No Error", 0},
      {"exit status 3", "sh", {"-c", "printf 'a\\n\\n'; printf 'why\\n' >&2; exit 3"}, "a", "why", "3", -2},
      {"ended by a signal", "sh", {"-c", "echo b; kill -9 $$"}, "b", "", "-1", -2},
      {"arguments reach the program as they are",
       "printf",
       {"%s|%s", "a b", "$HOME;*"},
       "a b|$HOME;*",
       "",
       "No Error",
       0},
      {"no standard input", "cat", {}, "", "", "No Error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output comes back in every case, also from a program that failed.
    const CommandResult<std::string> plain = RunCommand(c.program, c.args);
    EXPECT_EQ(plain.Output, c.out);
    EXPECT_EQ(plain.Status, (errors::Error{c.status, c.code}));
    const CommandResult<CommandOutput> extn = RunCommandExtn(c.program, c.args);
    EXPECT_EQ(extn.Status, (errors::Error{c.status, c.code}));
    EXPECT_EQ(extn.Output.Stdout, c.out);
    EXPECT_EQ(extn.Output.Stderr, c.err);
    // Taken as a Result, only a success keeps its output.
    const errors::Result<std::string> asResult = RunCommand(c.program, c.args);
    EXPECT_EQ(asResult.value_or("<failed>"), c.code == 0 ? c.out : "<failed>");
    EXPECT_EQ(asResult.error(), (errors::Error{c.status, c.code}));
    // What a failing program printed comes with the logged run.
    errors::Result<ProcessOutcome> ran = RunLogged(c.program, c.args, RunOptions::WithStderr());
    // A program that exits with 3 or dies by a signal still yields an outcome, so the Result holds
    // a value; the reads through ran below depend on it.
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out, c.out);
    EXPECT_EQ(ran->err, c.err);
    EXPECT_EQ(StatusOf(ran), (errors::Error{c.status, c.code}));
  }
  // The braced list copies each Error while the temporary result it belongs to still lives, so e
  // stays valid in the loop.
  for (const errors::Error& e : {RunCommand(kMissing, {}).error(), RunCommandExtn(kMissing, {}).error()}) {
    EXPECT_EQ(e.Code, -1);
    EXPECT_THAT(e.Message, HasSubstr(kMissing));
  }
}

TEST(RunCommand, LogsTheCommandAndItsFailure) {
  testing::LogCapture log;
  (void)RunCommand("sh", {"-c", "exit 3"});
  (void)RunCommandExtn("true", {});
  (void)RunCommand(kMissing, {"x"});
  // A caller's own line comes right before the error line (the daemon's bare exit status).
  RunOptions daemon;
  // ran-> needs an outcome, which exists here because sh itself starts and then exits with 4.
  daemon.OnFailure = [](const errors::Result<ProcessOutcome>& ran) { logger::CommonLogger().Println(ran->exitStatus); };
  (void)RunLogged("sh", {"-c", "exit 4"}, daemon);
  const std::string notFound = "exec: \"" + kMissing + "\": executable file not found in $PATH";
  // A success adds nothing after its first line, so true leaves one line where exit 3 leaves two.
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
