// The sweep of attached devices: every 60 seconds it lists the mounted file systems, picks the
// USB media among them, asks udev for their type and ids and de-authorizes the disks. Each pass
// also rotates the daemon's log once it has passed its size limit.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace qvusbagent {

// One mounted file system of the listing. M_MountPath holds the device, M_Path the mount point.
struct PartitionDetail {
  std::string M_Path;
  std::string M_DiskType;
  std::string M_MountPath;
};
using PartitionDetails = std::unordered_map<std::string, PartitionDetail>;

// The mounted file systems of a "df -hT" listing whose mount point names media, by device.
PartitionDetails MediaPartitions(const std::string& listing);

// How long one listing or query may take before it is killed.
inline constexpr std::chrono::milliseconds kSweepCommandTimeout{30000};

// One pass: list, ask, block (in the given device tree), each command bounded by commandTimeout.
void SweepOnce(const std::string& devicesDirectory, std::chrono::milliseconds commandTimeout = kSweepCommandTimeout);

// The sweep task: runs for ever, one pass every interval (60 s in the daemon).
[[noreturn]] void blockExistingUsb(std::chrono::seconds interval = std::chrono::seconds(60));

}  // namespace qvusbagent
