// The sandbox itself: what runs there cannot reach the host's files or processes.
#include <signal.h>
#include <unistd.h>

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
