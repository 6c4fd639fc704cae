// Whole-daemon figures, with the real qvusbagent in a sandbox (needs root):
//  - the delay from a matching uevent sent to "0" written, over the mandated one-second wait;
//  - the resident memory of the idle daemon;
//  - a stick plugged right after twelve events of a 12-LUN reader: its delay from its own event;
//  - a burst of 20,000 non-matching messages with 5 matching ones among them: all 5 blocked?
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/logtime.h"
#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"

using namespace qvtest;

namespace {

// The program follows the daemon's progress through this log, and the step times taken from it
// have microsecond resolution.
const std::string kLog = kAgentDir + "/logs/qvagentusb0.log";
const std::string kDevices = "/sys/bus/usb/devices/";

// Matches keep the order of the text, so size() is the number of occurrences so far and back() is
// the latest one.
std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

// The result is one line of space-separated KEY=VALUE words, usable as a batch line or cut up by
// split(), so no value may contain a space. Port "3-7" gives ".../usb3/3-7/3-7:1.0/...", while
// usb3 and sdb stay fixed for every port. The model 5567 has to equal the product ID that
// addDevice gives the sandbox's devices.
std::string diskAdd(const std::string& vendor, const std::string& port) {
  return "ACTION=add DEVPATH=/devices/pci0000:00/0000:00:14.0/usb3/" + port + "/" + port +
         ":1.0/host6/target6:0:0/6:0:0:0/block/sdb SUBSYSTEM=block DEVNAME=/dev/sdb DEVTYPE=disk ID_BUS=usb "
         "ID_TYPE=disk ID_VENDOR_ID=" +
         vendor + " ID_MODEL_ID=5567 ID_SERIAL=Bench_" + vendor;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

int main() {
  if (!SandboxUnavailableReason().empty()) {
    std::fprintf(stderr, "daemon_bench: sandbox unavailable: %s\n", SandboxUnavailableReason().c_str());
    return 1;
  }
  constexpr int kLatencyEvents = 20;
  constexpr int kReaderRounds = 5;
  constexpr int kReaderLuns = 12;
  constexpr int kBurst = 20000;
  constexpr int kBurstMatching = 5;

  Sandbox sb;
  PrepareDaemonInstall(sb, ReadHostFile(QV_PACKAGING_DIR "/usb.json"));
  auto addDevice = [&](const std::string& name, const std::string& vendor) { AddUsbDevice(sb, name, vendor, "5567"); };
  char vendor[8];
  // Devices are created before the daemon starts, and port and vendor advance together: i = 7
  // makes 3-7 with vendor a007. The later loops rebuild the same pairs, so the numbering must
  // change in both places. "%03d" keeps the vendor at four hexadecimal digits.
  for (int i = 1; i <= kLatencyEvents; ++i) {
    std::snprintf(vendor, sizeof vendor, "a%03d", i);
    addDevice("3-" + std::to_string(i), vendor);
  }
  for (int i = 1; i <= kBurstMatching; ++i) {
    std::snprintf(vendor, sizeof vendor, "b%03d", i);
    addDevice("4-" + std::to_string(i), vendor);
  }

  // Each round needs two fresh devices, a reader (5-, vendor c) and a stick (6-, vendor d), so no
  // round meets a device that an earlier one has already blocked.
  for (int i = 1; i <= kReaderRounds; ++i) {
    std::snprintf(vendor, sizeof vendor, "c%03d", i);
    addDevice("5-" + std::to_string(i), vendor);
    std::snprintf(vendor, sizeof vendor, "d%03d", i);
    addDevice("6-" + std::to_string(i), vendor);
  }

  Process daemon = sb.Spawn({QVUSBAGENT_BIN, "-t", "&"});
  // Before the daemon has created its log this yields an empty text, which counts as zero matches
  // instead of failing the read.
  auto logText = [&] { return sb.Exists(kLog) ? sb.ReadFile(kLog) : std::string(); };
  // Polls 20 times per second of the limit, rereading the whole log each time. The count n is a
  // total since the daemon's start, not the number of new lines, so callers must add up what
  // earlier phases produced.
  auto waitCount = [&](const std::string& what, size_t n, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (linesWith(logText(), what).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  if (!waitCount("[Monitoring UEvent kernel message to user-space...]", 1, 20)) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const std::string status = ReadHostFile("/proc/" + std::to_string(daemon.Pid()) + "/status");
  const auto rss = linesWith(status, "VmRSS:");
  // "VmRSS:" is six characters long, so substr(6) leaves the padded figure with its unit.
  std::printf("idle daemon resident memory: %s\n", rss.empty() ? "?" : rss[0].substr(6).c_str());

  // Latency: each event names a different device, so none is dropped as a repeat.
  std::vector<int64_t> overheads, toLoop, pause, handling;
  for (int i = 1; i <= kLatencyEvents; ++i) {
    std::snprintf(vendor, sizeof vendor, "a%03d", i);
    std::vector<std::string> args = {UEVENT_SEND_BIN, "--print-time"};
    for (auto& a : split(diskAdd(vendor, "3-" + std::to_string(i)))) args.push_back(a);
    RunResult sent = sb.Run(args);
    // Waiting for the i-th block before sending the next event keeps events from overlapping,
    // which is what lets back() below pick the lines of this event.
    if (sent.status != 0 || !waitCount("[Successfully Blocked.]", static_cast<size_t>(i), 10)) {
      std::fprintf(stderr, "event %d was not blocked: %s\n", i, sent.err.c_str());
      return 1;
    }
    const std::string log = logText();
    // The sender prints microseconds since the epoch, the unit LogLineMicros returns, so the two
    // can be subtracted directly.
    const int64_t sentAt = std::stoll(sent.out);
    const int64_t blockedAt = qvbench::LogLineMicros(linesWith(log, "[Successfully Blocked.]").back());
    const int64_t loggedAt = qvbench::LogLineMicros(linesWith(log, "[uevent : ").back());
    const int64_t enteredAt = qvbench::LogLineMicros(linesWith(log, "[Entered processingmessage()]").back());
    // The three parts add up to the overhead for each event. Logged 400 us after the send, entered
    // at 1,000,900 and blocked at 1,001,500 give 400, 500 and 600, together 1,500. Their medians
    // need not add up.
    overheads.push_back(blockedAt - sentAt - 1000000);
    toLoop.push_back(loggedAt - sentAt);
    pause.push_back(enteredAt - loggedAt - 1000000);
    handling.push_back(blockedAt - enteredAt);
  }
  // The vector is taken by value, so sorting leaves the caller's order alone, and it must not be
  // empty. For 20 samples the median is index 10 and p90 index 18; for the five reader rounds p90
  // is index 4, the same as the maximum.
  auto report = [](const char* what, std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s: median %.3f ms, p90 %.3f ms, max %.3f ms\n", what, v[v.size() / 2] / 1000.0,
                v[v.size() * 9 / 10] / 1000.0, v.back() / 1000.0);
  };
  std::printf("over %d matching events:\n", kLatencyEvents);
  report("  sent to blocked, beyond the 1 s wait", overheads);
  report("  of which: sent to received and logged", toLoop);
  report("            the 1 s wait's overshoot", pause);
  report("            handling to \"0\" written", handling);

  // A reader's burst, then a stick: from the stick's event (the batch's last send) to its block.
  std::vector<int64_t> behindBurst;
  size_t blockedSoFar = kLatencyEvents;
  for (int i = 1; i <= kReaderRounds; ++i) {
    const std::string file = sb.Scratch() + "/reader" + std::to_string(i) + ".txt";
    {
      // The inner scope closes the file, and so flushes it, before the sender reads it.
      std::ofstream out(file);
      std::snprintf(vendor, sizeof vendor, "c%03d", i);
      // The twelve lines are identical and name one device, so they are expected to yield a single
      // block.
      for (int lun = 0; lun < kReaderLuns; ++lun) out << diskAdd(vendor, "5-" + std::to_string(i)) << "\n";
      std::snprintf(vendor, sizeof vendor, "d%03d", i);
      out << diskAdd(vendor, "6-" + std::to_string(i)) << "\n";
    }
    RunResult sent = sb.Run({UEVENT_SEND_BIN, "--batch", file, "--print-time"});
    // One block for the reader and one for the stick: round 1 waits for a total of 22, round 5 for
    // 30.
    blockedSoFar += 2;
    if (sent.status != 0 || !waitCount("[Successfully Blocked.]", blockedSoFar, 20)) {
      std::fprintf(stderr, "reader round %d was not blocked: %s\n", i, sent.err.c_str());
      return 1;
    }
    // The closing quote after the number keeps 6-1 from matching a longer port such as 6-10.
    const std::string stickLine = "\" 6-" + std::to_string(i) + "\"/]";
    std::istringstream lines(logText());
    std::string line;
    bool written = false;
    int64_t blockedAt = -1;
    while (std::getline(lines, line)) {
      if (line.find(stickLine) != std::string::npos) written = true;
      // The success line does not tell the reader from the stick, so the first one after the
      // stick's own write is taken.
      if (written && line.find("[Successfully Blocked.]") != std::string::npos) {
        blockedAt = qvbench::LogLineMicros(line);
        break;
      }
    }
    behindBurst.push_back(blockedAt - std::stoll(sent.out));
  }
  std::printf("stick right after %d events of a reader, over %d rounds:\n", kReaderLuns, kReaderRounds);
  report("  its event to its block", behindBurst);

  // Burst: 20,000 messages that the policy refuses, with 5 USB disks spread among them.
  const std::string batch = sb.Scratch() + "/burst.txt";
  {
    std::ofstream out(batch);
    int matching = 0;
    for (int i = 0; i < kBurst; ++i) {
      // With a spacing of 4000 this picks i = 1234, 5234, 9234, 13234 and 17234. It is tested
      // before the i % 3 cases, so a matching message replaces a filler and the total stays
      // 20,000.
      if (i % (kBurst / kBurstMatching) == 1234 && matching < kBurstMatching) {
        std::snprintf(vendor, sizeof vendor, "b%03d", ++matching);
        out << diskAdd(vendor, "4-" + std::to_string(matching)) << "\n";
      } else if (i % 3 == 0) {
        out << "ACTION=add DEVPATH=/devices/pci0000:00/usb1/1-9/1-9:1.0/input/input" << i
            << " SUBSYSTEM=input ID_INPUT=1 ID_INPUT_KEYBOARD=1 ID_BUS=usb ID_VENDOR_ID=046d ID_MODEL_ID=c31c\n";
      } else if (i % 3 == 1) {
        out << "ACTION=change DEVPATH=/devices/virtual/mem/null SUBSYSTEM=mem DEVNAME=/dev/null SEQNUM=" << i << "\n";
      } else {
        // This filler resembles a matching disk event closely, but its action is remove, not add.
        out << "ACTION=remove DEVPATH=/devices/pci0000:00/usb1/1-1/host6/block/sdc SUBSYSTEM=block DEVTYPE=disk "
               "ID_BUS=usb ID_TYPE=disk ID_VENDOR_ID=0781 ID_MODEL_ID=5567\n";
      }
    }
  }
  const auto burstStart = std::chrono::steady_clock::now();
  RunResult burst = sb.Run({UEVENT_SEND_BIN, "--batch", batch}, RunOptions{"/", {}, std::chrono::seconds(120)});
  // The figure spans the whole sandbox run, including the sender's start and exit.
  const double sendSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - burstStart).count();
  if (burst.status != 0) {
    std::fprintf(stderr, "burst failed: %s\n", burst.err.c_str());
    return 1;
  }
  // The result is ignored on purpose: a timeout here must still lead to the count below, which
  // reports how many devices were blocked.
  waitCount("[Successfully Blocked.]", blockedSoFar + kBurstMatching, 30);
  int blocked = 0;
  // Success is judged by the devices' authorized files rather than by the log; each comparison
  // adds 0 or 1.
  for (int i = 1; i <= kBurstMatching; ++i)
    blocked += sb.ReadFile(kDevices + "4-" + std::to_string(i) + "/authorized") == "0";
  std::printf("burst of %d messages (%d matching), sent in %.2f s: %d of %d blocked\n", kBurst, kBurstMatching,
              sendSeconds, blocked, kBurstMatching);

  daemon.Signal(SIGTERM);
  RunResult end = daemon.Wait(std::chrono::seconds(20));
  // This counts report lines on the daemon's standard error, not lost messages, and does not
  // affect the exit status.
  const size_t lost = linesWith(end.err, "Lost uevents").size();
  std::printf("receive overruns reported: %zu; daemon exit status %d\n", lost, end.status);
  return blocked == kBurstMatching ? 0 : 1;
}
