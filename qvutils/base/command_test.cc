#include "qvutils/base/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
