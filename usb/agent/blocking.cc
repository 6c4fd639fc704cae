#include "usb/agent/blocking.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qvutils/base/scopeguard.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"
#include "usb/agent/buildsettings.h"
#include "usb/agent/host.h"
#include "usb/agent/state.h"
#include "usb/agent/storage.h"

namespace qvusbagent {

namespace {

using Clock = std::chrono::steady_clock;
using qvutils::errors::Error;
using qvutils::errors::Result;

// Runs callbacks at their due time on one worker thread. It lives as long as the process (never
// destroyed), so no task can outlive the state it touches.
class Timer {
 public:
  void After(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    if (!m_worker.joinable()) m_worker = std::thread([this] { run(); });
    m_tasks.emplace(Clock::now() + delay, std::move(task));
    m_changed.notify_all();
  }

  void Start() {
    std::lock_guard lock(m_mutex);
    if (!m_worker.joinable()) m_worker = std::thread([this] { run(); });
  }

  void WaitIdle() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_tasks.empty() && !m_running; });
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (m_tasks.empty()) {
        m_changed.wait(lock);
        continue;
      }
      auto due = m_tasks.begin()->first;
      if (Clock::now() < due) {
        m_changed.wait_until(lock, due);
        continue;
      }
      auto task = std::move(m_tasks.begin()->second);
      m_tasks.erase(m_tasks.begin());
      m_running = true;
      lock.unlock();
      task();
      lock.lock();
      m_running = false;
      m_changed.notify_all();
    }
  }

  std::mutex m_mutex;  // guards m_tasks and m_running
  std::condition_variable m_changed;
  std::multimap<Clock::time_point, std::function<void()>> m_tasks;
  bool m_running = false;
  std::thread m_worker;
};

// The ID map and the read-only pending flag, shared by the event loop and the timed tasks.
struct DeviceMemory {
  std::mutex mutex;  // guards recent, nodes and readOnlyPending
  // Devices handled in the last four seconds, by repeatKey.
  std::unordered_set<std::string> recent;
  // Read-only mode: vendor id -> device node waiting for its read-only command.
  std::unordered_map<std::string, std::string> nodes;
  bool readOnlyPending = false;
  Timer timer;
};

// A repeat is the same USB device with the same ids; an event whose path names no USB device is
// known by its ids alone.
std::string repeatKey(std::string_view device, const std::string& vendorId, const std::string& productId) {
  std::string key(device);
  key += '|';
  key += vendorId;
  key += ':';
  key += productId;
  return key;
}

// Digits of one number of a USB device name, at most three (bus and port numbers are small).
bool skipNumber(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start && i - start <= 3;
}

// "bus-port" followed by any ".port".
bool isUsbDeviceName(std::string_view s) {
  if (s.size() > kMaxUsbDeviceName) return false;
  size_t i = 0;
  if (!skipNumber(s, i) || i == s.size() || s[i] != '-') return false;
  ++i;
  if (!skipNumber(s, i)) return false;
  while (i < s.size()) {
    if (s[i] != '.') return false;
    ++i;
    if (!skipNumber(s, i)) return false;
  }
  return true;
}

// "config.interface" after the colon of an interface name.
bool isInterfacePart(std::string_view s) {
  size_t i = 0;
  return skipNumber(s, i) && i < s.size() && s[i++] == '.' && skipNumber(s, i) && i == s.size();
}

DeviceMemory& memory() {
  static DeviceMemory* m = new DeviceMemory;  // never destroyed: timed tasks may still run at exit
  return *m;
}

std::string trimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The most of a sysfs attribute that is looked at: far more than any id or flag holds.
constexpr size_t kAttributeBytes = 256;

// A small sysfs attribute's text, or the failure naming the operation and the path.
Result<std::string> readAttribute(const std::string& path) {
  Result<std::string> text = qvutils::ReadWholeFile(path);
  if (text && text->size() > kAttributeBytes) text->resize(kAttributeBytes);
  return text;
}

// Writes the single byte "0" to an "authorized" file.
Error deauthorize(const std::string& path) {
  qvutils::FileDescriptor file = qvutils::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.Ok()) return {qvutils::OsErrorText("open", path, errno), -1};
  ssize_t n;
  do {
    n = ::write(file.Get(), "0", 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return {qvutils::OsErrorText("write", path, n < 0 ? errno : EIO), -1};
  if (int err = file.Close()) return {qvutils::OsErrorText("close", path, err), -1};
  return qvutils::errors::NoError;
}

void readOnlyTask(const std::string& vendorId) {
  DeviceMemory& m = memory();
  std::string node;
  {
    std::lock_guard lock(m.mutex);
    auto it = m.nodes.find(vendorId);
    if (it != m.nodes.end()) node = it->second;
  }
  Log().Println("changing to Read only permission for vendorID : ", vendorId, " devPath: ", node);
  // The node comes from the event: it is passed as one argument, never through a shell.
  (void)RunCommand("hdparm", {"-r1", node});
  std::lock_guard lock(m.mutex);
  m.nodes.erase(vendorId);
  m.readOnlyPending = false;
}

// An entry's trimmed ids; the failure is logged.
Result<UsbIds> readIds(const std::string& entry) {
  Result<std::string> vendor = readAttribute(entry + "/idVendor");
  if (!vendor) {
    Log().Println(vendor.error().Message);
    return vendor.error();
  }
  Result<std::string> product = readAttribute(entry + "/idProduct");
  if (!product) {
    Log().Println(product.error().Message);
    return product.error();
  }
  return UsbIds{trimSpace(std::move(*vendor)), trimSpace(std::move(*product))};
}

void logMismatch(const std::string& vendorId, const std::string& vendor, const std::string& productId,
                 const std::string& product) {
  Log().Println("vendor Id and product ID mismatches", vendorId, "!=", vendor, productId, "!=", product);
}

// Whether the entry of the device tree is authorized: its "authorized" file reads other than "0".
// False when there is no such entry or its file cannot be read.
bool isAuthorized(const std::string& devicesDirectory, std::string_view device) {
  if (device.empty()) return false;
  std::string path = devicesDirectory;
  if (path.empty() || path.back() != '/') path += '/';
  path += device;
  path += "/authorized";
  const Result<std::string> authorized = readAttribute(path);
  return authorized && trimSpace(*authorized) != "0";
}

// The entry with the ids, by a walk of the whole device tree in name order; empty when none.
// A tree that cannot be listed ends the program: nothing could ever be blocked.
std::string searchByIds(const std::string& devicesDirectory, const std::string& base, const std::string& vendorId,
                        const std::string& productId) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(devicesDirectory, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename().string());
  if (ec) {
    // Without the device tree nothing can be blocked: end, so the service manager sees it.
    std::string line =
        qvutils::logger::TimestampNow() + " " + qvutils::OsErrorText("open", devicesDirectory, ec.value()) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    _exit(1);
  }
  std::sort(entries.begin(), entries.end());

  // Another device of the model may be blocked already: prefer the first matching entry that is
  // not de-authorized yet, and fall back to the first matching entry.
  std::string firstMatch, target;
  for (const auto& name : entries) {
    const Result<UsbIds> ids = readIds(base + name);
    if (!ids) continue;
    if (ids->vendor != vendorId || ids->product != productId) {
      logMismatch(vendorId, ids->vendor, productId, ids->product);
      continue;
    }
    if (firstMatch.empty()) firstMatch = name;
    const Result<std::string> authorized = readAttribute(base + name + "/authorized");
    if (!authorized || trimSpace(*authorized) != "0") {
      target = name;
      break;
    }
  }
  return target.empty() ? firstMatch : target;
}

}  // namespace

std::string_view UsbDeviceOfDevpath(std::string_view devpath) {
  std::string_view found;
  size_t start = 0;
  while (start <= devpath.size()) {
    size_t end = devpath.find('/', start);
    if (end == std::string_view::npos) end = devpath.size();
    std::string_view component = devpath.substr(start, end - start);
    start = end + 1;
    if (component == "." || component == "..") return {};
    const size_t colon = component.find(':');
    std::string_view name = component.substr(0, colon);
    if (colon != std::string_view::npos && !isInterfacePart(component.substr(colon + 1))) continue;
    if (isUsbDeviceName(name)) found = name;
  }
  return found;
}

Result<UsbIds> ReadUsbIds(const std::string& devicesDirectory, std::string_view device) {
  std::string base = devicesDirectory;
  if (base.empty() || base.back() != '/') base += '/';
  return readIds(base + std::string(device));
}

void blockusbIn(const std::string& devicesDirectory, const std::string& vendorId, const std::string& productId,
                std::string_view device) {
  Log().Println("Entered blockusb()");
  auto exiting = qvutils::OnExit([] { Log().Println("Exiting blockusb()"); });

  std::string base = devicesDirectory;
  if (base.empty() || base.back() != '/') base += '/';
  std::string target;
  // The event's own device, when it is still the device the event spoke of.
  if (!device.empty()) {
    if (const Result<UsbIds> ids = readIds(base + std::string(device))) {
      if (ids->vendor == vendorId && ids->product == productId) {
        target = device;
      } else {
        logMismatch(vendorId, ids->vendor, productId, ids->product);
      }
    }
  }
  if (target.empty()) target = searchByIds(devicesDirectory, base, vendorId, productId);
  if (target.empty()) return;

  Log().Println("Writing into authorized file of \"" + base + "\"", target + "\"/");
  if (const Error failure = deauthorize(base + target + "/authorized"); failure.Ok()) {
    Log().Println("Successfully Blocked.");
  } else {
    Log().Println(failure.Message);
  }
}

void blockusb(const std::string& vendorId, const std::string& productId) {
  blockusbIn(kUsbDevicesDirectory, vendorId, productId);
}

bool ShouldBlock(const UEvent& event) {
  if (event.Get("ID_TYPE") == "disk" || !event.Get("ID_MTP_DEVICE").empty() || event.Get("ID_MODEL") == "iPhone")
    return true;
  const std::string subsystem = event.Get("SUBSYSTEM"), devtype = event.Get("DEVTYPE");
  return !UsbStorageDevice({event.devpath, subsystem, devtype}, StorageScope::WholeDisk).empty();
}

void processmessageWith(const UEvent& event, const HandlingOptions& options) {
  Log().Println("Entered processingmessage()");
  auto exiting = qvutils::OnExit([] { Log().Println("Exiting processingmessage()"); });

  std::string vendorId = event.Get("ID_VENDOR_ID");
  std::string productId = event.Get("ID_MODEL_ID");
  const std::string serial = event.Get("ID_SERIAL");
  const std::string serialShort = event.Get("ID_SERIAL_SHORT");
  const std::string devName = event.Get("DEVNAME");
  const std::string mtp = event.Get("ID_MTP_DEVICE");
  const std::string model = event.Get("ID_MODEL");

  const std::string_view device = UsbDeviceOfDevpath(event.devpath);
  // A card reader's own driver, or ata_id on a SATA bridge, gives a disk no USB ids: those of the
  // USB device it lies below stand in, for the log, the repeat rule and the block.
  if ((vendorId.empty() || productId.empty()) && !device.empty()) {
    if (Result<UsbIds> ids = ReadUsbIds(options.devicesDirectory, device)) {
      vendorId = std::move(ids->vendor);
      productId = std::move(ids->product);
    }
  }

  DeviceMemory& m = memory();
  if (options.readOnly) {
    bool startTask = false;
    {
      std::lock_guard lock(m.mutex);
      m.nodes[vendorId] = devName;
      if (!m.readOnlyPending) {
        m.readOnlyPending = true;
        startTask = true;
      }
    }
    if (startTask) m.timer.After(options.readOnlyDelay, [vendorId] { readOnlyTask(vendorId); });
    return;
  }

  // One stick sends several events (its USB device, interface, disk, partitions): handle the
  // first that blocks. A second stick of the same model is another device and is handled. An
  // event that blocks nothing (a broad policy's keyboard, CD drive or USB device event) is not
  // remembered, so it cannot make the disk event of its device pass as a repeat.
  const bool blocks = ShouldBlock(event);
  if (blocks) {
    std::string key = repeatKey(device, vendorId, productId);
    bool repeat;
    {
      std::lock_guard lock(m.mutex);
      repeat = !m.recent.insert(key).second;
    }
    // A device unplugged after its block and plugged in again within the window is a new device
    // that the kernel has authorized: only a repeat whose device is still de-authorized is dropped.
    if (repeat && !isAuthorized(options.devicesDirectory, device)) {
      Log().Println(vendorId, "is present in ID map, exiting");
      return;
    }
    if (!repeat)
      m.timer.After(options.repeatWindow, [key = std::move(key)] {
        DeviceMemory& mem = memory();
        std::lock_guard lock(mem.mutex);
        mem.recent.erase(key);
      });
  }

  Log().Println("Block USB for Vendor Id :", vendorId, " Product Id :", productId, " Serial Id :", serial,
                " short :", serialShort, "MTP Id :", mtp, "model :", model);
  if (blocks) {
    Log().Println("Initiate Block process");
    blockusbIn(options.devicesDirectory, vendorId, productId, device);
  }
}

void processmessage(const UEvent& event) {
  HandlingOptions options;
  options.readOnly = kReadOnlyMode;
  processmessageWith(event, options);
}

void PrepareHandling() { memory().timer.Start(); }

void WaitForPendingTasks() { memory().timer.WaitIdle(); }

}  // namespace qvusbagent
