// The daemon's main job end to end, on its built-in defaults, without touching this machine:
// in a sandbox with a fake agent install and a fake USB device tree, qvusbagent -t reads the
// shipped policy, a USB disk, an MTP phone and a keyboard are "plugged in" (their udev events
// sent on netlink), and the disk and the phone are de-authorized while the keyboard stays usable.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"

using namespace qvtest;

namespace {

const std::string kDevices = "/sys/bus/usb/devices/";
const std::string kLog = kAgentDir + "/logs/qvagentusb0.log";

struct Device {
  const char* name;
  const char* what;
  const char* vendor;
  const char* product;
  std::vector<std::string> event;
};

}  // namespace

int main() {
  if (!SandboxUnavailableReason().empty()) {
    std::fprintf(stderr, "the demo runs the daemon in a sandbox and needs root: %s\n",
                 SandboxUnavailableReason().c_str());
    return 1;
  }
  const Device devices[] = {
      {"1-1", "USB disk (SanDisk)", "0781", "5567",
       {"ACTION=add", "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/block/sdb", "SUBSYSTEM=block",
        "DEVNAME=/dev/sdb", "DEVTYPE=disk", "ID_BUS=usb", "ID_TYPE=disk", "ID_VENDOR_ID=0781", "ID_MODEL_ID=5567",
        "ID_SERIAL=SanDisk_Cruzer_Blade_4C530001"}},
      {"1-2", "MTP phone (Android)", "04e8", "6860",
       {"ACTION=add", "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2", "SUBSYSTEM=usb", "DEVTYPE=usb_device",
        "ID_MTP_DEVICE=1", "ID_VENDOR_ID=04e8", "ID_MODEL_ID=6860", "ID_MODEL=SAMSUNG_Android"}},
      {"1-3", "USB keyboard", "046d", "c31c",
       {"ACTION=add", "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-3", "SUBSYSTEM=usb", "DEVTYPE=usb_device",
        "ID_VENDOR_ID=046d", "ID_MODEL_ID=c31c", "ID_MODEL=USB_Keyboard"}},
  };

  Sandbox sb;
  PrepareDaemonInstall(sb, ReadHostFile(QV_PACKAGING_DIR "/usb.json"));
  for (const auto& d : devices) AddUsbDevice(sb, d.name, d.vendor, d.product);

  std::printf("Starting %s -t with the shipped policy usb.json (agent directory %s)\n", QVUSBAGENT_BIN,
              kAgentDir.c_str());
  Process daemon = sb.Spawn({QVUSBAGENT_BIN, "-t", "&"});
  auto log = [&] { return sb.Exists(kLog) ? sb.ReadFile(kLog) : std::string(); };
  auto waitFor = [&](const std::string& what, size_t times, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      const std::string text = log();
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  if (!waitFor("[Monitoring UEvent kernel message to user-space...]", 1, 20)) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  for (const auto& d : devices) {
    std::printf("Plugging in: %-22s (%s:%s) ... ", d.what, d.vendor, d.product);
    std::fflush(stdout);
    std::vector<std::string> args = {UEVENT_SEND_BIN};
    args.insert(args.end(), d.event.begin(), d.event.end());
    if (sb.Run(args).status != 0) {
      std::printf("could not send its event\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // the daemon pauses 1 s per event
    const std::string authorized = sb.ReadFile(kDevices + d.name + "/authorized");
    std::printf("authorized = %s\n", authorized == "0" ? "0  -> blocked" : "1  -> usable");
  }

  daemon.Signal(SIGTERM);
  RunResult end = daemon.Wait(std::chrono::seconds(20));
  std::printf("\nStopped with SIGTERM: exit status %d. The daemon's log (%s):\n\n", end.status, kLog.c_str());
  std::string text = log();
  for (char& c : text)
    if (c == '\0') c = ' ';  // the event's kernel form separates its items with NUL
  std::fwrite(text.data(), 1, text.size(), stdout);
  return end.status == 0 ? 0 : 1;
}
