#include "usb/agent/sweep.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "hostutil/text.h"
#include "qvutils/base/wholefile.h"
#include "usb/agent/blocking.h"
#include "usb/agent/host.h"
#include "usb/agent/state.h"
#include "usb/agent/storage.h"

namespace qvusbagent {

namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> rows;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    rows.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return rows;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The daemon runs for months and logs on every pass, while the logger's own size check comes
// only every 3 hours: once the log is over its size limit, bring that check forward so the next
// line rotates it.
void checkLogSize() {
  qvutils::logger::Logger& log = Log();
  struct stat st {};
  if (::stat(log.FilePath().c_str(), &st) == 0 && st.st_size > qvutils::logger::SizeLimit()) {
    log.SetNextSlotForCheckingLogSizeAt(std::chrono::system_clock::now() - std::chrono::seconds(1));
  }
}

constexpr const char* kMountTable = "/proc/self/mountinfo";

// mountinfo writes blank, tab, newline and backslash as "\ooo".
std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// A mount point as the listing shows it: control characters as "?" (df hides them) and blanks
// collapsed (the row's columns are split at blanks and joined with one).
std::string listingForm(const std::string& text) {
  std::string shown = text;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::string out;
  for (const std::string& piece : hostutil::GetColumns(shown, " ")) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// A user's FUSE mount names its source and subtype at will; "fuseblk" needs root.
bool isFuseType(std::string_view type) { return type == "fuse" || type.starts_with("fuse."); }

std::vector<KernelMount> readMountTable() {
  std::string failure;
  qvutils::FileDescriptor fd = qvutils::OpenWholeFile(kMountTable, failure);
  std::string text;
  if (fd.Ok()) {
    if (const int err = qvutils::ReadBounded(fd.Get(), text); err != 0)
      failure = qvutils::OsErrorText("read", kMountTable, err);
  }
  if (!failure.empty()) {
    Log().Println("Unable to read the mount table :", failure);
    return {};
  }
  return ParseMountInfo(text);
}

// The facts of "udevadm info" that place a device: its "P:" path, SUBSYSTEM and DEVTYPE.
struct UdevFacts {
  std::string devpath;
  std::string subsystem;
  std::string devtype;
};

UdevFacts udevFacts(const std::string& info) {
  UdevFacts facts;
  for (const std::string& line : splitLines(info)) {
    std::string_view l = line;
    if (l.starts_with("P: ") && facts.devpath.empty()) facts.devpath = l.substr(3);
    if (l.starts_with("E: SUBSYSTEM=") && facts.subsystem.empty()) facts.subsystem = l.substr(13);
    if (l.starts_with("E: DEVTYPE=") && facts.devtype.empty()) facts.devtype = l.substr(11);
  }
  return facts;
}

}  // namespace

PartitionDetails MediaPartitions(const std::string& listing) {
  PartitionDetails details;
  const std::vector<std::string> rows = splitLines(listing);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> cols = hostutil::GetColumns(rows[i], " ");
    // The listing puts a long device name on a line of its own; its columns follow on the next.
    if (cols.size() == 1 && i + 1 < rows.size()) {
      std::vector<std::string> next = hostutil::GetColumns(rows[i + 1], " ");
      cols.insert(cols.end(), next.begin(), next.end());
    }
    if (cols.size() < 6) continue;
    const std::string& device = cols[0];
    const std::string& type = cols[1];
    std::string mountName;
    for (size_t c = 6; c < cols.size(); ++c) {
      if (c > 6) mountName += ' ';
      mountName += cols[c];
    }
    Log().Println("Logical Disk ID:", device);
    Log().Println("Logical Disk Name:", mountName);
    if (lower(device).find("dev/") == std::string::npos) continue;
    if (mountName.find("media") != std::string::npos) {
      // The column is outside text that goes to udevadm: only a device path is taken.
      if (device.rfind("/dev/", 0) != 0) {
        Log().Println("Not a device path below /dev/, skipped :", device);
        continue;
      }
      Log().Println("Got media device :", rows[i]);
      details[device + '\n' + mountName] = PartitionDetail{mountName, type, device};
    } else {
      Log().Println("Unable to get media device.");
    }
  }
  return details;
}

std::vector<KernelMount> ParseMountInfo(std::string_view text) {
  std::vector<KernelMount> mounts;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    // id parent major:minor root mount-point options [optional fields...] - type source options
    std::vector<std::string_view> fields;
    for (size_t at = 0; at <= line.size();) {
      size_t blank = line.find(' ', at);
      if (blank == std::string_view::npos) blank = line.size();
      fields.push_back(line.substr(at, blank - at));
      at = blank + 1;
    }
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;
    const std::string_view numbers = fields[2];
    const size_t colon = numbers.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == numbers.size() || numbers.size() > 16) continue;
    unsigned long majorNumber = 0, minorNumber = 0;
    bool digits = true;
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (i == colon) continue;
      unsigned long& n = i < colon ? majorNumber : minorNumber;
      // The kernel's numbers have at most 12 and 20 bits.
      if (numbers[i] < '0' || numbers[i] > '9' || n > 0xfffff) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<unsigned long>(numbers[i] - '0');
    }
    if (!digits || majorNumber > 0xfffff || minorNumber > 0xfffff) continue;
    mounts.push_back(KernelMount{unescapeMountField(fields[4]), makedev(majorNumber, minorNumber),
                                 std::string(fields[dash + 1]), unescapeMountField(fields[dash + 2])});
  }
  return mounts;
}

std::string MountedNode(const PartitionDetail& detail, const std::vector<KernelMount>& mounts) {
  const std::string& device = detail.M_MountPath;
  // Only the kernel's table is read until a mount made by root is found at the mount point: a
  // user's FUSE mount is never touched, so its server cannot hold the sweep up.
  const std::string mountPoint = listingForm(detail.M_Path);
  std::vector<const KernelMount*> candidates;
  bool mounted = false;
  for (const KernelMount& m : mounts) {
    if (listingForm(m.mountPoint) != mountPoint) continue;
    mounted = true;
    if (!isFuseType(m.type)) candidates.push_back(&m);
  }
  if (!mounted) {
    Log().Println("Not mounted as listed, skipped :", device);
    return {};
  }
  if (candidates.empty()) {
    Log().Println("FUSE mount, skipped :", device);
    return {};
  }
  char resolved[PATH_MAX];
  struct stat st {};
  if (::realpath(device.c_str(), resolved) == nullptr || std::strncmp(resolved, "/dev/", 5) != 0 ||
      ::stat(resolved, &st) != 0 || !S_ISBLK(st.st_mode)) {
    Log().Println("Not a block device below /dev/, skipped :", device);
    return {};
  }
  for (const KernelMount* m : candidates) {
    if (st.st_rdev == m->device) return resolved;
    // btrfs shows its files on an anonymous device: there the kernel's own source must name it.
    if (major(m->device) == 0 && m->source == device) return resolved;
  }
  Log().Println("File system not on that device, skipped :", device);
  return {};
}

void BlockIfUsbStorage(const std::string& devicesDirectory, const std::string& info) {
  const std::string type = hostutil::DetailFromString("ID_TYPE=", "\n", info, 0);
  // A mounted device is mostly a partition; udev's type is one descriptor byte of the device.
  const UdevFacts facts = udevFacts(info);
  const std::string_view usb =
      UsbStorageDevice(BlockDeviceFacts{facts.devpath, facts.subsystem, facts.devtype}, StorageScope::DiskOrPartition);
  if (type != "disk" && usb.empty()) {
    Log().Println("Device Type does not have \"disk\"");
    return;
  }
  std::string vendorId = hostutil::DetailFromString("ID_VENDOR_ID=", "\n", info, 0);
  std::string productId = hostutil::DetailFromString("ID_MODEL_ID=", "\n", info, 0);
  const std::string serial = hostutil::DetailFromString("ID_SERIAL=", "\n", info, 0);
  // A card reader's own driver gives its disk no ids: the USB device's own stand in.
  if ((vendorId.empty() || productId.empty()) && !usb.empty()) {
    if (auto ids = ReadUsbIds(devicesDirectory, usb); ids.Ok()) {
      vendorId = ids->vendor;
      productId = ids->product;
    }
  }
  Log().Println("Block USB for Vendor Id :", vendorId, " Product Id :", productId, " Serial Id :", serial);
  blockusbIn(devicesDirectory, vendorId, productId, usb);
}

void SweepOnce(const std::string& devicesDirectory, std::chrono::milliseconds commandTimeout) {
  // Bounded: a listing stuck on a hung network or FUSE file system is ended and logged, and the
  // next pass tries again.
  const std::string listing = RunCommand("df", {"-hT"}, commandTimeout);
  const PartitionDetails media = MediaPartitions(listing);
  if (media.empty()) return;
  const std::vector<KernelMount> mounts = readMountTable();
  for (const auto& [device, detail] : media) {
    const std::string node = MountedNode(detail, mounts);
    if (node.empty()) continue;
    BlockIfUsbStorage(devicesDirectory, RunCommand("udevadm", {"info", "--", node}, commandTimeout));
  }
}

void blockExistingUsb(std::chrono::seconds interval) {
  Log().Println("Entered blockExistingUsb()");
  for (;;) {
    checkLogSize();
    Log().Println("Waiting for " + std::to_string(interval.count()) + "s");
    std::this_thread::sleep_for(interval);
    SweepOnce(kUsbDevicesDirectory);
  }
}

}  // namespace qvusbagent
