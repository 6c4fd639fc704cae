#include "usb/agent/storage.h"

#include "usb/agent/blocking.h"

namespace qvusbagent {

namespace {

// The kernel's name of the device: the last component of its path.
std::string_view kernelName(std::string_view devpath) {
  const size_t slash = devpath.rfind('/');
  return slash == std::string_view::npos ? devpath : devpath.substr(slash + 1);
}

// "sr" and digits: the SCSI CD-ROM driver's names.
bool isOpticalDriveName(std::string_view name) {
  if (!name.starts_with("sr") || name.size() == 2) return false;
  for (char c : name.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view UsbStorageDevice(const BlockDeviceFacts& facts, StorageScope scope) {
  if (facts.subsystem != "block") return {};
  const bool typeFits =
      facts.devtype == "disk" || (scope == StorageScope::DiskOrPartition && facts.devtype == "partition");
  if (!typeFits) return {};
  if (isOpticalDriveName(kernelName(facts.devpath))) return {};
  return UsbDeviceOfDevpath(facts.devpath);
}

}  // namespace qvusbagent
