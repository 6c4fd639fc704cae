#include "usb/agent/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <map>

#include "usb/agent/test_support.h"

namespace qvusbagent {
namespace {

using ::testing::HasSubstr;

class Sweep : public testing::AgentLogTest {};

TEST_F(Sweep, MediaPartitionsOfADesktopListing) {
  PartitionDetails media = MediaPartitions(read(QV_AGENT_TESTDATA "/df-hT-desktop-with-usb.txt"));
  std::map<std::string, PartitionDetail> byDevice;
  for (const auto& [key, detail] : media) byDevice[detail.M_MountPath] = detail;
  ASSERT_EQ(byDevice.size(), 4u);
  EXPECT_EQ(media.size(), 4u);
  EXPECT_EQ(byDevice["/dev/sdb1"].M_Path, "/media/user1/SANDISK");
  EXPECT_EQ(byDevice["/dev/sdb1"].M_DiskType, "vfat");
  EXPECT_EQ(byDevice["/dev/sdc1"].M_Path, "/media/user1/My Passport");
  const std::string luks = "/dev/mapper/luks-5f0c2a7e-8b1d-4c63-9e1a-2b6d2d9a0c11";
  EXPECT_EQ(byDevice[luks].M_Path, "/media/user1/Backup Drive") << "wrapped long device name";
  EXPECT_EQ(byDevice["/dev/sde1"].M_Path, "/home/user1/multimedia");
  EXPECT_EQ(byDevice.count("/dev/sdd1"), 0u) << "/mnt is not media";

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

// What udev prints of a mounted device decides, as real udev prints it: its type, or the USB
// device its path lies below.
TEST_F(Sweep, UdevDescriptionDecidesWhatIsBlocked) {
  struct Case {
    const char* fixture;
    const char* blocked;  // the entry de-authorized, or none
    const char* logged;
  } cases[] = {
      {"udevadm-info-usb-floppy-sdb1.txt", "2-1",
       "[Block USB for Vendor Id : 0644  Product Id : 0000  Serial Id : TEAC_FD-05PUB_3A21-0:0]"},
      // The reader's own driver: no ID_TYPE and no ids; the reader's USB ids stand in.
      {"udevadm-info-sdreader-mmcblk0p1.txt", "1-4",
       "[Block USB for Vendor Id : 0bda  Product Id : 0129  Serial Id : 0x1a2b3c4d]"},
      {"udevadm-info-usb-cd-sr0.txt", nullptr, "[Device Type does not have \"disk\"]"},
      {"udevadm-info-vda.txt", nullptr, "[Device Type does not have \"disk\"]"},
      // udev calls it a disk, as before; no USB device has its (absent) ids.
      {"udevadm-info-sata-sda2.txt", nullptr,
       "[Block USB for Vendor Id :   Product Id :   Serial Id : Samsung_SSD_860_EVO_250GB_S3YHNX0M123456A]"},
  };
  const char* entries[] = {"1-4", "2-1", "2-2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    AddDevice("1-4", "0bda", "0129");  // card reader
    AddDevice("2-1", "0644", "0000");  // floppy-type stick
    AddDevice("2-2", "152e", "2571");  // DVD writer
    AddInterface("2-1:1.0");
    const size_t before = LogText().size();
    BlockIfUsbStorage(Devices(), read(std::string(QV_AGENT_TESTDATA "/") + c.fixture));
    for (const char* entry : entries)
      EXPECT_EQ(Authorized(entry), c.blocked && std::string(c.blocked) == entry ? "0" : "1\n") << entry;
    EXPECT_THAT(LogText().substr(before), HasSubstr(c.logged));
  }
}

// A mount table line as the kernel writes it.
std::string mountLine(const std::string& numbers, const std::string& mountPoint, const std::string& type,
                      const std::string& source) {
  return "101 27 " + numbers + " / " + mountPoint + " rw,nosuid,nodev,relatime shared:60 - " + type + " " + source +
         " rw\n";
}

TEST_F(Sweep, MountTableAsTheKernelWritesIt) {
  const std::vector<KernelMount> mounts =
      ParseMountInfo("27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n" +
                     mountLine("8:17", "/media/user1/My\\040Passport", "exfat", "/dev/sdc1") +
                     "102 27 0:45 /@home /home rw,relatime - btrfs /dev/sdd2 rw,subvol=/@home\n"
                     "garbage line\n"
                     "103 27 x:1 / /y rw - ext4 /dev/z rw\n"
                     "104 27 1:1 / /z rw - ext4\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].device, makedev(254, 0));
  EXPECT_EQ(mounts[1].mountPoint, "/media/user1/My Passport");
  EXPECT_EQ(mounts[1].device, makedev(8, 17));
  EXPECT_EQ(mounts[1].type, "exfat");
  EXPECT_EQ(mounts[1].source, "/dev/sdc1");
  EXPECT_EQ(mounts[2].device, makedev(0, 45));
  EXPECT_EQ(mounts[2].type, "btrfs");
}

// Rows a user can make: none of them is a device whose file system is mounted there, and none
// needs a block device of this machine to be refused.
TEST_F(Sweep, RowsThatAreNoMountOfTheirDeviceAreRefused) {
  const std::vector<KernelMount> mounts =
      ParseMountInfo(mountLine("0:61", "/home/user1/media/x", "fuse.sshfs", "/dev/sdb1") +
                     mountLine("0:62", "/media/user1/y", "fuse", "/dev/sdb") +
                     mountLine("0:63", "/media/user1/z", "tmpfs", "/dev/../sys/block/sdb"));
  struct Case {
    PartitionDetail row;
    const char* logged;
  } cases[] = {
      {{"/home/user1/media/x", "fuse.sshfs", "/dev/sdb1"}, "[FUSE mount, skipped : /dev/sdb1]"},
      {{"/media/user1/y", "fuse", "/dev/sdb"}, "[FUSE mount, skipped : /dev/sdb]"},
      // df's type column is no proof: a source with blanks pushes the columns along.
      {{"/media/user1/y", "ext4", "/dev/sdb"}, "[FUSE mount, skipped : /dev/sdb]"},
      {{"/media/user1/z", "tmpfs", "/dev/../sys/block/sdb"},
       "[Not a block device below /dev/, skipped : /dev/../sys/block/sdb]"},
      // A link in /dev/ that leads elsewhere.
      {{"/media/user1/z", "tmpfs", "/dev/stdin"}, "[Not a block device below /dev/, skipped : /dev/stdin]"},
      {{"/media/user1/SANDISK", "vfat", "/dev/sdb1"}, "[Not mounted as listed, skipped : /dev/sdb1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.M_MountPath + " on " + c.row.M_Path);
    const size_t before = LogText().size();
    EXPECT_EQ(MountedNode(c.row, mounts), "");
    const std::string log = LogText().substr(before);
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_EQ(Count(log, "skipped :"), 1u) << log;
  }
}

// A block device node of this machine, as a mounted file system's device would be.
std::string someBlockDevice(dev_t& rdev) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      rdev = st.st_rdev;
      return entry.path();
    }
  }
  return {};
}

TEST_F(Sweep, RowCountsWhenItsDeviceIsWhatTheKernelMountedThere) {
  dev_t rdev = 0;
  const std::string node = someBlockDevice(rdev);
  if (node.empty()) {
    if (getenv("CI")) FAIL() << "no block device node in /dev";
    GTEST_SKIP() << "no block device node in /dev";
  }
  const std::string numbers = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  const std::string other = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev) + 1);
  const std::vector<KernelMount> mounts = ParseMountInfo(
      mountLine(numbers, "/media/user1/My\\040\\040Passport", "vfat", node) +
      mountLine(other, "/media/user1/other", "ext4", node) + mountLine("0:50", "/media/user1/btrfs", "btrfs", node) +
      mountLine("0:51", "/media/user1/tmp", "tmpfs", "/dev/sdq1") +
      // A FUSE mount above the real one hides nothing: the device below is still mounted there.
      mountLine(numbers, "/media/user1/over", "ext4", node) +
      mountLine("0:52", "/media/user1/over", "fuse.sshfs", "/dev/sdq1"));
  struct Case {
    PartitionDetail row;
    std::string node;  // or empty, refused
  } cases[] = {
      {{"/media/user1/My Passport", "vfat", node}, node},
      {{"/media/user1/My Passport", "vfat", "/dev/../dev/./" + node.substr(5)}, node},
      {{"/media/user1/other", "ext4", node}, ""},
      {{"/media/user1/btrfs", "btrfs", node}, node},
      // An anonymous device whose source names another device.
      {{"/media/user1/tmp", "tmpfs", node}, ""},
      {{"/media/user1/over", "fuse.sshfs", node}, node},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.M_MountPath + " on " + c.row.M_Path);
    EXPECT_EQ(MountedNode(c.row, mounts), c.node);
  }
  EXPECT_THAT(LogText(), HasSubstr("[File system not on that device, skipped : " + node + "]"));
}

// The listing alone never reaches udevadm: its rows, of the desktop and of the odd kinds a user
// can make, name no device mounted here, and a device column that is no path below /dev/ would
// even read as an option ("-cdev/" is udevadm's --cleanup-db).
TEST_F(Sweep, ListedDevicesThatAreNotMountedHereNeverReachUdevadm) {
  const std::string bin = m_dir + "/bin";
  std::filesystem::create_directories(bin);
  write(m_dir + "/df.txt", read(QV_AGENT_TESTDATA "/df-hT-desktop-with-usb.txt") +
                               "-cdev/ fuse 1G 0 1G 0% /media/user1/a\n"
                               "--cleanup-db=dev/ fuse 1G 0 1G 0% /media/user1/b\n"
                               "host:/srv/dev/x nfs 1G 0 1G 0% /media/user1/c\n"
                               "/DEV/sdb1 vfat 1G 0 1G 0% /media/user1/d\n"
                               "/dev/sdb1 fuse.sshfs 1G 0 1G 0% /home/user1/media/e\n"
                               "/dev/../sys/block/sdb fuse 1G 0 1G 0% /media/user1/f\n");
  write(bin + "/df", "#!/bin/sh\ncat " + m_dir + "/df.txt\n");
  write(bin + "/udevadm",
        "#!/bin/sh\necho \"$*\" >> " + m_dir +
            "/udevadm.calls\n"
            "printf 'E: ID_TYPE=disk\\nE: ID_VENDOR_ID=0781\\nE: ID_MODEL_ID=5567\\nE: TAGS=:a:\\n'\n");
  chmod((bin + "/df").c_str(), 0755);
  chmod((bin + "/udevadm").c_str(), 0755);
  AddDevice("1-1", "0781", "5567");

  const std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  SweepOnce(Devices());
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_FALSE(std::filesystem::exists(m_dir + "/udevadm.calls")) << read(m_dir + "/udevadm.calls");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[Not a device path below /dev/, skipped : -cdev/]"));
  EXPECT_THAT(log, HasSubstr("[Not mounted as listed, skipped : /dev/sdb1]\n"));
  EXPECT_THAT(log, HasSubstr("[Not mounted as listed, skipped : /dev/../sys/block/sdb]\n"));
  // One line per media row: sdb1 and sdc1, the luks volume, sde1 (multimedia) and the two below;
  // the FUSE row naming sdb1 does not hide the desktop's row of sdb1.
  EXPECT_EQ(Count(log, "[Not mounted as listed, skipped : "), 6u) << log;
  EXPECT_EQ(Count(log, "[Not mounted as listed, skipped : /dev/sdb1]"), 2u) << log;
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
  chmod((bin + "/df").c_str(), 0755);

  const std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  SweepOnce(Devices(), std::chrono::seconds(1));
  const auto hung = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(LogText().find("Got media device"), std::string::npos);
  SweepOnce(Devices(), std::chrono::seconds(1));
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_LT(hung, std::chrono::seconds(60)) << "the hung listing was waited for";
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "[Got media device : /dev/sdb1"), 1u) << "the next pass reads its listing";
  EXPECT_THAT(log, HasSubstr("[Command did not end within 1s, ended : df]\n"));
  EXPECT_THAT(log, HasSubstr("[Error Running Command. Returning Error : timed out, signal: terminated]\n"));
  EXPECT_EQ(Count(log, "[Running Command : df [-hT]]"), 2u);
}

}  // namespace
}  // namespace qvusbagent
