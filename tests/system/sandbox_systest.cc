// The sandbox itself: what runs there cannot reach the host's files or processes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/system/sandbox.h"

namespace qvtest {
namespace {

TEST(Sandbox, OverlaysFakesStubsAndNamespaces) {
  QV_REQUIRE_SANDBOX();
  Sandbox sb;
  sb.Overlay("/etc");
  sb.Fake("/srv");
  sb.WriteFile("/etc/qvsandbox-probe/x.json", "{}");
  sb.WriteFile("/srv/only-this", "fake");
  sb.Stub("df", "#!/bin/sh\necho stub-df \"$@\"\n");

  auto r = sb.Run({"sh", "-c",
                   "cat /etc/qvsandbox-probe/x.json; echo; ls /srv; df -hT; "
                   "printf processes=; ps -e -o pid= | wc -l; touch /etc/qvsandbox-written"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("{}\nonly-this\nstub-df -hT\n"), std::string::npos) << r.out;
  // Its own pid namespace: the sandbox's init, the shell, ps and wc, not the host's processes.
  EXPECT_NE(r.out.find("processes=4\n"), std::string::npos) << r.out;
  EXPECT_TRUE(sb.Exists("/etc/qvsandbox-written"));
  EXPECT_NE(access("/etc/qvsandbox-written", F_OK), 0) << "a write in the overlay reached the host";
  EXPECT_NE(access("/etc/qvsandbox-probe", F_OK), 0);
  EXPECT_NE(access("/srv/only-this", F_OK), 0);
}

// A link from a covered tree into the host's own files (as Debian's /etc/os-release into
// /usr/lib) never carries a file operation out: a link in the last place is replaced in the
// overlay, a link among the directories is refused.
TEST(Sandbox, LinksNeverLeadFileOperationsOutOfTheSandbox) {
  QV_REQUIRE_SANDBOX();
  Sandbox sb;
  sb.Overlay("/etc");
  sb.Fake("/srv");
  const std::string outside = ::testing::TempDir() + "qvsandbox-outside-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  const std::string hostFile = outside + "/os-release";
  {
    FILE* f = fopen(hostFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("host", f);
    fclose(f);
  }
  sb.Symlink(hostFile, "/srv/os-release");
  sb.Symlink(outside, "/srv/dir");

  sb.WriteFile("/srv/os-release", "sandbox");
  EXPECT_EQ(sb.ReadFile("/srv/os-release"), "sandbox");
  EXPECT_THROW(sb.WriteFile("/srv/dir/new", "x"), std::logic_error);
  EXPECT_THROW(sb.Remove("/srv/dir/os-release"), std::logic_error);
  EXPECT_THROW(sb.MakeDir("/srv/dir/sub"), std::logic_error);
  sb.MakeDir("/srv/dir");  // the link itself is replaced by a directory of the sandbox

  char text[16] = {};
  FILE* f = fopen(hostFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(fgets(text, sizeof text, f) ? text : ""), "host");
  fclose(f);
  EXPECT_NE(access((outside + "/new").c_str(), F_OK), 0);
  EXPECT_NE(access((outside + "/sub").c_str(), F_OK), 0);
  unlink(hostFile.c_str());
  rmdir(outside.c_str());
}

TEST(Sandbox, SignalsReachTheProgramAndItsEndIsMirrored) {
  QV_REQUIRE_SANDBOX();
  Sandbox sb;
  auto trapping = sb.Spawn({"sh", "-c", "trap 'echo got-term; exit 7' TERM; echo ready; while :; do sleep 0.05; done"});
  auto plain = sb.Spawn({"sleep", "30"});
  usleep(300000);
  EXPECT_TRUE(plain.Running());
  trapping.Signal(SIGTERM);
  plain.Signal(SIGKILL);
  auto t = trapping.Wait();
  auto p = plain.Wait();
  EXPECT_EQ(t.status, 7);
  EXPECT_EQ(t.out, "ready\ngot-term\n");
  EXPECT_EQ(p.signal, SIGKILL);
  EXPECT_EQ(sb.Run({"sh", "-c", "exit 3"}).status, 3);
  EXPECT_EQ(sb.Run({"qv-no-such-program"}).status, 127);
}

}  // namespace
}  // namespace qvtest
