// What counts as USB storage, decided from a block device's path, subsystem and type alone.
#include "usb/agent/storage.h"

#include <gtest/gtest.h>

namespace qvusbagent {
namespace {

// Runs each row through both scopes. The expected text is compared by content, so "" stands for
// the empty view that a refused device gives.
TEST(UsbStorageDevice, ABlockDiskBelowAUsbDeviceWhateverItsDriverExceptCdDrives) {
  struct Case {
    const char* name;
    // Holds views only: the text behind them must outlive the loop below.
    BlockDeviceFacts facts;
    const char* wholeDisk;        // the device for StorageScope::WholeDisk
    // Differs from wholeDisk only in the partition rows: sdb1 gives "" there and "1-4" here.
    const char* diskOrPartition;  // and for StorageScope::DiskOrPartition
  };
  // The expected answer is the device 1-4, neither the root hub usb1 above it nor the interface
  // 1-4:1.0 below it.
  const char* const stick = "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  // A named string, not a temporary inside the table, because the row keeps just a view of it.
  const std::string stickPartition = std::string(stick) + "/sdb1";
  // No SCSI host or target in this path, yet the answer is still 1-4: the disk counts by lying
  // below the USB device.
  const char* const sdCard =
      "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/rtsx_usb_sdmmc.4.auto/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
  const std::string sdCardPartition = std::string(sdCard) + "/mmcblk0p1";
  // Some rows isolate one check. "sr0" and "sr12" are refused for the digits after "sr", while
  // "srx" fails that digit test and stays storage. The row with an empty type reuses the stick's
  // path, so only its type can refuse it. The path with ".." passes the subsystem, type and name
  // checks, so its refusal must come from the search for the USB device.
  const Case cases[] = {
      {"usb-storage disk", {stick, "block", "disk"}, "1-4", "1-4"},
      {"its partition", {stickPartition, "block", "partition"}, "", "1-4"},
      {"UAS disk",
       {"/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0/block/sdc", "block", "disk"},
       "2-1",
       "2-1"},
      {"LUN 11 of a reader behind a hub",
       {"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/1-1.3:1.0/host7/target7:0:0/7:0:0:11/block/sdm", "block",
        "disk"},
       "1-1.3",
       "1-1.3"},
      {"SD card in a reader with its own driver", {sdCard, "block", "disk"}, "1-4", "1-4"},
      {"its partition", {sdCardPartition, "block", "partition"}, "", "1-4"},
      {"USB CD drive",
       {"/devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/host8/target8:0:0/8:0:0:0/block/sr0", "block", "disk"},
       "",
       ""},
      {"USB CD drive sr12",
       {"/devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/host8/target8:0:0/8:0:0:0/block/sr12", "block", "disk"},
       "",
       ""},
      {"a disk whose name only begins like a CD drive's",
       {"/devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/host8/target8:0:0/8:0:0:0/block/srx", "block", "disk"},
       "1-7",
       "1-7"},
      {"SATA disk",
       {"/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "block", "disk"},
       "",
       ""},
      {"virtio disk", {"/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "block", "disk"}, "", ""},
      {"loop device", {"/devices/virtual/block/loop0", "block", "disk"}, "", ""},
      {"the stick's USB device", {"/devices/pci0000:00/0000:00:14.0/usb1/1-4", "usb", "usb_device"}, "", ""},
      {"the stick's SCSI device",
       {"/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/host6/target6:0:0/6:0:0:0", "scsi", "scsi_device"},
       "",
       ""},
      {"a block device of another type", {stick, "block", ""}, "", ""},
      {"a path that climbs out of the USB device",
       {"/devices/usb1/1-4/../../virtual/block/sdb", "block", "disk"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    // Two rows are both named "its partition"; the path tells them apart in a failure.
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.facts.devpath));
    EXPECT_EQ(UsbStorageDevice(c.facts, StorageScope::WholeDisk), c.wholeDisk);
    EXPECT_EQ(UsbStorageDevice(c.facts, StorageScope::DiskOrPartition), c.diskOrPartition);
  }
}

}  // namespace
}  // namespace qvusbagent
