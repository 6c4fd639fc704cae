// What the daemon counts as USB storage: a block device of the kernel whose device path lies
// below a USB device, whatever type udev's usb_id gave it (one descriptor byte decides that) and
// whatever driver serves it (usb-storage, uas, a card reader's own driver). CD/DVD drives, which
// the kernel's sr driver serves as "srN", stay usable; that is decided by the kernel's name, never
// by udev's ID_TYPE, which a gadget's interface subclass alone can set to "cd".
#pragma once

#include <string_view>

namespace qvusbagent {

// A block device as udev describes it: its kernel device path and its SUBSYSTEM and DEVTYPE.
struct BlockDeviceFacts {
  std::string_view devpath;
  std::string_view subsystem;
  std::string_view devtype;
};

// Which block devices count: whole disks only (the uevent rule: a disk's event comes before its
// partitions'), or partitions too (the sweep, which sees what is mounted).
enum class StorageScope { WholeDisk, DiskOrPartition };

// The USB device (an entry name of /sys/bus/usb/devices, as UsbDeviceOfDevpath gives it) that
// the block device is USB storage of; empty when it is none (not a block disk or partition of
// the scope, not below a USB device, or a CD/DVD drive). The result is a view into devpath.
[[nodiscard]] std::string_view UsbStorageDevice(const BlockDeviceFacts& facts, StorageScope scope);

}  // namespace qvusbagent
