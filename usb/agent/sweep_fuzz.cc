// Feeds arbitrary bytes to the sweep's reading of a "df -hT" listing, as if "df" had printed
// them. Whatever it keeps must be a media mount of a device under "dev/" that the listing holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "usb/agent/sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvusbagent;
  const std::string listing(reinterpret_cast<const char*>(data), size);
  const PartitionDetails media = MediaPartitions(listing);
  for (const auto& [device, detail] : media) {
    if (device.empty() || detail.M_MountPath != device) __builtin_trap();
    std::string lower = device;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.find("dev/") == std::string::npos) __builtin_trap();
    if (detail.M_Path.find("media") == std::string::npos) __builtin_trap();
    if (listing.find(device) == std::string::npos || listing.find(detail.M_DiskType) == std::string::npos)
      __builtin_trap();
  }
  // Every kept device has a line of its own holding at least "dev/" and its end.
  if (media.size() > size / 5 + 1) __builtin_trap();
  return 0;
}
