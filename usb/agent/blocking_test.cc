/*
 * Runs the blocking code against a device tree made of plain files and checks two traces it
 * leaves: the bytes in each entry's "authorized" file and the text of the log. Some tests call
 * blockusbIn directly, while most send a built event through processmessageWith with the fixture's
 * short time limits. The map of recent devices, the read-only flag and the timer belong to the
 * process and not to a test, so a test must let the timed tasks finish before it ends.
 * UsbDeviceOfDevpath is tested by a plain table, since it depends on nothing but its argument.
 */
#include "usb/agent/blocking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "usb/agent/policy.h"
#include "usb/agent/test_support.h"
#include "usb/agent/uevent.h"

namespace qvusbagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Blocking : public testing::AgentLogTest {
 protected:
  // The windows are cut from 4000 and 1000 milliseconds to 300 and 50 so that waiting for the
  // timer stays cheap. They still have to be longer than the gap between two events that a test
  // wants to fall into one window; a much smaller value would turn repeats into new events.
  void SetUp() override {
    AgentLogTest::SetUp();
    options.devicesDirectory = Devices();
    options.repeatWindow = std::chrono::milliseconds(300);
    options.readOnlyDelay = std::chrono::milliseconds(50);
  }
  // The wait comes before the base class tears down, because a late task would still use the
  // shared state and could write to the log. A key left in the ID map would also reach the next
  // test: an event whose path names no USB device would then be dropped as a repeat of one it
  // never saw.
  void TearDown() override {
    WaitForPendingTasks();
    AgentLogTest::TearDown();
  }
  // The default path names device 1-1. A test that adds no such entry therefore exercises the
  // search by ids, because reading the ids of the named entry fails.
  UEvent event(std::vector<std::pair<std::string, std::string>> props,
               std::string devpath = "/devices/pci0000:00/usb1/1-1") {
    UEvent e{"add", std::move(devpath), std::move(props)};
    return e;
  }
  // The disk event of a SanDisk stick whose USB device is `device` below root hub `usb`.
  UEvent diskEvent(const std::string& usb, const std::string& device) {
    // The device name is used twice, for the device and for its interface. With usb "usb2/2-5" and
    // device "2-5.3" the path runs ".../usb2/2-5/2-5.3/2-5.3:1.0/host1/...", so both the hub and
    // the stick are in it and the last one must win.
    return event({{"ID_TYPE", "disk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}},
                 "/devices/pci0000:00/0000:00:14.0/" + usb + "/" + device + "/" + device +
                     ":1.0/host1/target1:0:0/1:0:0:0/block/sdb");
  }
  // GoogleTest builds a new fixture object for each test, so a setting changed in one test, such
  // as readOnly, does not carry over to the next.
  HandlingOptions options;
};

// No device is passed, so the search walks the entries in name order: 1-1 has another product,
// 1-1:1.0 has no ids, 1-2 matches and is not yet "0". The walk stops there, which is why 2-1 keeps
// its old content although its ids match as well.
TEST_F(Blocking, BlockusbWritesZeroToTheFirstMatchingDevice) {
  AddDevice("1-1", "0781", "5581");
  AddInterface("1-1:1.0");
  AddDevice("1-2", "0781", "5567");
  AddDevice("2-1", "0781", "5567");
  blockusbIn(Devices(), "0781", "5567");

  // The file held "1\n" before. Opening it with O_TRUNC is what makes the result "0" and not
  // "0\n".
  EXPECT_EQ(Authorized("1-2"), "0") << "exactly the one byte 0";
  EXPECT_EQ(Authorized("2-1"), "1\n");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("| INFO | [Entered blockusb()]\n"));
  EXPECT_THAT(log, HasSubstr("[vendor Id and product ID mismatches 0781 != 0781 5567 != 5581]"));
  // A failed read of one entry is logged and skipped; it must not end the search, since interface
  // entries stand between the devices in the same directory.
  EXPECT_THAT(log, HasSubstr("[open " + Devices() + "1-1:1.0/idVendor: No such file or directory]"));
  // The log call passes the directory with its quotes as one argument and the name with a closing
  // quote and slash as the next, and the logger puts a space between them. The expected text
  // copies that exactly.
  EXPECT_THAT(log, HasSubstr("[Writing into authorized file of \"" + Devices() + "\" 1-2\"/]\n"));
  EXPECT_THAT(log, HasSubstr("[Successfully Blocked.]\n"));
  EXPECT_THAT(log, HasSubstr("[Exiting blockusb()]\n"));
}

// The first call takes 1-1. The second finds 1-1 reading "0", keeps it only as the first match and
// goes on to 1-2. The third finds no entry left to prefer and falls back to 1-1. Direct calls do
// not consult the ID map, so no waiting is needed between them.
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
  // Empty ids are compared like any others and are no wildcard. No entry has two empty ids, so the
  // target stays empty and blockusbIn returns before it writes.
  blockusbIn(Devices(), "", "");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_THAT(LogText(), Not(HasSubstr("Writing into authorized")));

  std::filesystem::remove(Devices() + "1-1/authorized");
  // A directory refuses to be opened for writing even when the test runs as root, which removing
  // permission bits would not achieve.
  std::filesystem::create_directory(Devices() + "1-1/authorized");  // cannot be opened for writing
  blockusbIn(Devices(), "0781", "5567");
  EXPECT_THAT(LogText(), HasSubstr("[open " + Devices() + "1-1/authorized: Is a directory]"));
  EXPECT_THAT(LogText(), Not(HasSubstr("Successfully Blocked.")));
}

// These events carry no SUBSYSTEM or DEVTYPE, so the answer rests on ID_TYPE, ID_MTP_DEVICE and
// ID_MODEL alone. The model must equal "iPhone" in full; "iPhone_XR" does not count.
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
    // Ids are built before n is raised and the name after it: the first case is 1010:2010 on 3-1,
    // the fifth 1014:2014 on 3-5. Each case needs its own ids because its event's path names the
    // absent 1-1, which leaves the ids as the only way to find the entry.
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
  // The fifth event blocks nothing and is logged all the same, since this line is written before
  // the decision is acted on. The runs of spaces come from empty values and from labels that start
  // with a space of their own.
  EXPECT_THAT(LogText(), HasSubstr("[Block USB for Vendor Id : 1014  Product Id : 2014  Serial Id :   short :  "
                                   "MTP Id :  model : iPhone_XR]"));
}

TEST_F(Blocking, RepeatWithinTheWindowIsDroppedUnlessItsDeviceIsAuthorizedAgain) {
  AddDevice("1-1", "0781", "5567");
  auto e = event({{"ID_TYPE", "disk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}},
                 "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb");
  processmessageWith(e, options);
  EXPECT_EQ(Authorized("1-1"), "0");

  processmessageWith(e, options);  // the device is still blocked: a repeat
  EXPECT_THAT(LogText(), HasSubstr("[0781 is present in ID map, exiting]\n"));
  EXPECT_EQ(Count(LogText(), "[Initiate Block process]"), 1u);

  // Unplugged and plugged in again within the window: the kernel has authorized the new device.
  write(Devices() + "1-1/authorized", "1\n");
  // The key is still in the map, but the device now reads "1", so the event is handled. No second
  // removal task is queued for it: the window keeps running from the first event.
  processmessageWith(e, options);
  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_EQ(Count(LogText(), "[Initiate Block process]"), 2u);

  WaitForPendingTasks();  // the removal task has run: no repeat any more
  // The file still reads "0" here, so only the removal of the key can let this event through. The
  // wait guarantees that removal, as it returns only when no task is queued or running.
  processmessageWith(e, options);
  EXPECT_EQ(Count(LogText(), "[Initiate Block process]"), 3u);
  EXPECT_EQ(Count(LogText(), "is present in ID map"), 1u);
}

TEST_F(Blocking, EachEventBlocksTheIdenticalStickItsDevpathNames) {
  // Three sticks of one model, as a box of company sticks: 1-1 and 2-2 come first in name order.
  AddDevice("1-1", "0781", "5567");
  AddDevice("2-2", "0781", "5567");
  AddDevice("2-5", "0781", "5567");
  AddDevice("2-5.3", "0781", "5567");

  // The named entry has the event's ids, so no search takes place. A search would have chosen 1-1,
  // the first of the identical sticks in name order.
  processmessageWith(diskEvent("usb2", "2-5"), options);
  EXPECT_EQ(Authorized("2-5"), "0");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_EQ(Authorized("2-2"), "1\n");
  EXPECT_THAT(LogText(), HasSubstr("[Writing into authorized file of \"" + Devices() + "\" 2-5\"/]\n"));

  // Another stick of the model within the four seconds is another device: it is handled too.
  processmessageWith(diskEvent("usb2", "2-2"), options);
  // The key includes the device, so "2-2|0781:5567" is new although "2-5|0781:5567" is still
  // remembered.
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
  // All three paths of this test lead to 1-4, the interface path by dropping ":1.0", so the events
  // share the key "1-4|0781:5567". The twin 1-1 is there to show a search by ids, which would pick
  // it first.
  processmessageWith(event(ids, "/devices/pci0000:00/0000:00:14.0/usb1/1-4"), options);
  EXPECT_EQ(Authorized("1-4"), "0");
  processmessageWith(event(ids, "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0"), options);
  processmessageWith(diskEvent("usb1", "1-4"), options);
  EXPECT_EQ(Authorized("1-1"), "1\n");
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "[0781 is present in ID map, exiting]\n"), 2u);
  EXPECT_EQ(Count(log, "[Initiate Block process]"), 1u) << "repeats of the blocked device are dropped";

  WaitForPendingTasks();  // the window is over: the device is handled again
  // The file is set back to "1" so that the "0" checked below can come only from the new event.
  write(Devices() + "1-4/authorized", "1\n");
  processmessageWith(diskEvent("usb1", "1-4"), options);
  EXPECT_EQ(Authorized("1-4"), "0");
}

// The paths reach the search in two ways. Either UsbDeviceOfDevpath returns nothing, as for
// "usb1", for a path with ".." and for "1-1.x", or it names an entry that is missing (3-9) or has
// other ids (1-3). Each time the search passes over the blocked 1-1 and takes 1-2.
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
    // The tree is rebuilt because the case before has left 1-2 at "0", and the check below would
    // then pass without any write. The directory itself must exist again before the event is sent:
    // searchByIds ends the process when it cannot list it.
    std::filesystem::remove_all(Devices());
    std::filesystem::create_directories(Devices());
    AddDevice("1-1", "0781", "5567", "0");  // already blocked: the search prefers the next one
    AddDevice("1-2", "0781", "5567");
    AddDevice("1-3", "046d", "c31c");
    processmessageWith(event({{"ID_TYPE", "disk"}, {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}}, c.devpath),
                       options);
    EXPECT_EQ(Authorized("1-2"), "0");
    EXPECT_EQ(Authorized("1-3"), "1\n");
    // Four of the cases name no device and share the key "|0781:5567". With no device there is no
    // entry that could count as authorized again, so without this wait the later ones would be
    // dropped as repeats.
    WaitForPendingTasks();
  }
}

using UdevProperties = std::vector<std::pair<std::string, std::string>>;

// A whole disk's event as udev publishes it: the kernel's properties, then what the rules add.
UdevProperties blockDisk(const std::string& devpath, const std::string& node, const std::string& major,
                         const UdevProperties& added) {
  // The path is stored as the DEVPATH property only; the test that uses these lists copies it into
  // the event's devpath field before handling.
  UdevProperties p = {{"ACTION", "add"},      {"DEVPATH", devpath},
                      {"SUBSYSTEM", "block"}, {"DEVNAME", "/dev/" + node},
                      {"DEVTYPE", "disk"},    {"DISKSEQ", "23"},
                      {"MAJOR", major},       {"MINOR", "0"},
                      {"SEQNUM", "5120"},     {"USEC_INITIALIZED", "81234567"}};
  p.insert(p.end(), added.begin(), added.end());
  return p;
}

// What udev's usb_id sets on a disk of a USB storage interface. The type comes from the interface's
// subclass (1 rbc, 2 atapi, 4 floppy, 6 scsi, others generic) and, for 2 and 6, from the SCSI
// INQUIRY type (0 disk, 5 cd, 7 optical), which also gives ID_INSTANCE.
UdevProperties usbId(const std::string& type, const std::string& vendor, const std::string& product,
                     const std::string& interfaces, const std::string& driver, bool scsi) {
  UdevProperties p = {{"ID_BUS", "usb"},
                      {"ID_MODEL", "Gadget"},
                      {"ID_MODEL_ENC", "Gadget"},
                      {"ID_MODEL_ID", product},
                      {"ID_SERIAL", "Linux_Gadget_0123456789" + std::string(scsi ? "-0:0" : "")},
                      {"ID_SERIAL_SHORT", "0123456789"},
                      {"ID_VENDOR", "Linux"},
                      {"ID_VENDOR_ENC", "Linux\\x20\\x20\\x20"},
                      {"ID_VENDOR_ID", vendor},
                      {"ID_REVISION", "0510"},
                      {"ID_TYPE", type}};
  if (scsi) p.emplace_back("ID_INSTANCE", "0:0");
  // udev 252 also gives the USB values under ID_USB_, the only ones set when another rule set ID_BUS.
  p.insert(p.end(), {{"ID_USB_VENDOR_ID", vendor},
                     {"ID_USB_MODEL_ID", product},
                     {"ID_USB_TYPE", type},
                     {"ID_USB_INTERFACES", interfaces},
                     {"ID_USB_INTERFACE_NUM", "00"},
                     {"ID_USB_DRIVER", driver}});
  return p;
}

// The first list is taken by value, so the caller's list stays unchanged and can be joined again.
UdevProperties joined(UdevProperties a, const UdevProperties& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// For example, ("1-1", "6", "sdb") ends in "usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb".
// The root hub is fixed to usb1, so the cases on bus 2 spell out their paths.
std::string scsiDiskPath(const std::string& device, const std::string& host, const std::string& node) {
  return "/devices/pci0000:00/0000:00:14.0/usb1/" + device + "/" + device + ":1.0/host" + host + "/target" + host +
         ":0:0/" + host + ":0:0:0/block/" + node;
}

// Every kind of USB storage as udev describes it goes through the shipped policy and the handler,
// as the daemon takes it: each is blocked, whatever type udev gave it and whatever driver serves
// it; a CD drive and disks that are not below a USB device are left alone.
TEST_F(Blocking, ShippedPolicyBlocksEveryKindOfUsbStorageAndOnlyThat) {
  RuleSet set;
  ASSERT_TRUE(DecodeRuleSet(read(QV_PACKAGING_DIR "/usb.json"), set).Ok());
  qvutils::errors::Result<CompiledMatcher> matcher = Compile(set);
  ASSERT_TRUE(matcher.Ok()) << matcher.error().Message;

  std::ifstream capture(QV_AGENT_TESTDATA "/udev-add-block-disk-vda.bin", std::ios::binary);
  const std::string virtioMessage{std::istreambuf_iterator<char>(capture), std::istreambuf_iterator<char>()};
  UEventView virtio;
  ASSERT_TRUE(ParseUEvent(virtioMessage, virtio).Ok());
  UdevProperties virtioProps;
  // The captured properties are copied into strings of their own, which gives this row the same
  // type as the hand-written ones.
  for (const auto& [k, v] : virtio.properties.items) virtioProps.emplace_back(k, v);

  struct Case {
    const char* name;
    const char* device;  // its USB device, added to the device tree; "" for none
    const char* vendor;
    const char* product;
    UdevProperties props;
    bool blocked;
  };
  // Each row with a device has its own name and id pair, so no row can pass for a repeat of
  // another within the window, and log text that names a device belongs to one row. The enclosure
  // and the card reader carry no ID_VENDOR_ID or ID_MODEL_ID; the handler has to read their ids
  // from the tree.
  const Case cases[] = {
      {"stick (subclass 6, INQUIRY disk)", "1-1", "0781", "5567",
       blockDisk(scsiDiskPath("1-1", "6", "sdb"), "sdb", "8",
                 usbId("disk", "0781", "5567", ":080650:", "usb-storage", true)),
       true},
      {"floppy type (subclass 4, UFI)", "1-2", "1d6b", "0104",
       blockDisk(scsiDiskPath("1-2", "7", "sdc"), "sdc", "8",
                 usbId("floppy", "1d6b", "0104", ":080450:", "usb-storage", false)),
       true},
      {"generic type (subclass 5, SFF-8070i)", "1-3", "1d6b", "0105",
       blockDisk(scsiDiskPath("1-3", "8", "sdd"), "sdd", "8",
                 usbId("generic", "1d6b", "0105", ":080550:", "usb-storage", false)),
       true},
      {"rbc type (subclass 1)", "1-5", "1d6b", "0106",
       blockDisk(scsiDiskPath("1-5", "9", "sde"), "sde", "8",
                 usbId("rbc", "1d6b", "0106", ":080150:", "usb-storage", false)),
       true},
      {"optical type (subclass 6, INQUIRY 7 on the sd driver)", "1-6", "1d6b", "0107",
       blockDisk(scsiDiskPath("1-6", "10", "sdf"), "sdf", "8",
                 usbId("optical", "1d6b", "0107", ":080650:", "usb-storage", true)),
       true},
      {"UAS disk", "2-1", "174c", "55aa",
       blockDisk("/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0/block/sdg", "sdg", "8",
                 usbId("disk", "174c", "55aa", ":080650:080662:", "uas", true)),
       true},
      // ata_id answered through the bridge: udev calls it an ATA disk, the USB ids only ID_USB_*.
      {"SATA SSD in a UAS enclosure", "2-2", "152d", "0578",
       blockDisk("/devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host5/target5:0:0/5:0:0:0/block/sdh", "sdh", "8",
                 {{"ID_ATA", "1"},
                  {"ID_TYPE", "disk"},
                  {"ID_BUS", "ata"},
                  {"ID_MODEL", "Samsung_SSD_870_EVO_1TB"},
                  {"ID_SERIAL", "Samsung_SSD_870_EVO_1TB_S6PUNX0T123456"},
                  {"ID_SERIAL_SHORT", "S6PUNX0T123456"},
                  {"ID_USB_VENDOR_ID", "152d"},
                  {"ID_USB_MODEL_ID", "0578"},
                  {"ID_USB_TYPE", "disk"},
                  {"ID_USB_INTERFACES", ":080650:080662:"},
                  {"ID_USB_DRIVER", "uas"}}),
       true},
      // The reader's own driver: no usb_id, so no ID_BUS, ID_TYPE or ids; the mmc rules name it.
      {"SD card in a USB reader on rtsx_usb", "1-4", "0bda", "0129",
       blockDisk("/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/rtsx_usb_sdmmc.4.auto/mmc_host/mmc0/mmc0:aaaa/"
                 "block/mmcblk0",
                 "mmcblk0", "179",
                 {{"ID_SERIAL", "0x1b5e2c7a"},
                  {"ID_NAME", "SD32G"},
                  {"ID_PART_TABLE_TYPE", "dos"},
                  {"ID_PART_TABLE_UUID", "6e3bd1a2"}}),
       true},
      {"USB CD drive", "1-7", "0e8d", "1887",
       blockDisk(scsiDiskPath("1-7", "11", "sr0"), "sr0", "11",
                 joined(usbId("cd", "0e8d", "1887", ":080250:", "usb-storage", true), {{"ID_CDROM", "1"}})),
       false},
      {"SATA disk", "", "", "",
       blockDisk("/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda", "8",
                 {{"ID_ATA", "1"},
                  {"ID_TYPE", "disk"},
                  {"ID_BUS", "ata"},
                  {"ID_MODEL", "Samsung_SSD_870_EVO_500GB"},
                  {"ID_SERIAL", "Samsung_SSD_870_EVO_500GB_S62ANJ0R123456"}}),
       false},
      {"virtio disk (genuine capture)", "", "", "", virtioProps, false},
  };
  size_t blocks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.device) AddDevice(c.device, c.vendor, c.product);
    UEvent event{"add", "", c.props};
    event.devpath = event.Get("DEVPATH");
    // The policy is asked first, as ShouldBlock is no full filter: it would accept the SATA disk
    // because its ID_TYPE is "disk".
    if (matcher->Match(event.action, event.View())) processmessageWith(event, options);
    const std::string log = LogText();
    // The log grows over the whole table, so the count is compared with a running total. It rises
    // from 1 to 8 over the blocked rows and must stay at 8 for the CD drive, the SATA disk and the
    // virtio disk.
    EXPECT_EQ(Count(log, "[Successfully Blocked.]"), blocks += c.blocked);
    if (!*c.device) continue;
    EXPECT_EQ(Authorized(c.device), c.blocked ? "0" : "1\n");
    if (c.blocked) {
      // The device's own ids, whether the event carried them or not.
      EXPECT_THAT(log, HasSubstr("[Block USB for Vendor Id : " + std::string(c.vendor) + "  Product Id : " + c.product +
                                 "  Serial Id : "));
      EXPECT_THAT(log, HasSubstr("[Writing into authorized file of \"" + Devices() + "\" " + c.device + "\"/]"));
    }
  }
}

// A card reader's disk carries no ids: its USB device's stand in, so two of its events within
// four seconds are one device's, and a reader whose entry is gone blocks nothing.
TEST_F(Blocking, EventWithoutIdsTakesThoseOfItsUsbDevice) {
  AddDevice("1-4", "0bda", "0129");
  const std::string card =
      "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/rtsx_usb_sdmmc.4.auto/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
  const UdevProperties props = {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "/dev/mmcblk0"}};
  // The missing ids are read from entry 1-4 before the key is built. Both events therefore get the
  // key "1-4|0bda:0129", and the second finds the device still at "0" and is dropped.
  processmessageWith(event(props, card), options);
  EXPECT_EQ(Authorized("1-4"), "0");
  processmessageWith(event(props, card), options);
  EXPECT_THAT(LogText(), HasSubstr("[0bda is present in ID map, exiting]"));
  WaitForPendingTasks();

  // Only the entry goes, not the directory around it, because a tree that cannot be listed would
  // end the test process. The ids then stay empty, the event still counts as one to block, and the
  // search finds nothing to write to.
  std::filesystem::remove_all(Devices() + "1-4");
  processmessageWith(event(props, card), options);
  EXPECT_THAT(LogText(), HasSubstr("[open " + Devices() + "1-4/idVendor: No such file or directory]"));
  EXPECT_THAT(LogText(), HasSubstr("[Block USB for Vendor Id :   Product Id :   Serial Id : "));
  EXPECT_EQ(Count(LogText(), "[Successfully Blocked.]"), 1u);
}

// An event that blocks nothing (a broad policy's USB device or CD drive event) is not remembered:
// the disk event of the same device right after it is no repeat.
TEST_F(Blocking, EventThatBlocksNothingDoesNotHideTheNextOneOfItsDevice) {
  AddDevice("1-7", "0e8d", "1887");
  const UdevProperties ids = {{"ID_VENDOR_ID", "0e8d"}, {"ID_MODEL_ID", "1887"}};
  processmessageWith(event(joined({{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}}, ids),
                           "/devices/pci0000:00/0000:00:14.0/usb1/1-7"),
                     options);
  processmessageWith(event(joined({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"ID_TYPE", "cd"}}, ids),
                           scsiDiskPath("1-7", "11", "sr0")),
                     options);
  EXPECT_EQ(Authorized("1-7"), "1\n");
  // The type "generic" decides nothing by itself. This event blocks because it is a whole block
  // disk below 1-7, whereas the "cd" event before it has the same path shape and must not.
  processmessageWith(event(joined({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"ID_TYPE", "generic"}}, ids),
                           scsiDiskPath("1-7", "11", "sdb")),
                     options);
  EXPECT_EQ(Authorized("1-7"), "0");
  EXPECT_THAT(LogText(), Not(HasSubstr("is present in ID map")));
}

TEST(UsbDeviceOfDevpath, NamesTheDeepestUsbDeviceOrNothing) {
  struct Case {
    const char* devpath;
    const char* device;
  };
  // The name has 44 characters, over the limit of 31, and its last number has far more than three
  // digits, so two rules refuse it.
  const std::string longChain = "/devices/usb1/1-1." + std::string(40, '1');
  // A later match replaces an earlier one, and components that are no device, such as "block" or
  // "sdc1", leave the last match standing. A "." or ".." instead discards everything found, so
  // "1-1/../1-2" gives nothing. The interface part must be complete: "1-2:1" lacks its second
  // number and "1-2:1.0x" has a character left over.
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
  // Thirteen characters are well within the limit, and the trailing "x" does not clear the name
  // found before it.
  EXPECT_EQ(UsbDeviceOfDevpath("/devices/usb1/1-1.2.3.4.5.6/x"), "1-1.2.3.4.5.6");
}

TEST_F(Blocking, ReadOnlyModeRunsHdparmDirectlyOnTheLastNode) {
  // A stub hdparm first on PATH records its arguments.
  const std::string bin = m_dir + "/bin";
  std::filesystem::create_directories(bin);
  // The stub writes "|" after each argument, which shows where one ends and the next begins. It
  // appends, so a second run would show up as well.
  write(bin + "/hdparm", "#!/bin/sh\nprintf '%s|' \"$@\" >> " + m_dir + "/hdparm.args\n");
  chmod((bin + "/hdparm").c_str(), 0755);
  const std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

  options.readOnly = true;
  processmessageWith(event({{"ID_VENDOR_ID", "0781"}, {"DEVNAME", "/dev/sdb"}}), options);
  // The first event queued the task; this one arrives before its 50 milliseconds are over, finds
  // the pending flag set and only replaces the node stored for vendor 0781. The task looks the
  // node up when it runs, so it gets this one.
  processmessageWith(event({{"ID_VENDOR_ID", "0781"}, {"DEVNAME", "/dev/sdc; touch /tmp/qv-pwned"}}), options);
  // The command runs on the timer's thread after the delay, so PATH may be put back only once the
  // task is done.
  WaitForPendingTasks();
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_EQ(read(m_dir + "/hdparm.args"), "-r1|/dev/sdc; touch /tmp/qv-pwned|") << "one run, node as one argument";
  EXPECT_FALSE(std::filesystem::exists("/tmp/qv-pwned"));
  EXPECT_THAT(LogText(), HasSubstr("[changing to Read only permission for vendorID :  0781  devPath:  /dev/sdc; "));
}

}  // namespace
}  // namespace qvusbagent
