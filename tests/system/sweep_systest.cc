// The sweep of the running daemon on real mounts: the first pass, 60 seconds after the start,
// blocks the USB storage whose file system is mounted under a media mount point, by what the
// kernel's mount table says, and never looks at the rows a user can make (FUSE mounts naming a
// device, device names that lead out of /dev/).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/daemonfixture.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;

class SweepDaemon : public DaemonTest {};

// Skips (or fails in CI) the current test with why.
#define QV_REQUIRE(cond, why)                                    \
  do {                                                           \
    if (!(cond)) {                                               \
      if (::qvtest::InCi()) FAIL() << "must run in CI: " << why; \
      GTEST_SKIP() << why;                                       \
    }                                                            \
  } while (0)

TEST_F(SweepDaemon, FirstPassBlocksAMountedUsbPartitionAndNoUserMount) {
  QV_REQUIRE_SANDBOX();
  sb.Fake("/media");
  Prepare();

  // A small ext4 file system on a loop device, mounted in the sandbox only. Detached right away:
  // the kernel frees the loop device once the sandbox's mount of it is gone.
  const std::string image = sb.Scratch() + "/stick.img";
  RunResult r = sb.Run({"sh", "-c", "truncate -s 8M \"$0\" && mkfs.ext4 -q -F \"$0\"", image});
  QV_REQUIRE(r.status == 0, "mkfs.ext4 cannot make a file system here: " + r.err);
  r = sb.Run({"losetup", "--find", "--show", image});
  QV_REQUIRE(r.status == 0 && r.out.starts_with("/dev/loop"), "no loop device available: " + r.err);
  const std::string loop = r.out.substr(0, r.out.find('\n'));
  sb.MakeDir("/media/user1/STICK");
  r = sb.Run({"mount", "-t", "ext4", loop, "/media/user1/STICK"});
  sb.Run({"losetup", "-d", loop});
  QV_REQUIRE(r.status == 0, "cannot mount " + loop + ": " + r.err);

  // What fusermount lets any user make: FUSE mounts whose source names a device, here the very
  // device mounted above. The server's end is closed at once; the mounts stay in the table.
  sb.MakeDir("/media/user1/sshfs");
  sb.MakeDir("/media/user1/fuse");
  for (const auto& [type, source, dir] : {std::tuple{"fuse.sshfs", loop, "/media/user1/sshfs"},
                                          std::tuple{"fuse", std::string("/dev/sdb1"), "/media/user1/fuse"}}) {
    r = sb.Run({"sh", "-c",
                "exec 3<>/dev/fuse && exec mount -i -t \"$0\" -o fd=3,rootmode=40000,user_id=1000,group_id=1000 "
                "\"$1\" \"$2\"",
                type, source, dir});
    QV_REQUIRE(r.status == 0, std::string("cannot make a FUSE mount: ") + r.err);
  }

  // The real listing, and after it rows as a user's mounts would show them (a real df leaves out
  // a FUSE mount whose server is gone).
  sb.WriteFile("/usr/local/qvtest/df-more.txt", loop + " fuse.sshfs 1.0G 0 1.0G 0% /media/user1/sshfs\n" +
                                                    "/dev/sdb1 fuse 1.0G 0 1.0G 0% /media/user1/fuse\n"
                                                    "/dev/../sys/bus/usb/devices/1-2 ext4 7.8M 14K 7.2M 1% "
                                                    "/media/user1/STICK\n"
                                                    "-cdev/ fuse 1G 0 1G 0% /media/x\n");
  sb.Stub("df", "#!/bin/sh\n/usr/bin/df \"$@\" 2>/dev/null\ncat /usr/local/qvtest/df-more.txt\n");
  // Records every call; describes the loop device as a partition of a USB stick on port 1-1 that
  // udev types "generic" (interface subclass 5).
  sb.Stub("udevadm",
          "#!/bin/sh\necho \"$*\" >> /usr/local/qvtest/udevadm.calls\n"
          "[ \"$1 $2 $3\" = \"info -- " +
              loop +
              "\" ] || exit 1\n"
              "printf '%s\\n' 'P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/"
              "6:0:0:0/block/sdb/sdb1' 'N: sdb1' 'E: DEVNAME=/dev/sdb1' 'E: DEVTYPE=partition' "
              "'E: SUBSYSTEM=block' 'E: ID_VENDOR_ID=0781' 'E: ID_MODEL_ID=5567' "
              "'E: ID_SERIAL=SanDisk_Cruzer_Blade_4C53' 'E: ID_TYPE=generic' 'E: ID_BUS=usb' "
              "'E: TAGS=:systemd:' ''\n");
  AddDevice("1-1", "0781", "5567");
  AddDevice("1-2", "090c", "1000");

  StartDaemon();
  // The second "Waiting" line ends the first pass.
  ASSERT_TRUE(WaitForLog("[Waiting for 60s]", 2, std::chrono::seconds(100))) << Log();
  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_EQ(Authorized("1-2"), "1\n");
  EXPECT_EQ(sb.ReadFile("/usr/local/qvtest/udevadm.calls"), "info -- " + loop + "\n");
  const std::string log = Log();
  // The real listing's row of the stick (blank-aligned columns).
  EXPECT_THAT(log, ::testing::ContainsRegex("\\[Got media device : " + loop + " +ext4 .*% /media/user1/STICK\\]"));
  EXPECT_THAT(log, HasSubstr("[Block USB for Vendor Id : 0781  Product Id : 5567  Serial Id : "
                             "SanDisk_Cruzer_Blade_4C53]"));
  EXPECT_THAT(log, HasSubstr("[Successfully Blocked.]"));
  EXPECT_EQ(Count(log, "[FUSE mount, skipped : " + loop + "]"), 1u) << log;
  EXPECT_EQ(Count(log, "[FUSE mount, skipped : /dev/sdb1]"), 1u) << log;
  EXPECT_EQ(Count(log, "[Not a block device below /dev/, skipped : /dev/../sys/bus/usb/devices/1-2]"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("[Not a device path below /dev/, skipped : -cdev/]"));
  EXPECT_THAT(log, HasSubstr("[Unable to get media device.]"));
  StopDaemon();
}

}  // namespace
}  // namespace qvtest
