// Feeds arbitrary bytes to the sweep's readers of outside text: a "df -hT" listing, as if "df"
// had printed it (whatever it keeps must be a media mount of a device under "dev/" that the
// listing holds), and the kernel's mount table (at most one mount a line).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "usb/agent/sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvusbagent;
  const std::string listing(reinterpret_cast<const char*>(data), size);
  const PartitionDetails media = MediaPartitions(listing);
  for (const auto& [key, detail] : media) {
    const std::string& device = detail.M_MountPath;
    if (device.empty() || key != device + '\n' + detail.M_Path) __builtin_trap();
    std::string lower = device;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.find("dev/") == std::string::npos) __builtin_trap();
    if (detail.M_Path.find("media") == std::string::npos) __builtin_trap();
    if (listing.find(device) == std::string::npos || listing.find(detail.M_DiskType) == std::string::npos)
      __builtin_trap();
  }
  // Every kept device has a line of its own holding at least "dev/" and its end.
  if (media.size() > size / 5 + 1) __builtin_trap();

  size_t lines = 1;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  const std::vector<KernelMount> mounts = ParseMountInfo(listing);
  if (mounts.size() > lines) __builtin_trap();
  for (const KernelMount& m : mounts)
    if (m.mountPoint.size() > size || m.source.size() > size) __builtin_trap();
  return 0;
}
