// The daemon as the service manager runs it: uevents sent to group 2 in the sandbox's network
// namespace, devices de-authorized in a fake /sys/bus/usb/devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "bench/logtime.h"
#include "tests/system/daemonfixture.h"

namespace qvtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kUsbDiskAdd = {
    "ACTION=add",
    "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
    "SUBSYSTEM=block",
    "DEVNAME=/dev/sdb",
    "DEVTYPE=disk",
    "ID_BUS=usb",
    "ID_TYPE=disk",
    "ID_VENDOR_ID=0781",
    "ID_MODEL_ID=5567",
    "ID_SERIAL=SanDisk_Cruzer_Blade_4C530001",
    "ID_SERIAL_SHORT=4C530001"};

class Daemon : public DaemonTest {
 protected:
  void SetUp() override {
    QV_REQUIRE_SANDBOX();
    Prepare();
    AddDevice("usb1", "1d6b", "0002");
    AddDevice("1-1", "0781", "5567");
    AddInterface("1-1:1.0");
  }
};

TEST_F(Daemon, UsbDiskIsDeauthorizedWithTheSingleByteZero) {
  StartDaemon();
  Send(kUsbDiskAdd);
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]")) << Log();
  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_EQ(Authorized("usb1"), "1\n");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("| INFO | [uevent :  \nadd@/devices/pci0000:00/0000:00:14.0/usb1/1-1/"));
  EXPECT_THAT(log, HasSubstr("[Block USB for Vendor Id : 0781  Product Id : 5567  Serial Id : "
                             "SanDisk_Cruzer_Blade_4C530001  short : 4C530001 MTP Id :  model : ]"));
  EXPECT_THAT(log, HasSubstr("[Initiate Block process]"));
  StopDaemon();
  EXPECT_THAT(Log(), EndsWith("| INFO | [Exiting monitor mode...]\n"));
}

TEST_F(Daemon, EventsOfOneStickWithinFourSecondsAreHandledOnceAndAgainAfterThem) {
  StartDaemon();
  Send(kUsbDiskAdd);
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]")) << Log();
  auto handled = std::chrono::steady_clock::now();

  // The same stick's disk again, under another SCSI host and node, while it is blocked: a repeat.
  std::vector<std::string> again = kUsbDiskAdd;
  again[1] = "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
  again[3] = "DEVNAME=/dev/sdc";
  Send(again);
  ASSERT_TRUE(WaitForLog("[0781 is present in ID map, exiting]")) << Log();
  EXPECT_EQ(Count(Log(), "[Successfully Blocked.]"), 1u);

  // Unplugged and plugged in again within the window: the kernel authorizes the new device, and
  // its event is no repeat.
  Reauthorize("1-1");
  Send(again);
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]", 2)) << Log();
  EXPECT_EQ(Authorized("1-1"), "0");

  std::this_thread::sleep_until(handled + std::chrono::milliseconds(4500));
  Reauthorize("1-1");
  Send(kUsbDiskAdd);
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]", 3)) << Log();
  EXPECT_EQ(Authorized("1-1"), "0");
  StopDaemon();
}

TEST_F(Daemon, MtpAndIphoneAreBlockedWhateverTheirTypeAndOtherDevicesAreLeftAlone) {
  // A policy that hands every added device to the handler, which decides by the properties.
  sb.WriteFile(kPolicy, R"({"rules": [{"action": "^add$"}]})");
  AddDevice("1-2", "04e8", "6860");
  AddDevice("1-3", "05ac", "12a8");
  AddDevice("1-4", "046d", "c31c");
  StartDaemon();
  Send({"ACTION=add", "DEVPATH=/devices/usb1/1-2", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "ID_TYPE=generic",
        "ID_MTP_DEVICE=1", "ID_VENDOR_ID=04e8", "ID_MODEL_ID=6860", "ID_MODEL=SAMSUNG_Android"});
  Send({"ACTION=add", "DEVPATH=/devices/usb1/1-3", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "ID_VENDOR_ID=05ac",
        "ID_MODEL_ID=12a8", "ID_MODEL=iPhone"});
  Send({"ACTION=add", "DEVPATH=/devices/usb1/1-4", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "ID_TYPE=hid",
        "ID_VENDOR_ID=046d", "ID_MODEL_ID=c31c", "ID_MODEL=USB_Keyboard"});
  ASSERT_TRUE(WaitForLog("[Exiting processingmessage()]", 3)) << Log();
  EXPECT_EQ(Authorized("1-2"), "0");
  EXPECT_EQ(Authorized("1-3"), "0");
  EXPECT_EQ(Authorized("1-4"), "1\n");
  EXPECT_EQ(Count(Log(), "[Initiate Block process]"), 2u);
  EXPECT_THAT(Log(), HasSubstr("[Block USB for Vendor Id : 046d  Product Id : c31c"));
  StopDaemon();
}

// The disk event of a stick of the kUsbDiskAdd model whose USB device is `device` below `usb`.
std::vector<std::string> stickDiskAdd(const std::string& usb, const std::string& device) {
  std::vector<std::string> event = kUsbDiskAdd;
  event[1] = "DEVPATH=/devices/pci0000:00/0000:00:14.0/" + usb + "/" + device + "/" + device +
             ":1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  return event;
}

TEST_F(Daemon, IdenticalSticksAreEachBlockedByTheirOwnEvent) {
  // Sticks of one model at 2-2 and 2-5; 1-1 (the same model too) comes first in name order.
  AddDevice("usb2", "1d6b", "0003");
  AddDevice("2-2", "0781", "5567");
  AddDevice("2-5", "0781", "5567");
  StartDaemon();
  Send(stickDiskAdd("usb2", "2-5"));
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]")) << Log();
  EXPECT_EQ(Authorized("2-5"), "0");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_EQ(Authorized("2-2"), "1\n");
  // The second stick, plugged right after: another device, not a repeat.
  Send(stickDiskAdd("usb2", "2-2"));
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]", 2)) << Log();
  EXPECT_EQ(Authorized("2-2"), "0");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  const std::string log = Log();
  EXPECT_THAT(log, Not(HasSubstr("is present in ID map")));
  EXPECT_THAT(log, HasSubstr("[Writing into authorized file of \"" + kDevices + "\" 2-5\"/]"));
  EXPECT_THAT(log, HasSubstr("[Writing into authorized file of \"" + kDevices + "\" 2-2\"/]"));
  StopDaemon();
}

TEST_F(Daemon, EventWhoseDevpathNamesNoDeviceFallsBackToTheSearchByIds) {
  sb.WriteFile(kDevices + "1-1/authorized", "0");  // blocked before: the search prefers the next
  AddDevice("1-2", "0781", "5567");
  StartDaemon();
  Send(stickDiskAdd("usb3", "3-9"));  // no entry 3-9
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]")) << Log();
  EXPECT_EQ(Authorized("1-2"), "0");
  EXPECT_THAT(Log(), HasSubstr("[Writing into authorized file of \"" + kDevices + "\" 1-2\"/]"));
  StopDaemon();
}

// One uevent_send --batch line: the properties separated by blanks.
std::string batchLine(const std::vector<std::string>& event) {
  std::string line;
  for (const auto& item : event) line += (line.empty() ? "" : " ") + item;
  return line + "\n";
}

TEST_F(Daemon, TerminationWithEventsWaitingEndsCleanly) {
  // Each event waits one second after its arrival: the signal comes while the six wait.
  AddDevice("usb2", "1d6b", "0003");
  std::string batch;
  for (int port = 1; port <= 6; ++port) {
    AddDevice("2-" + std::to_string(port), "0781", "5567");
    batch += batchLine(stickDiskAdd("usb2", "2-" + std::to_string(port)));
  }
  StartDaemon();
  sb.WriteFile(sb.Scratch() + "/sticks.txt", batch);
  // Once sent, the events are in the daemon's socket or waiting in the daemon: the signal follows.
  Send({"--batch", sb.Scratch() + "/sticks.txt"});
  RunResult r = StopDaemon();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("| INFO | [Exiting monitor mode...]\n"));
  EXPECT_LT(Count(log, "[Successfully Blocked.]"), 6u) << "the waiting events were not waited for\n" << log;
  EXPECT_THAT(log, Not(HasSubstr("Ended logging")));
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
}

// Twelve events of a 12-LUN card reader, then a stick's: the stick is blocked one second after
// its own event, not after twelve seconds of the reader's; the reader's events wait as one.
TEST_F(Daemon, AStickRightAfterAReadersBurstIsBlockedAboutOneSecondAfterItsEvent) {
  AddDevice("1-2", "058f", "6366");
  std::string batch;
  for (int lun = 0; lun < 12; ++lun) {
    const std::string node = std::string("sd") + static_cast<char>('c' + lun);
    batch += batchLine({"ACTION=add",
                        "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:" +
                            std::to_string(lun) + "/block/" + node,
                        "SUBSYSTEM=block", "DEVNAME=/dev/" + node, "DEVTYPE=disk", "ID_BUS=usb", "ID_TYPE=disk",
                        "ID_VENDOR_ID=058f", "ID_MODEL_ID=6366", "ID_INSTANCE=0:" + std::to_string(lun),
                        "ID_SERIAL=Generic_Flash_Reader_058F63666485-0:" + std::to_string(lun)});
  }
  batch += batchLine(kUsbDiskAdd);
  StartDaemon();
  sb.WriteFile(sb.Scratch() + "/burst.txt", batch);
  // The time of the last send: the stick's event.
  const RunResult sent = Send({"--batch", sb.Scratch() + "/burst.txt", "--print-time"});
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]", 2)) << Log();
  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_EQ(Authorized("1-2"), "0");

  // From the stick's event to the line after its "0" was written, by the log's own clock.
  std::istringstream lines(Log());
  std::string line;
  int64_t blockedAt = -1;
  bool stickWritten = false;
  while (std::getline(lines, line)) {
    if (line.find("[Writing into authorized file of \"" + kDevices + "\" 1-1\"/]") != std::string::npos)
      stickWritten = true;
    if (stickWritten && line.find("[Successfully Blocked.]") != std::string::npos) {
      blockedAt = qvbench::LogLineMicros(line);
      break;
    }
  }
  ASSERT_GT(blockedAt, 0) << Log();
  const double seconds = (blockedAt - std::stoll(sent.out)) / 1e6;
  RecordProperty("stick_blocked_after_its_event_ms", static_cast<int>(seconds * 1000));
  std::cout << "stick blocked " << seconds << " s after its event, behind 12 events of a reader\n";
  EXPECT_GE(seconds, 0.95) << "the one-second pause is kept";
  EXPECT_LT(seconds, 1.5);
  EXPECT_EQ(Count(Log(), "(an event of the same device is pending)]"), 11u) << Log();
  StopDaemon();
}

// Storage that udev does not call "disk", through the shipped policy: a floppy-type gadget and an
// SD card in a reader with its own driver, whose event carries no ids.
TEST_F(Daemon, UsbStorageOfAnyTypeIsBlocked) {
  AddDevice("1-3", "1d6b", "0104");
  AddDevice("1-4", "0bda", "0129");
  StartDaemon();
  Send({"ACTION=add", "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0/block/sdc",
        "SUBSYSTEM=block", "DEVNAME=/dev/sdc", "DEVTYPE=disk", "ID_BUS=usb", "ID_TYPE=floppy", "ID_VENDOR_ID=1d6b",
        "ID_MODEL_ID=0104", "ID_SERIAL=Linux_Gadget_0123456789",
        "ID_USB_INTERFACES=:080450:", "ID_USB_DRIVER=usb-storage"});
  Send({"ACTION=add",
        "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/rtsx_usb_sdmmc.4.auto/mmc_host/mmc0/mmc0:aaaa/"
        "block/mmcblk0",
        "SUBSYSTEM=block", "DEVNAME=/dev/mmcblk0", "DEVTYPE=disk", "MAJOR=179", "MINOR=0", "ID_SERIAL=0x1b5e2c7a",
        "ID_NAME=SD32G", "ID_PART_TABLE_TYPE=dos"});
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]", 2)) << Log();
  EXPECT_EQ(Authorized("1-3"), "0");
  EXPECT_EQ(Authorized("1-4"), "0");
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_THAT(Log(), HasSubstr("[Block USB for Vendor Id : 0bda  Product Id : 0129  Serial Id : 0x1b5e2c7a "));
  StopDaemon();
}

// The stop command, as the service manager runs it, lets the daemon leave through its own
// clean exit: status 0 and its farewell line, with no signal 9 needed.
TEST_F(Daemon, StopCommandEndsTheDaemonThroughItsCleanExit) {
  StartDaemon();
  RunResult stop = sb.Run({QVUSBAGENT_BIN, "-p"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  RunResult r = daemon.Wait(std::chrono::seconds(20));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("| INFO | [Running Command : kill [-15 "));
  EXPECT_THAT(log, Not(HasSubstr("Killing it with signal 9")));
  EXPECT_THAT(log, Not(HasSubstr("[Running Command : kill [-9 ")));
  // The stopper waits for the daemon: the farewell comes before the stopper's own end.
  const size_t farewell = log.find("| INFO | [Exiting monitor mode...]\n");
  const size_t ended = log.find("| INFO | [Ended logging]\n");
  ASSERT_NE(farewell, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(farewell, ended) << log;
}

// The stop command ends the processes that run the daemon, not those whose command line names
// it: a shell whose $0 names it and "man qvusbagent" (cat run as "man", reading a FIFO of that
// name) stay.
TEST_F(Daemon, StopCommandEndsOnlyTheDaemon) {
  const std::string dir = sb.Scratch() + "/bystanders";
  sb.Symlink("/bin/cat", dir + "/man");
  ASSERT_EQ(sb.Run({"mkfifo", dir + "/qvusbagent", dir + "/notes"}).status, 0);
  StartDaemon();
  Process notes = sb.Spawn({"bash", "-c", "read x < \"$1\"", "tail-f-qvusbagent-notes", dir + "/notes"});
  Process man = sb.Spawn({"bash", "-c", "cd \"$1\" && exec -a man ./man qvusbagent", "bash", dir});
  // Both show in /proc as the administrator would see them.
  auto shown = [&] {
    return sb.Run({"pgrep", "-x", "-f", "man qvusbagent"}).status == 0 &&
           sb.Run({"pgrep", "-f", "tail-f-qvusbagent-notes"}).status == 0;
  };
  for (int i = 0; i < 250 && !shown(); ++i) usleep(20000);
  ASSERT_TRUE(shown());

  RunResult stop = sb.Run({QVUSBAGENT_BIN, "-p"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  RunResult r = daemon.Wait(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(notes.Running());
  EXPECT_TRUE(man.Running());
  EXPECT_EQ(Count(Log(), "[Killing Process Id : "), 1u) << Log();
  notes.Signal(SIGKILL);
  man.Signal(SIGKILL);
  notes.Wait();
  man.Wait();
}

TEST_F(Daemon, MessagesOfNonRootSendersAreIgnored) {
  StartDaemon();
  std::vector<std::string> forged = {"--uid", "1000", "--gid", "1000"};
  forged.insert(forged.end(), kUsbDiskAdd.begin(), kUsbDiskAdd.end());
  Send(forged);
  Send({"--form", "kernel", "--uid", "65534", "ACTION=add", "DEVPATH=/devices/usb1/1-1", "SUBSYSTEM=block",
        "ID_TYPE=disk", "ID_BUS=usb", "DEVTYPE=disk", "ID_VENDOR_ID=0781", "ID_MODEL_ID=5567"});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_THAT(Log(), Not(HasSubstr("uevent : ")));
  RunResult r = StopDaemon();
  EXPECT_THAT(r.err, HasSubstr("ERROR: Dropped uevent, err: sender uid 1000"));
  EXPECT_THAT(r.err, HasSubstr("ERROR: Dropped uevent, err: sender uid 65534"));
}

TEST_F(Daemon, PatternThatDoesNotCompileStopsMonitoringButNotTheDaemon) {
  sb.WriteFile(kPolicy, R"({"Rules": [{"action": "add", "env": {"ID_TYPE": "(disk"}}]})");
  StartDaemon();
  ASSERT_TRUE(WaitForLog("[Wrong matcher, err: missing ): (disk]")) << Log();
  Send(kUsbDiskAdd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(Authorized("1-1"), "1\n");
  EXPECT_THAT(Log(), HasSubstr("[Entered blockExistingUsb()]")) << "the sweep runs on";
  RunResult r = StopDaemon();
  EXPECT_THAT(r.err, HasSubstr("ERROR: Wrong matcher, err: missing ): (disk"));
}

// Started from a terminal or a pipe that then goes away: writes into the closed pipe and the
// hangup do not end the daemon, which goes on blocking.
TEST_F(Daemon, SurvivesAHangupAndAClosedOutputPipe) {
  // Standard output and error lead into a pipe whose reader has already left.
  Process shell = sb.Spawn({"bash", "-c", "\"$0\" -t '&' 2>&1 | true", QVUSBAGENT_BIN});
  ASSERT_TRUE(WaitForLog("[Monitoring UEvent kernel message to user-space...]")) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string pid = sb.Run({"pgrep", "-x", "qvusbagent"}).out;
  ASSERT_FALSE(pid.empty());
  const std::string daemonPid = pid.substr(0, pid.find('\n'));

  // A message of a non-root sender makes the daemon write an error on its standard error.
  Send({"--uid", "1000", "ACTION=add", "DEVPATH=/devices/usb1/1-1", "SUBSYSTEM=usb"});
  ASSERT_EQ(sb.Run({"kill", "-HUP", daemonPid}).status, 0);
  ASSERT_TRUE(WaitForLog("[Received hangup signal, continuing]")) << Log();
  Send(kUsbDiskAdd);
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]")) << Log();
  EXPECT_EQ(Authorized("1-1"), "0");
  EXPECT_EQ(sb.Run({"pgrep", "-x", "qvusbagent"}).out, pid) << "the same daemon runs on";

  ASSERT_EQ(sb.Run({"kill", "-TERM", daemonPid}).status, 0);
  RunResult r = shell.Wait(std::chrono::seconds(20));
  EXPECT_FALSE(r.timedOut);
  EXPECT_THAT(Log(), EndsWith("| INFO | [Exiting monitor mode...]\n"));
}

// The daemon writes about 25 lines a minute for as long as it runs: it rotates its own log when
// the log passes the size limit of the logger settings, not only at its next start.
TEST_F(Daemon, RotatesItsLogWhenItPassesTheSizeLimitWhileRunning) {
  sb.WriteFile(kAgentDir + "/conf/LoggerDetails.json", R"({"MAX_FILE_SIZE": "200", "qvagentusb": "3"})");
  const std::string older = kAgentDir + "/logs/qvagentusb1.log";
  // No log yet: nothing to rotate at the start.
  daemon = sb.Spawn({QVUSBAGENT_BIN, "-t", "&"});
  auto both = [&] { return (sb.Exists(older) ? sb.ReadFile(older) : std::string()) + Log(); };
  for (int i = 0; i < 200 && both().find("[Monitoring UEvent kernel message to user-space...]") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 200 && !sb.Exists(older); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sb.Exists(older)) << Log();
  const std::string first = sb.ReadFile(older);
  EXPECT_THAT(first, HasSubstr("| INFO | [Entered Main.]\n"));
  EXPECT_THAT(first, HasSubstr("File size exceeded. Proceeding to Log rotate\n"));
  EXPECT_THAT(first, EndsWith(" Ended Logging\n"));
  EXPECT_GT(first.size(), 200u);
  // The daemon writes on into the new file 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_THAT(Log(), HasSubstr(" Started Logging\n"));
  Send(kUsbDiskAdd);
  ASSERT_TRUE(WaitForLog("[Successfully Blocked.]")) << Log();
  StopDaemon();
}

TEST_F(Daemon, MissingOrMalformedPolicyEndsWithStatusOneAndTheFailureLast) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string lastLine;
  };
  const Case cases[] = {
      {"missing", nullptr, "[open " + kPolicy + ": No such file or directory]"},
      {"a list", "[]", "[Wrong rule syntax in \"" + kPolicy + "\", err: "},
      {"empty", "", "[Wrong rule syntax in \"" + kPolicy + "\", err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.Remove(kLog);
    if (c.content) {
      sb.WriteFile(kPolicy, c.content);
    } else {
      sb.Remove(kPolicy);
    }
    RunResult r = sb.Run({QVUSBAGENT_BIN, "-t"});
    EXPECT_EQ(r.status, 1);
    std::string log = Log();
    ASSERT_FALSE(log.empty());
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_THAT(last, HasSubstr("| INFO | " + c.lastLine)) << log;
    EXPECT_THAT(log, Not(HasSubstr("blockExistingUsb"))) << "nothing starts on a broken policy";
  }
}

}  // namespace
}  // namespace qvtest
