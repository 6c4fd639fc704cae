// The sweep of attached devices: every 60 seconds it lists the mounted file systems, picks the
// USB media among them, asks udev for their type and ids and de-authorizes the disks and the USB
// storage. The listing is only a list of candidates: any user can name a FUSE mount's source
// "/dev/sdb1", so a row counts only when the kernel's mount table says that device's file system
// is mounted there. Each pass also rotates the daemon's log once it has passed its size limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvusbagent {

// One mounted file system of the listing. M_MountPath holds the device, M_Path the mount point.
struct PartitionDetail {
  std::string M_Path;
  std::string M_DiskType;
  std::string M_MountPath;
};
// By device and mount point: a device listed twice at one mount point keeps the row that came
// last, while a row that names a device at another mount point (a user's FUSE mount may name any
// device) cannot hide the device's own row.
using PartitionDetails = std::unordered_map<std::string, PartitionDetail>;

// The mounted file systems of a "df -hT" listing whose mount point names media.
PartitionDetails MediaPartitions(const std::string& listing);

// One mount of the kernel's table (/proc/self/mountinfo), mount point and source unescaped.
struct KernelMount {
  std::string mountPoint;
  dev_t device = 0;  // what stat gives as st_dev for the files on it
  std::string type;
  std::string source;
};
// The mounts of a mountinfo text; malformed lines are left out.
std::vector<KernelMount> ParseMountInfo(std::string_view text);

// The block device node (resolved, below /dev/) that a media row's file system really lies on,
// by the kernel's mount table: the node's device is the mount's, or, for a mount on an anonymous
// device (btrfs), the mount is no FUSE mount and its source is the row's device. Empty when the
// row is not that; the reason is logged in one line.
std::string MountedNode(const PartitionDetail& detail, const std::vector<KernelMount>& mounts);

// What "udevadm info" printed of a mounted node decides: a device udev calls "disk", or USB
// storage by its device path, is de-authorized in devicesDirectory (the USB device its path lies
// below, when there is one); anything else is logged as no disk.
void BlockIfUsbStorage(const std::string& devicesDirectory, const std::string& info);

// How long one listing or query may take before it is killed.
inline constexpr std::chrono::milliseconds kSweepCommandTimeout{30000};

// One pass: list, check against the kernel's mounts, ask, block (in the given device tree), each command bounded by
// commandTimeout.
void SweepOnce(const std::string& devicesDirectory, std::chrono::milliseconds commandTimeout = kSweepCommandTimeout);

// The sweep task: runs for ever, one pass every interval (60 s in the daemon).
[[noreturn]] void blockExistingUsb(std::chrono::seconds interval = std::chrono::seconds(60));

}  // namespace qvusbagent
