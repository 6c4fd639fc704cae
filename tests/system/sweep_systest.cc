// The sweep of the running daemon: the first pass, 60 seconds after the start, blocks the USB
// disks mounted under a media mount point and leaves the others alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/daemonfixture.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;

class SweepDaemon : public DaemonTest {};

TEST_F(SweepDaemon, FirstPassBlocksMediaDisksAfterSixtySeconds) {
  QV_REQUIRE_SANDBOX();
  Prepare();
  sb.Stub("df", "#!/bin/sh\n[ \"$1\" = -hT ] || exit 2\ncat /usr/local/qvtest/df.txt\n");
  // A device column that reads as an option ("-cdev/" is udevadm's --cleanup-db) on a media mount.
  sb.WriteFile("/usr/local/qvtest/df.txt",
               ReadHostFile(QV_AGENT_TESTDATA "/df-hT-desktop-with-usb.txt") + "-cdev/ fuse 1G 0 1G 0% /media/x\n");
  // Records every argument but "--" that looks like an option; the device comes after "--".
  sb.Stub(
      "udevadm",
      "#!/bin/sh\nfor a; do case \"$a\" in --) ;; -*) echo \"$a\" >> /usr/local/qvtest/options ;; esac; done\n"
      "[ \"$1\" = info ] && [ \"$2\" = -- ] || exit 2\ncase \"$3\" in\n"
      "/dev/sdb1) printf 'E: ID_TYPE=disk\\nE: ID_VENDOR_ID=0781\\nE: ID_MODEL_ID=5567\\nE: ID_SERIAL=SanDisk\\n"
      "E: TAGS=:systemd:\\n' ;;\n"
      "/dev/mapper/*) printf 'E: ID_TYPE=disk\\nE: ID_VENDOR_ID=152d\\nE: ID_MODEL_ID=0578\\nE: TAGS=:systemd:\\n' ;;\n"
      "/dev/sdd1) printf 'E: ID_TYPE=disk\\nE: ID_VENDOR_ID=0bc2\\nE: ID_MODEL_ID=2322\\nE: TAGS=:systemd:\\n' ;;\n"
      "*) exit 1 ;;\nesac\n");
  AddDevice("1-1", "0781", "5567");  // /media/user1/SANDISK
  AddDevice("1-2", "152d", "0578");  // the wrapped long device name, /media/user1/Backup Drive
  AddDevice("1-3", "0bc2", "2322");  // /mnt/archive

  StartDaemon();
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]", 2, std::chrono::seconds(90))) << Log();
  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_EQ(Authorized("1-2"), "0");
  EXPECT_EQ(Authorized("1-3"), "1\n");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[Waiting for 60s]"));
  EXPECT_THAT(log, HasSubstr("[Running Command : df [-hT]]"));
  EXPECT_THAT(log, HasSubstr("[Logical Disk ID: tmpfs]"));
  EXPECT_THAT(log, HasSubstr("[Logical Disk Name: /mnt/archive]\n"));
  EXPECT_THAT(log, HasSubstr("[Unable to get media device.]"));
  EXPECT_FALSE(sb.Exists("/usr/local/qvtest/options")) << sb.ReadFile("/usr/local/qvtest/options");
  StopDaemon();
}

}  // namespace
}  // namespace qvtest
