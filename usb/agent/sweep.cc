#include "usb/agent/sweep.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "hostutil/text.h"
#include "qvutils/store/run.h"
#include "usb/agent/blocking.h"
#include "usb/agent/state.h"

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

// The daemon's form of a command, bounded: a listing stuck on a hung network or FUSE file
// system is killed and logged, and the next pass tries again.
std::string runBounded(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  qvutils::RunOptions options;
  options.Timeout = timeout;
  // The daemon's log puts the bare exit status (or the start failure) before the error line.
  options.OnFailure = [](const qvutils::errors::Result<qvutils::ProcessOutcome>& ran) {
    if (ran) {
      qvutils::logger::CommonLogger().Println(ran->exitStatus);
    } else {
      qvutils::logger::CommonLogger().Println(ran.error().Message);
    }
  };
  return qvutils::errors::RecoverSilently([&] {
    const auto ran = qvutils::RunLogged(program, args, options);
    return ran ? ran->out : std::string();
  });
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
      details[device] = PartitionDetail{mountName, type, device};
    } else {
      Log().Println("Unable to get media device.");
    }
  }
  return details;
}

void SweepOnce(const std::string& devicesDirectory, std::chrono::milliseconds commandTimeout) {
  const std::string listing = runBounded("df", {"-hT"}, commandTimeout);
  for (const auto& [device, detail] : MediaPartitions(listing)) {
    const std::string info = runBounded("udevadm", {"info", "--", detail.M_MountPath}, commandTimeout);
    const std::string type = hostutil::DetailFromString("ID_TYPE=", "\n", info, 0);
    if (type != "disk") {
      Log().Println("Device Type does not have \"disk\"");
      continue;
    }
    const std::string vendorId = hostutil::DetailFromString("ID_VENDOR_ID=", "\n", info, 0);
    const std::string productId = hostutil::DetailFromString("ID_MODEL_ID=", "\n", info, 0);
    const std::string serial = hostutil::DetailFromString("ID_SERIAL=", "\n", info, 0);
    Log().Println("Block USB for Vendor Id :", vendorId, " Product Id :", productId, " Serial Id :", serial);
    blockusbIn(devicesDirectory, vendorId, productId);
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
