// A fixture for running the real daemon in a sandbox: a fake agent install with the shipped
// policy, a fake USB device tree over /sys/bus, and waits on the daemon's log.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"

namespace qvtest {

class DaemonTest : public ::testing::Test {
 protected:
  static inline const std::string kLog = kAgentDir + "/logs/qvagentusb0.log";
  static inline const std::string kPolicy = kAgentDir + "/data/usb/usb.json";
  static inline const std::string kDevices = "/sys/bus/usb/devices/";

  // Arranges the sandbox; call Prepare() first thing in a test (or SetUp of a derived fixture).
  void Prepare(bool shareHostNetwork = false) {
    if (shareHostNetwork) sb.ShareHostNetwork();
    // The sweep finds nothing mounted unless a test says otherwise.
    PrepareDaemonInstall(sb, ReadHostFile(QV_PACKAGING_DIR "/usb.json"));
    sb.Stub("udevadm", "#!/bin/sh\nexit 1\n");
  }

  void AddDevice(const std::string& name, const std::string& vendor, const std::string& product) {
    AddUsbDevice(sb, name, vendor, product);
  }
  void AddInterface(const std::string& name) { sb.WriteFile(kDevices + name + "/bInterfaceClass", "08\n"); }
  std::string Authorized(const std::string& name) { return sb.ReadFile(kDevices + name + "/authorized"); }
  void Reauthorize(const std::string& name) { sb.WriteFile(kDevices + name + "/authorized", "1\n"); }

  std::string Log() { return sb.Exists(kLog) ? sb.ReadFile(kLog) : std::string(); }
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  // Waits until the log holds `what` at least `times` times.
  bool WaitForLog(const std::string& what, size_t times = 1, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(Log(), what) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Starts the daemon as the service manager does and waits until it listens.
  void StartDaemon() {
    daemon = sb.Spawn({QVUSBAGENT_BIN, "-t", "&"});
    ASSERT_TRUE(WaitForLog("[Monitoring UEvent kernel message to user-space...]")) << Log();
    // The socket is bound right after that line.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Ends the daemon with a termination signal; it must leave with status 0.
  RunResult StopDaemon() {
    daemon.Signal(SIGTERM);
    RunResult r = daemon.Wait(std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  RunResult Send(std::vector<std::string> args) {
    args.insert(args.begin(), UEVENT_SEND_BIN);
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  Sandbox sb;
  Process daemon;
};

}  // namespace qvtest
