// The pending events: each handled one delay after its own arrival, in order, and what waits is
// bounded per device and overall.
#include "usb/agent/pending.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb/agent/test_support.h"

namespace qvusbagent {
namespace {

using ::testing::ElementsAre;
using Clock = PendingEvents::Clock;

// The disk event of LUN `lun` of the storage device `device`, which blocks.
UEvent disk(const std::string& device, int lun = 0) {
  return UEvent{"add",
                "/devices/pci0000:00/0000:00:14.0/usb1/" + device + "/" + device + ":1.0/host6/target6:0:0/6:0:0:" +
                    std::to_string(lun) + "/block/sd" + std::string(1, static_cast<char>('b' + lun)),
                {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"ID_TYPE", "generic"}}};
}
// The event of the USB device itself, which blocks nothing.
UEvent usbDevice(const std::string& device) {
  return UEvent{"add", "/devices/pci0000:00/0000:00:14.0/usb1/" + device, {{"SUBSYSTEM", "usb"}}};
}

class Pending : public testing::AgentLogTest {
 protected:
  struct Handled {
    std::string devpath;
    Clock::time_point at;
  };
  PendingEvents::Handler recorder() {
    return [this](const UEvent& e) {
      std::lock_guard lock(m_mutex);
      m_handled.push_back({e.devpath, Clock::now()});
    };
  }
  std::vector<std::string> handled() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& h : m_handled) out.push_back(h.devpath);
    return out;
  }
  std::mutex m_mutex;  // guards m_handled
  std::vector<Handled> m_handled;
};

TEST_F(Pending, EachEventIsHandledOneDelayAfterItsOwnArrivalInOrder) {
  constexpr auto kDelay = std::chrono::milliseconds(500);
  PendingEvents pending(recorder(), PendingLimits{kDelay, 256});
  std::vector<Clock::time_point> arrivals;
  for (const char* device : {"1-1", "1-2", "1-3", "1-4"}) {
    arrivals.push_back(Clock::now());
    ASSERT_TRUE(pending.Add(disk(device), arrivals.back()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pending.WaitIdle();
  ASSERT_THAT(handled(),
              ElementsAre(disk("1-1").devpath, disk("1-2").devpath, disk("1-3").devpath, disk("1-4").devpath));
  for (size_t i = 0; i < arrivals.size(); ++i) {
    SCOPED_TRACE(i);
    // Handled one after another, the fourth would wait four delays.
    EXPECT_GE(m_handled[i].at, arrivals[i] + kDelay);
    EXPECT_LT(m_handled[i].at, arrivals[i] + 2 * kDelay);
  }
}

TEST_F(Pending, ABurstOfOneDeviceKeepsOneEventAndCannotPushOutAnothers) {
  PendingEvents pending(recorder(), PendingLimits{std::chrono::milliseconds(200), 4});
  const auto now = Clock::now();
  EXPECT_TRUE(pending.Add(disk("1-2", 0), now));
  for (int lun = 1; lun < 12; ++lun) EXPECT_FALSE(pending.Add(disk("1-2", lun), now)) << lun;
  EXPECT_TRUE(pending.Add(disk("1-1"), now));
  pending.WaitIdle();
  EXPECT_THAT(handled(), ElementsAre(disk("1-2", 0).devpath, disk("1-1").devpath));
  EXPECT_EQ(Count(LogText(), "(an event of the same device is pending)]"), 11u);
  EXPECT_THAT(LogText(), ::testing::HasSubstr("[Dropped uevent add@" + disk("1-2", 11).devpath +
                                              " (an event of the same device is pending)]"));

  // Handled, the device may send again.
  EXPECT_TRUE(pending.Add(disk("1-2", 1), Clock::now()));
  pending.WaitIdle();
  EXPECT_EQ(handled().size(), 3u);
}

TEST_F(Pending, AnEventThatBlocksTakesThePlaceOfOneThatDoesNot) {
  PendingEvents pending(recorder(), PendingLimits{std::chrono::milliseconds(200), 3});
  const auto now = Clock::now();
  // Per device: the disk event replaces the USB device's own; a later one that blocks nothing waits
  // behind it no more.
  EXPECT_TRUE(pending.Add(usbDevice("1-7"), now));
  EXPECT_TRUE(pending.Add(disk("1-7"), now));
  EXPECT_FALSE(pending.Add(usbDevice("1-7"), now));
  // Overall: with three waiting, one that blocks takes the place of the first that does not; one
  // that does not, or a fourth that blocks when all three do, is dropped.
  EXPECT_TRUE(pending.Add(usbDevice("1-8"), now));
  EXPECT_TRUE(pending.Add(usbDevice("1-9"), now));
  EXPECT_FALSE(pending.Add(usbDevice("1-10"), now));
  EXPECT_TRUE(pending.Add(disk("1-11"), now));
  EXPECT_TRUE(pending.Add(disk("1-12"), now));
  EXPECT_FALSE(pending.Add(disk("1-13"), now));
  pending.WaitIdle();
  EXPECT_THAT(handled(), ElementsAre(disk("1-7").devpath, disk("1-11").devpath, disk("1-12").devpath));
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "(an event of the same device that blocks takes its place)]"), 1u);
  EXPECT_EQ(Count(log, "(too many events are pending)]"), 4u);
}

TEST_F(Pending, EventsBelowNoUsbDeviceAreKnownByTheirIds) {
  PendingEvents pending(recorder(), PendingLimits{std::chrono::milliseconds(100), 256});
  auto loop = [](const std::string& n, const std::string& vendor) {
    return UEvent{"add", "/devices/virtual/block/loop" + n, {{"ID_TYPE", "disk"}, {"ID_VENDOR_ID", vendor}}};
  };
  const auto now = Clock::now();
  EXPECT_TRUE(pending.Add(loop("0", "0781"), now));
  EXPECT_FALSE(pending.Add(loop("1", "0781"), now));
  EXPECT_TRUE(pending.Add(loop("2", "0951"), now));
  pending.WaitIdle();
  EXPECT_THAT(handled(), ElementsAre(loop("0", "").devpath, loop("2", "").devpath));
}

}  // namespace
}  // namespace qvusbagent
