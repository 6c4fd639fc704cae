// Genuine messages: a real udev daemon republishes "change" events of the mem subsystem on
// group 2 of the host's network namespace, and the daemon receives and matches them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/daemonfixture.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;

constexpr const char* kUdevd = "/lib/systemd/systemd-udevd";

pid_t startUdevd() {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    execl(kUdevd, kUdevd, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int runHost(const std::vector<std::string>& args) {
  std::string cmd;
  for (const auto& a : args) cmd += a + " ";
  return std::system(cmd.c_str());
}

class GenuineUdev : public DaemonTest {};

TEST_F(GenuineUdev, ChangeEventsOfTheMemSubsystemReachTheDaemon) {
  QV_REQUIRE_SANDBOX();
  if (access(kUdevd, X_OK) != 0) {
    if (InCi()) FAIL() << kUdevd << " is missing (Debian package udev)";
    GTEST_SKIP() << kUdevd << " is missing (Debian package udev)";
  }
  Prepare(/*shareHostNetwork=*/true);
  AddDevice("1-1", "0781", "5567");
  sb.WriteFile(kPolicy, R"({"Rules": [{"action": "^change$", "env": {"SUBSYSTEM": "^mem$"}}]})");
  StartDaemon();

  // Start a udev daemon unless one already answers here; stop only the one we started.
  pid_t udevd = -1;
  const std::vector<std::string> ping = {"udevadm", "control", "--ping", ">/dev/null", "2>&1"};
  if (runHost(ping) != 0) {
    udevd = startUdevd();
    for (int i = 0; i < 100 && runHost(ping) != 0; ++i) usleep(50000);
  }
  EXPECT_EQ(runHost({"udevadm", "trigger", "--action=change", "--subsystem-match=mem"}), 0);
  bool received = WaitForLog("SUBSYSTEM=mem", 1, std::chrono::seconds(20)) &&
                  WaitForLog("[Exiting processingmessage()]", 1, std::chrono::seconds(10));
  if (udevd > 0) {
    kill(udevd, SIGTERM);
    int status;
    waitpid(udevd, &status, 0);
  }
  ASSERT_TRUE(received) << Log();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("| INFO | [uevent :  \nchange@/devices/virtual/mem/"));
  EXPECT_THAT(log, HasSubstr("[Entered processingmessage()]"));
  EXPECT_EQ(Authorized("1-1"), "1\n") << "no ids: nothing to block";
  StopDaemon();
}

}  // namespace
}  // namespace qvtest
