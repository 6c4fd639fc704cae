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
#include <vector>

#include "hostutil/command.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"
#include "usb/agent/buildsettings.h"
#include "usb/agent/state.h"

namespace qvusbagent {

namespace {

using Clock = std::chrono::steady_clock;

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
  std::mutex mutex;                                 // guards ids and readOnlyPending
  std::unordered_map<std::string, std::string> ids;  // vendor id -> product id (or device node)
  bool readOnlyPending = false;
  Timer timer;
};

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

// Reads a small sysfs attribute; the failure text when it cannot.
bool readAttribute(const std::string& path, std::string& value, std::string& failure) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure = qvutils::errors::OsErrorText("open", path, errno);
    return false;
  }
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) {
    failure = qvutils::errors::OsErrorText("read", path, err);
    return false;
  }
  value.assign(buf, static_cast<size_t>(n));
  return true;
}

// Writes the single byte "0" to an "authorized" file; the failure text when it cannot.
std::string deauthorize(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return qvutils::errors::OsErrorText("open", path, errno);
  ssize_t n;
  do {
    n = ::write(fd, "0", 1);
  } while (n < 0 && errno == EINTR);
  std::string failure = n == 1 ? "" : qvutils::errors::OsErrorText("write", path, n < 0 ? errno : EIO);
  if (::close(fd) != 0 && failure.empty()) failure = qvutils::errors::OsErrorText("close", path, errno);
  return failure;
}

struct ExitLine {
  const char* text;
  ~ExitLine() { Log().Println(text); }
};

void readOnlyTask(const std::string& vendorId) {
  DeviceMemory& m = memory();
  std::string node;
  {
    std::lock_guard lock(m.mutex);
    auto it = m.ids.find(vendorId);
    if (it != m.ids.end()) node = it->second;
  }
  Log().Println("changing to Read only permission for vendorID : ", vendorId, " devPath: ", node);
  // The node comes from the event: it is passed as one argument, never through a shell.
  hostutil::agent::RunCommand("hdparm", {"-r1", node});
  std::lock_guard lock(m.mutex);
  m.ids.erase(vendorId);
  m.readOnlyPending = false;
}

}  // namespace

void blockusbIn(const std::string& devicesDirectory, const std::string& vendorId, const std::string& productId) {
  Log().Println("Entered blockusb()");
  ExitLine exitLine{"Exiting blockusb()"};

  std::vector<std::string> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(devicesDirectory, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename().string());
  if (ec) {
    // Without the device tree nothing can be blocked: end, so the service manager sees it.
    std::string line = qvutils::logger::TimestampNow() + " " +
                       qvutils::errors::OsErrorText("open", devicesDirectory, ec.value()) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    _exit(1);
  }
  std::sort(entries.begin(), entries.end());

  std::string base = devicesDirectory;
  if (base.empty() || base.back() != '/') base += '/';
  // A second identical device must be blockable too: prefer the first matching entry that is
  // not de-authorized yet, and fall back to the first matching entry.
  std::string firstMatch, target;
  for (const auto& name : entries) {
    std::string vendor, product, failure;
    if (!readAttribute(base + name + "/idVendor", vendor, failure) ||
        !readAttribute(base + name + "/idProduct", product, failure)) {
      Log().Println(failure);
      continue;
    }
    vendor = trimSpace(vendor);
    product = trimSpace(product);
    if (vendor != vendorId || product != productId) {
      Log().Println("vendor Id and product ID mismatches", vendorId, "!=", vendor, productId, "!=", product);
      continue;
    }
    if (firstMatch.empty()) firstMatch = name;
    std::string authorized, ignored;
    if (!readAttribute(base + name + "/authorized", authorized, ignored) || trimSpace(authorized) != "0") {
      target = name;
      break;
    }
  }
  if (target.empty()) target = firstMatch;
  if (target.empty()) return;

  Log().Println("Writing into authorized file of \"" + base + "\"", target + "\"/");
  std::string failure = deauthorize(base + target + "/authorized");
  if (failure.empty()) {
    Log().Println("Successfully Blocked.");
  } else {
    Log().Println(failure);
  }
}

void blockusb(const std::string& vendorId, const std::string& productId) {
  blockusbIn(kUsbDevicesDirectory, vendorId, productId);
}

void processmessageWith(const UEvent& event, const HandlingOptions& options) {
  Log().Println("Entered processingmessage()");
  ExitLine exitLine{"Exiting processingmessage()"};

  const std::string vendorId = event.Get("ID_VENDOR_ID");
  const std::string productId = event.Get("ID_MODEL_ID");
  const std::string serial = event.Get("ID_SERIAL");
  const std::string serialShort = event.Get("ID_SERIAL_SHORT");
  const std::string devName = event.Get("DEVNAME");
  const std::string idType = event.Get("ID_TYPE");
  const std::string mtp = event.Get("ID_MTP_DEVICE");
  const std::string model = event.Get("ID_MODEL");

  DeviceMemory& m = memory();
  if (options.readOnly) {
    bool startTask = false;
    {
      std::lock_guard lock(m.mutex);
      m.ids[vendorId] = devName;
      if (!m.readOnlyPending) {
        m.readOnlyPending = true;
        startTask = true;
      }
    }
    if (startTask) m.timer.After(options.readOnlyDelay, [vendorId] { readOnlyTask(vendorId); });
    return;
  }

  {
    std::lock_guard lock(m.mutex);
    if (m.ids.empty()) {
      m.ids[vendorId] = productId;
    } else {
      auto it = m.ids.find(vendorId);
      if ((it == m.ids.end() ? std::string() : it->second) == productId) {
        Log().Println(vendorId, "is present in ID map, exiting");
        return;
      }
    }
  }
  m.timer.After(options.repeatWindow, [vendorId] {
    DeviceMemory& mem = memory();
    std::lock_guard lock(mem.mutex);
    mem.ids.erase(vendorId);
  });

  Log().Println("Block USB for Vendor Id :", vendorId, " Product Id :", productId, " Serial Id :", serial,
                " short :", serialShort, "MTP Id :", mtp, "model :", model);
  if (idType == "disk" || !mtp.empty() || model == "iPhone") {
    Log().Println("Initiate Block process");
    blockusbIn(options.devicesDirectory, vendorId, productId);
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
