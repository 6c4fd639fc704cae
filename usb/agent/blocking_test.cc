#include "usb/agent/blocking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "usb/agent/test_support.h"

namespace qvusbagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Blocking : public testing::AgentLogTest {
 protected:
  void SetUp() override {
    AgentLogTest::SetUp();
    options.devicesDirectory = Devices();
    options.repeatWindow = std::chrono::milliseconds(300);
    options.readOnlyDelay = std::chrono::milliseconds(50);
  }
  void TearDown() override {
    WaitForPendingTasks();
    AgentLogTest::TearDown();
  }
  UEvent event(std::vector<std::pair<std::string, std::string>> props,
               std::string devpath = "/devices/pci0000:00/usb1/1-1") {
    UEvent e{"add", std::move(devpath), std::move(props)};
    return e;
  }
  // The disk event of a SanDisk stick whose USB device is `device` below root hub `usb`.
  UEvent diskEvent(const std::string& usb, const std::string& device) {
    return event({{"ID_TYPE", "disk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}},
                 "/devices/pci0000:00/0000:00:14.0/" + usb + "/" + device + "/" + device +
                     ":1.0/host1/target1:0:0/1:0:0:0/block/sdb");
  }
  HandlingOptions options;
};

TEST_F(Blocking, BlockusbWritesZeroToTheFirstMatchingDevice) {
  AddDevice("1-1", "0781", "5581");
  AddInterface("1-1:1.0");
  AddDevice("1-2", "0781", "5567");
  AddDevice("2-1", "0781", "5567");
  blockusbIn(Devices(), "0781", "5567");

  EXPECT_EQ(Authorized("1-2"), "0") << "exactly the one byte 0";
  EXPECT_EQ(Authorized("2-1"), "1\n");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("| INFO | [Entered blockusb()]\n"));
  EXPECT_THAT(log, HasSubstr("[vendor Id and product ID mismatches 0781 != 0781 5567 != 5581]"));
  EXPECT_THAT(log, HasSubstr("[open " + Devices() + "1-1:1.0/idVendor: No such file or directory]"));
  EXPECT_THAT(log, HasSubstr("[Writing into authorized file of \"" + Devices() + "\" 1-2\"/]\n"));
  EXPECT_THAT(log, HasSubstr("[Successfully Blocked.]\n"));
  EXPECT_THAT(log, HasSubstr("[Exiting blockusb()]\n"));
}

TEST_F(Blocking, SecondIdenticalDeviceIsBlockedByTheNextCall) {
  AddDevice("1-1", "0781", "5567");
  AddDevice("1-2", "0781", "5567");
  blockusbIn(Devices(), "0781", "5567");
  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_EQ(Authorized("1-2"), "1\n");
  blockusbIn(Devices(), "0781", "5567");
  EXPECT_EQ(Authorized("1-2"), "0");
  blockusbIn(Devices(), "0781", "5567");  // both blocked: the first is written again, harmlessly
  EXPECT_EQ(Authorized("1-1"), "0");
}

TEST_F(Blocking, NoIdsMatchNothingAndUnwritableAuthorizedIsLogged) {
  AddDevice("1-1", "0781", "5567");
  blockusbIn(Devices(), "", "");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_THAT(LogText(), Not(HasSubstr("Writing into authorized")));

  std::filesystem::remove(Devices() + "1-1/authorized");
  std::filesystem::create_directory(Devices() + "1-1/authorized");  // cannot be opened for writing
  blockusbIn(Devices(), "0781", "5567");
  EXPECT_THAT(LogText(), HasSubstr("[open " + Devices() + "1-1/authorized: Is a directory]"));
  EXPECT_THAT(LogText(), Not(HasSubstr("Successfully Blocked.")));
}

TEST_F(Blocking, WhichEventsBlock) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> props;
    bool blocked;
  };
  const Case cases[] = {
      {"disk", {{"ID_TYPE", "disk"}}, true},
      {"MTP device of another type", {{"ID_TYPE", "generic"}, {"ID_MTP_DEVICE", "1"}}, true},
      {"iPhone", {{"ID_MODEL", "iPhone"}}, true},
      {"keyboard", {{"ID_TYPE", "hid"}, {"ID_MODEL", "Keyboard"}}, false},
      {"iPhone only by a longer model name", {{"ID_MODEL", "iPhone_XR"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vendor = "10" + std::to_string(10 + n), product = "20" + std::to_string(10 + n);
    const std::string name = "3-" + std::to_string(++n);
    AddDevice(name, vendor, product);
    auto props = c.props;
    props.emplace_back("ID_VENDOR_ID", vendor);
    props.emplace_back("ID_MODEL_ID", product);
    processmessageWith(event(props), options);
    EXPECT_EQ(Authorized(name), c.blocked ? "0" : "1\n");
    WaitForPendingTasks();
  }
  EXPECT_THAT(LogText(), HasSubstr("[Block USB for Vendor Id : 1014  Product Id : 2014  Serial Id :   short :  "
                                   "MTP Id :  model : iPhone_XR]"));
}

TEST_F(Blocking, RepeatWithinTheWindowIsDroppedAndHandledAfterIt) {
  AddDevice("1-1", "0781", "5567");
  auto e = event({{"ID_TYPE", "disk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}});
  processmessageWith(e, options);
  EXPECT_EQ(Authorized("1-1"), "0");
  write(Devices() + "1-1/authorized", "1\n");  // the device was plugged in again

  processmessageWith(e, options);
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_THAT(LogText(), HasSubstr("[0781 is present in ID map, exiting]\n"));

  WaitForPendingTasks();  // the removal task has run
  processmessageWith(e, options);
  EXPECT_EQ(Authorized("1-1"), "0");
}

TEST_F(Blocking, EachEventBlocksTheIdenticalStickItsDevpathNames) {
  // Three sticks of one model, as a box of company sticks: 1-1 and 2-2 come first in name order.
  AddDevice("1-1", "0781", "5567");
  AddDevice("2-2", "0781", "5567");
  AddDevice("2-5", "0781", "5567");
  AddDevice("2-5.3", "0781", "5567");

  processmessageWith(diskEvent("usb2", "2-5"), options);
  EXPECT_EQ(Authorized("2-5"), "0");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_EQ(Authorized("2-2"), "1\n");
  EXPECT_THAT(LogText(), HasSubstr("[Writing into authorized file of \"" + Devices() + "\" 2-5\"/]\n"));

  // Another stick of the model within the four seconds is another device: it is handled too.
  processmessageWith(diskEvent("usb2", "2-2"), options);
  EXPECT_EQ(Authorized("2-2"), "0");
  // Behind a hub the device is the deepest one of the path.
  processmessageWith(diskEvent("usb2/2-5", "2-5.3"), options);
  EXPECT_EQ(Authorized("2-5.3"), "0");
  EXPECT_EQ(Authorized("1-1"), "1\n") << "no event named it";
  EXPECT_THAT(LogText(), Not(HasSubstr("is present in ID map")));
}

TEST_F(Blocking, EventsOfOneStickWithinTheWindowAreHandledOnce) {
  AddDevice("1-1", "0781", "5567");
  AddDevice("1-4", "0781", "5567");
  // A stick sends events for its USB device, its interface and its disk.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"ID_TYPE", "disk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}};
  processmessageWith(event(ids, "/devices/pci0000:00/0000:00:14.0/usb1/1-4"), options);
  EXPECT_EQ(Authorized("1-4"), "0");
  write(Devices() + "1-4/authorized", "1\n");
  processmessageWith(event(ids, "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0"), options);
  processmessageWith(diskEvent("usb1", "1-4"), options);
  EXPECT_EQ(Authorized("1-4"), "1\n") << "repeats of the device are dropped";
  EXPECT_EQ(Authorized("1-1"), "1\n");
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "[0781 is present in ID map, exiting]\n"), 2u);
  EXPECT_EQ(Count(log, "[Initiate Block process]"), 1u);

  WaitForPendingTasks();  // the window is over: the device is handled again
  processmessageWith(diskEvent("usb1", "1-4"), options);
  EXPECT_EQ(Authorized("1-4"), "0");
}

TEST_F(Blocking, EventWhoseDevpathNamesNoMatchingDeviceFallsBackToTheSearch) {
  struct Case {
    const char* name;
    std::string devpath;
  };
  const Case cases[] = {
      {"no USB device in the path", "/devices/virtual/block/loop0"},
      {"the named entry is missing", "/devices/pci0000:00/0000:00:14.0/usb3/3-9/3-9:1.0/host2/block/sdc"},
      {"the named entry has other ids", "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host2/block/sdc"},
      {"a root hub", "/devices/pci0000:00/0000:00:14.0/usb1"},
      {"a path that climbs out", "/devices/usb1/1-3/../../../../tmp/1-3"},
      {"a malformed device name", "/devices/usb1/1-1.x/1-1.x:1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Devices());
    std::filesystem::create_directories(Devices());
    AddDevice("1-1", "0781", "5567", "0");  // already blocked: the search prefers the next one
    AddDevice("1-2", "0781", "5567");
    AddDevice("1-3", "046d", "c31c");
    processmessageWith(event({{"ID_TYPE", "disk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}}, c.devpath),
                       options);
    EXPECT_EQ(Authorized("1-2"), "0");
    EXPECT_EQ(Authorized("1-3"), "1\n");
    WaitForPendingTasks();
  }
}

TEST(UsbDeviceOfDevpath, NamesTheDeepestUsbDeviceOrNothing) {
  struct Case {
    const char* devpath;
    const char* device;
  };
  const std::string longChain = "/devices/usb1/1-1." + std::string(40, '1');
  const Case cases[] = {
      {"/devices/pci0000:00/0000:00:14.0/usb2/2-5/2-5:1.0/host1/target1:0:0/1:0:0:0/block/sdb", "2-5"},
      {"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4.2/1-1.4.2:1.0/host3/block/sdc/sdc1", "1-1.4.2"},
      {"/devices/pci0000:00/0000:00:14.0/usb1/1-1", "1-1"},
      {"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "1-1"},
      {"1-3:1.0", "1-3"},
      {"/devices/pci0000:00/0000:00:14.0/usb1", ""},
      {"/devices/virtual/mem/null", ""},
      {"/devices/platform/serial8250/tty/ttyS1-2", ""},
      {"/devices/usb1/1-1/../1-2", ""},
      {"/devices/usb1/./1-2", ""},
      {"/devices/usb1/1-2:1.0x", ""},
      {"/devices/usb1/1-2:1", ""},
      {"/devices/usb1/1-", ""},
      {"/devices/usb1/-1", ""},
      {"/devices/usb1/1-1..2", ""},
      {"/devices/usb1/1-1.", ""},
      {"/devices/usb1/1-1.2.", ""},
      {"/devices/usb1/1-12345", ""},
      {"/devices/usb1/1-1/2-2/block/sdb", "2-2"},
      {"", ""},
      {"/", ""},
      {"//", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devpath);
    EXPECT_EQ(UsbDeviceOfDevpath(c.devpath), c.device);
  }
  EXPECT_EQ(UsbDeviceOfDevpath(longChain), "") << "longer than any real chain of hubs";
  EXPECT_EQ(UsbDeviceOfDevpath("/devices/usb1/1-1.2.3.4.5.6/x"), "1-1.2.3.4.5.6");
}

TEST_F(Blocking, ReadOnlyModeRunsHdparmDirectlyOnTheLastNode) {
  // A stub hdparm first on PATH records its arguments.
  const std::string bin = m_dir + "/bin";
  std::filesystem::create_directories(bin);
  write(bin + "/hdparm", "#!/bin/sh\nprintf '%s|' \"$@\" >> " + m_dir + "/hdparm.args\n");
  chmod((bin + "/hdparm").c_str(), 0755);
  const std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

  options.readOnly = true;
  processmessageWith(event({{"ID_VENDOR_ID", "0781"}, {"DEVNAME", "/dev/sdb"}}), options);
  processmessageWith(event({{"ID_VENDOR_ID", "0781"}, {"DEVNAME", "/dev/sdc; touch /tmp/qv-pwned"}}), options);
  WaitForPendingTasks();
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_EQ(read(m_dir + "/hdparm.args"), "-r1|/dev/sdc; touch /tmp/qv-pwned|") << "one run, node as one argument";
  EXPECT_FALSE(std::filesystem::exists("/tmp/qv-pwned"));
  EXPECT_THAT(LogText(), HasSubstr("[changing to Read only permission for vendorID :  0781  devPath:  /dev/sdc; "));
}

}  // namespace
}  // namespace qvusbagent
