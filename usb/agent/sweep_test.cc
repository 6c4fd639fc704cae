#include "usb/agent/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "usb/agent/test_support.h"

namespace qvusbagent {
namespace {

using ::testing::HasSubstr;

class Sweep : public testing::AgentLogTest {};

TEST_F(Sweep, MediaPartitionsOfADesktopListing) {
  PartitionDetails media = MediaPartitions(read(QV_AGENT_TESTDATA "/df-hT-desktop-with-usb.txt"));
  ASSERT_EQ(media.size(), 4u);
  EXPECT_EQ(media["/dev/sdb1"].M_Path, "/media/user1/SANDISK");
  EXPECT_EQ(media["/dev/sdb1"].M_DiskType, "vfat");
  EXPECT_EQ(media["/dev/sdc1"].M_Path, "/media/user1/My Passport");
  const std::string luks = "/dev/mapper/luks-5f0c2a7e-8b1d-4c63-9e1a-2b6d2d9a0c11";
  EXPECT_EQ(media[luks].M_Path, "/media/user1/Backup Drive") << "wrapped long device name";
  EXPECT_EQ(media[luks].M_MountPath, luks);
  EXPECT_EQ(media["/dev/sde1"].M_Path, "/home/user1/multimedia");
  EXPECT_EQ(media.count("/dev/sdd1"), 0u) << "/mnt is not media";

  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[Logical Disk ID: tmpfs]\n"));
  EXPECT_THAT(log, HasSubstr("[Logical Disk Name: /mnt/archive]\n"));
  EXPECT_THAT(log, HasSubstr("[Unable to get media device.]\n"));
  EXPECT_THAT(log, HasSubstr("[Got media device : /dev/sdb1      vfat       15G  3.2G   12G  22% "
                             "/media/user1/SANDISK]\n"));
}

TEST_F(Sweep, ListingEndingWithALoneDeviceNameIsSkipped) {
  EXPECT_TRUE(MediaPartitions("Filesystem Type Size Used Avail Use% Mounted on\n/dev/mapper/very-long").empty());
  EXPECT_TRUE(MediaPartitions("").empty());
}

TEST_F(Sweep, OnePassBlocksTheMediaDisksThatUdevCallsDisks) {
  const std::string bin = m_dir + "/bin";
  std::filesystem::create_directories(bin);
  write(bin + "/df", "#!/bin/sh\ncat " QV_AGENT_TESTDATA "/df-hT-desktop-with-usb.txt\n");
  // sdb1 is a USB disk, sdc1's node vanished (udevadm fails), the luks volume is no disk. Real
  // listings end with the tag lines: a property on the very last line would read as empty.
  write(bin + "/udevadm",
        "#!/bin/sh\n[ \"$1 $2\" = \"info --\" ] || exit 9\ncase \"$3\" in\n"
        "/dev/sdb1) printf 'E: ID_TYPE=disk\\nE: ID_VENDOR_ID=0781\\nE: ID_MODEL_ID=5567\\n"
        "E: ID_SERIAL=SanDisk_Cruzer\\nE: ID_SERIAL_SHORT=4C53\\n' ;;\n"
        "/dev/sde1) printf 'E: ID_TYPE=disk\\nE: ID_VENDOR_ID=090c\\nE: ID_MODEL_ID=1000\\nE: TAGS=:systemd:\\n' ;;\n"
        "/dev/sdc1) exit 2 ;;\n"
        "*) printf 'E: DM_NAME=luks\\nE: ID_TYPE=crypto\\n' ;;\nesac\n");
  chmod((bin + "/df").c_str(), 0755);
  chmod((bin + "/udevadm").c_str(), 0755);
  AddDevice("1-1", "0781", "5567");
  AddDevice("1-2", "090c", "1000");
  AddDevice("1-3", "1d6b", "0002");

  const std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  SweepOnce(Devices());
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_EQ(Authorized("1-2"), "0") << "a multimedia directory counts as media";
  EXPECT_EQ(Authorized("1-3"), "1\n");
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[Block USB for Vendor Id : 0781  Product Id : 5567  Serial Id : SanDisk_Cruzer]"));
  EXPECT_THAT(log, HasSubstr("[Device Type does not have \"disk\"]"));
}

// The listing is outside text: a device column that is not a path below /dev/ must never reach
// udevadm, where "-cdev/" would read as --cleanup-db.
TEST_F(Sweep, OnlyPathsBelowDevReachUdevadmAndOnlyAsOperands) {
  const std::string bin = m_dir + "/bin";
  std::filesystem::create_directories(bin);
  write(m_dir + "/df.txt",
        "Filesystem Type Size Used Avail Use% Mounted on\n"
        "-cdev/ fuse 1G 0 1G 0% /media/user1/a\n"
        "--cleanup-db=dev/ fuse 1G 0 1G 0% /media/user1/b\n"
        "host:/srv/dev/x nfs 1G 0 1G 0% /media/user1/c\n"
        "/DEV/sdb1 vfat 1G 0 1G 0% /media/user1/d\n"
        "/dev/sdb1 vfat 1G 0 1G 0% /media/user1/SANDISK\n");
  write(bin + "/df", "#!/bin/sh\ncat " + m_dir + "/df.txt\n");
  // Records every call, one line of arguments each.
  write(bin + "/udevadm",
        "#!/bin/sh\necho \"$*\" >> " + m_dir +
            "/udevadm.calls\n"
            "printf 'E: ID_TYPE=disk\\nE: ID_VENDOR_ID=0781\\nE: ID_MODEL_ID=5567\\nE: TAGS=:a:\\n'\n");
  chmod((bin + "/df").c_str(), 0755);
  chmod((bin + "/udevadm").c_str(), 0755);
  AddDevice("1-1", "0781", "5567");

  const PartitionDetails media = MediaPartitions(read(m_dir + "/df.txt"));
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media.count("/dev/sdb1"), 1u);

  const std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  SweepOnce(Devices());
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_EQ(read(m_dir + "/udevadm.calls"), "info -- /dev/sdb1\n");
  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_THAT(LogText(), HasSubstr("[Not a device path below /dev/, skipped : -cdev/]"));
}

// A listing stuck on a hung network or FUSE file system: the pass gives up at its time-out,
// kills the listing with what it started, logs it, and the next pass runs as usual.
TEST_F(Sweep, HungListingIsKilledAndTheNextPassRuns) {
  // The command lines go to the common logger, which the daemon makes its own log.
  qvutils::logger::SetCommonLogger("qvagentusb");
  const std::string bin = m_dir + "/bin";
  std::filesystem::create_directories(bin);
  write(m_dir + "/df.txt",
        "Filesystem Type Size Used Avail Use% Mounted on\n"
        "/dev/sdb1 vfat 15G 3.2G 12G 22% /media/user1/SANDISK\n");
  // Hangs the first time, in a child of the shell that holds the output open; lists after that.
  write(bin + "/df", "#!/bin/sh\nif [ -e " + m_dir + "/hung ]; then cat " + m_dir +
                         "/df.txt; exit 0; fi\n"
                         "touch " +
                         m_dir + "/hung\nsleep 120\necho never\n");
  write(bin + "/udevadm",
        "#!/bin/sh\nprintf 'E: ID_TYPE=disk\\nE: ID_VENDOR_ID=0781\\nE: ID_MODEL_ID=5567\\nE: TAGS=:a:\\n'\n");
  chmod((bin + "/df").c_str(), 0755);
  chmod((bin + "/udevadm").c_str(), 0755);
  AddDevice("1-1", "0781", "5567");

  const std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  SweepOnce(Devices(), std::chrono::seconds(1));
  const auto hung = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Authorized("1-1"), "1\n");
  SweepOnce(Devices(), std::chrono::seconds(1));
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_LT(hung, std::chrono::seconds(60)) << "the hung listing was waited for";
  EXPECT_EQ(Authorized("1-1"), "0") << "the next pass blocks";
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[Command did not end within 1s, ended : df]\n"));
  EXPECT_THAT(log, HasSubstr("[Error Running Command. Returning Error : timed out, signal: terminated]\n"));
  EXPECT_EQ(Count(log, "[Running Command : df [-hT]]"), 2u);
}

}  // namespace
}  // namespace qvusbagent
