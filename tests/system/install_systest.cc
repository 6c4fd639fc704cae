// usbsetup and unblock run from an unpack directory in a sandbox with a fake agent install, a
// recording systemctl and a recording report program.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"
#include "usb/service/definitions.h"

namespace qvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUsbDir = kAgentDir + "/data/usb/";
const std::string kDaemon = kUsbDir + "qvusbagent";
const std::string kLog = kAgentDir + "/logs/qvwrapperusb0.log";
const std::string kUnit = "/etc/systemd/system/qvserviceusb.service";
const std::string kInit = "/etc/init.d/qvserviceusb";
const std::vector<std::string> kRunLevelLinks = {
    "/etc/rc2.d/S27qvserviceusb", "/etc/rc3.d/S27qvserviceusb", "/etc/rc5.d/S27qvserviceusb",
    "/etc/rc0.d/K27qvserviceusb", "/etc/rc1.d/K27qvserviceusb", "/etc/rc6.d/K27qvserviceusb"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SANDBOX();
    OverlayAgentPaths(sb);
    // The daemon a SysV start launches must find no devices and no mounts to block.
    sb.Fake("/sys/bus");
    MakeAgentDirectory(sb);
    WriteAgentSettings(sb, "/etc/halvornagent/qvagentsettings.json", kAgentDir);
    sb.MakeDir("/sys/bus/usb/devices");
    sb.Stub("df", "#!/bin/sh\necho 'Filesystem     Type      Size  Used Avail Use% Mounted on'\n");
    // A Debian machine whatever the host is.
    for (const char* f : {"/etc/redhat-release", "/etc/SuSE-release", "/etc/centos-release", "/etc/fedora-release"})
      sb.Remove(f);
    sb.WriteFile("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n");
    sb.Stub("lsb_release", "#!/bin/sh\nexit 1\n");
    for (const char* d : {"/etc/rc0.d", "/etc/rc1.d", "/etc/rc2.d", "/etc/rc3.d", "/etc/rc5.d", "/etc/rc6.d"})
      sb.MakeDir(d);
    sb.MakeDir("/etc/init.d");
    sb.MakeDir("/etc/systemd/system");

    unpack = sb.Scratch() + "/unpack";
    sb.WriteFile(unpack + "/qvusbagent", ReadHostFile(QVUSBAGENT_BIN), 0755);
    policy = ReadHostFile(QV_PACKAGING_DIR "/usb.json");
    sb.WriteFile(unpack + "/usb.json", policy);
    sb.WriteFile(unpack + "/qvusbreport", "#!/bin/sh\necho \"$PWD $*\" >> " + calls("report") + "\n", 0755);
  }

  std::string calls(const std::string& what) { return sb.Scratch() + "/" + what + ".calls"; }
  std::vector<std::string> recorded(const std::string& what) {
    if (!sb.Exists(calls(what))) return {};
    auto lines = Lines(sb.ReadFile(calls(what)));
    sb.Remove(calls(what));
    return lines;
  }
  void UseSystemd(bool present) {
    sb.Stub("systemctl", "#!/bin/sh\necho \"$*\" >> " + calls("systemctl") +
                             "\nif [ \"$1\" = --version ]; then exit " + (present ? "0" : "1") + "; fi\nexit 0\n");
  }
  RunResult Run(const std::string& program, std::vector<std::string> args = {}) {
    args.insert(args.begin(), program);
    RunOptions options;
    options.cwd = unpack;
    return sb.Run(args, options);
  }
  std::string link(const std::string& path) { return sb.Run({"readlink", path}).out; }
  std::string log() {
    std::string all;
    for (auto& l : LogLines(sb.ReadFile(kLog))) all += l + "\n";
    return all;
  }

  Sandbox sb;
  std::string unpack;
  std::string policy;
};

TEST_F(Install, SystemdInstallThenUnblockTwice) {
  UseSystemd(true);
  auto r = Run(USBSETUP_BIN, {"extra"});
  ASSERT_EQ(r.status, 0) << r.err << log();

  const std::string unit = sb.ReadFile(kUnit);
  EXPECT_EQ(unit, usbservice::ServiceUnitText(kDaemon));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=" + kDaemon + " -t &\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStop=" + kDaemon + " -p\n"));
  EXPECT_NE(unit.back(), '\n');
  EXPECT_EQ(sb.ReadFile(kUsbDir + "qvserviceusb.service"), unit);
  EXPECT_THAT(recorded("systemctl"),
              ElementsAre("--version", "enable " + kUnit, "--version", "start qvserviceusb.service"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " block"));
  EXPECT_EQ(sb.ReadFile(kDaemon), ReadHostFile(QVUSBAGENT_BIN));
  EXPECT_EQ(sb.Run({"test", "-x", kDaemon}).status, 0);
  EXPECT_EQ(sb.ReadFile(kUsbDir + "usb.json"), policy);
  EXPECT_FALSE(sb.Exists(kUsbDir + "qvusbreport"));
  EXPECT_FALSE(sb.Exists(kInit));
  const std::string installLog = log();
  EXPECT_THAT(installLog, HasSubstr("INFO | [Received Arguments : [" USBSETUP_BIN " extra]]\n"));
  EXPECT_THAT(installLog, HasSubstr("INFO | [Running command : qvusbreport]\n"));
  EXPECT_THAT(installLog, HasSubstr("INFO | [USB service started successfully]\n"));
  EXPECT_THAT(installLog, HasSubstr("INFO | [Ended logging]\nEnded logging\n"));

  r = Run(UNBLOCK_BIN);
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_FALSE(sb.Exists(kUnit));
  EXPECT_FALSE(sb.Exists(kDaemon));
  EXPECT_FALSE(sb.Exists(kUsbDir + "usb.json"));
  // The staging copy and the unpacked files stay.
  EXPECT_TRUE(sb.Exists(kUsbDir + "qvserviceusb.service"));
  EXPECT_TRUE(sb.Exists(unpack + "/qvusbagent"));
  EXPECT_TRUE(sb.Exists(unpack + "/usb.json"));
  EXPECT_THAT(recorded("systemctl"), ElementsAre("--version", "disable qvserviceusb.service"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " unblock"));
  EXPECT_THAT(log(), HasSubstr("[Successfully Removed Service Unit from : /etc/systemd/system/]\n"));

  sb.Remove(kLog);
  r = Run(UNBLOCK_BIN);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string second = log();
  EXPECT_THAT(second, HasSubstr("[Service Doesn't Exist Already : /etc/systemd/system/]\n"));
  EXPECT_THAT(second, HasSubstr("[Service Already Doesn't Exist : /etc/init.d/]\n"));
  EXPECT_THAT(second, HasSubstr("[Successfully De-Registered Service from Startup]\n"));
  EXPECT_THAT(second, HasSubstr("[Successfully De-Registered Service from Shutdown]\n"));
  EXPECT_THAT(second, HasSubstr("[Running comand : qvusbreport]\n"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " unblock"));
}

TEST_F(Install, SysVInstallThenUnblockTwice) {
  UseSystemd(false);
  auto r = Run(USBSETUP_BIN);
  ASSERT_EQ(r.status, 0) << r.err << log();

  EXPECT_FALSE(sb.Exists(kUnit));
  EXPECT_EQ(link(kInit), kUsbDir + "VaVidevedUsbHandlerScript.sh\n");
  EXPECT_EQ(sb.ReadFile(kInit), usbservice::InitScriptText(kDaemon));
  for (const auto& l : kRunLevelLinks) EXPECT_EQ(link(l), kInit + "\n") << l;
  EXPECT_THAT(recorded("systemctl"), ElementsAre("--version", "--version"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " block"));
  EXPECT_EQ(sb.ReadFile(kUsbDir + "usb.json"), policy);
  EXPECT_THAT(log(), HasSubstr("[Agent Service started successfully using SystemVInit]\n"));

  // The init script starts the daemon in the background; unblock must kill it.
  bool started = false;
  for (int i = 0; i < 250 && !started; ++i) {
    started = sb.Run({"pgrep", "-f", kDaemon + " -t"}).status == 0;
    if (!started) usleep(20000);
  }
  ASSERT_TRUE(started) << log();

  sb.Remove(kLog);
  r = Run(UNBLOCK_BIN);
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_NE(sb.Run({"pgrep", "-f", kDaemon}).status, 0);
  EXPECT_FALSE(sb.Exists(kInit));
  for (const auto& l : kRunLevelLinks) EXPECT_FALSE(sb.Exists(l)) << l;
  EXPECT_FALSE(sb.Exists(kDaemon));
  EXPECT_FALSE(sb.Exists(kUsbDir + "usb.json"));
  EXPECT_TRUE(sb.Exists(kUsbDir + "VaVidevedUsbHandlerScript.sh"));
  EXPECT_THAT(recorded("systemctl"), ElementsAre("--version"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " unblock"));
  const std::string first = log();
  EXPECT_THAT(first, HasSubstr("[qvusbagent  exe is running.]\n"));
  EXPECT_THAT(first, HasSubstr("[Successfully Removed Service from : /etc/init.d/]\n"));

  r = Run(UNBLOCK_BIN);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(log(), HasSubstr("[Service Already Doesn't Exist : /etc/init.d/]\n"));
}

TEST_F(Install, StubbornRunLevelLinkEndsUnblockWithItsCode) {
  // A directory in place of a link is not removed by "rm -f", so it survives the removal.
  struct Case {
    std::string path;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"/etc/rc3.d/S27qvserviceusb", 106, "[Unable to Remove Startup Link : /etc/rc3.d/S27qvserviceusb]"},
      {"/etc/rc0.d/K27qvserviceusb", 107, "[Unable to Remove Shutdown Link : /etc/rc0.d/K27qvserviceusb]"},
      {"/etc/rc1.d/K27qvserviceusb", 106, "[Unable to Remove Startup Link : /etc/rc1.d/K27qvserviceusb]"},
      {"/etc/rc6.d/K27qvserviceusb", 107, "[Unable to Remove Reboot Link : /etc/rc6.d/K27qvserviceusb]"},
  };
  UseSystemd(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sb.WriteFile(kUsbDir + "usb.json", policy);
    sb.MakeDir(c.path);
    auto r = Run(UNBLOCK_BIN);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(sb.Exists(kUsbDir + "usb.json"));
    EXPECT_THAT(recorded("report"), ElementsAre());
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(c.line + "\n"));
    EXPECT_THAT(text, HasSubstr("[Unable to De-Register Usb Service]\n"));
    EXPECT_THAT(text, Not(HasSubstr("Ended logging")));
    sb.Remove(c.path);
    sb.Remove(kLog);
  }
}

TEST_F(Install, NoAgentDirectory) {
  UseSystemd(true);
  sb.Remove(kAgentDir);
  sb.Remove("/etc/halvornagent");
  sb.WriteFile(kUnit, "[Unit]\n");

  auto r = Run(USBSETUP_BIN);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(sb.Exists(kAgentDir));
  EXPECT_THAT(recorded("systemctl"), ElementsAre());
  EXPECT_THAT(recorded("report"), ElementsAre());

  // Its log would go to "/logs/", which this machine lacks: the log cannot be opened and the
  // run ends there, before anything is killed, deregistered or removed.
  r = Run(UNBLOCK_BIN);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error Opening File : /logs/qvwrapperusb0.log"));
  EXPECT_EQ(sb.ReadFile(kUnit), "[Unit]\n");
  EXPECT_THAT(recorded("systemctl"), ElementsAre());
  EXPECT_THAT(recorded("report"), ElementsAre());
  EXPECT_EQ(sb.ReadFile(unpack + "/qvusbagent"), ReadHostFile(QVUSBAGENT_BIN));
  EXPECT_EQ(sb.ReadFile(unpack + "/usb.json"), policy);
  EXPECT_FALSE(sb.Exists(kAgentDir));
}

TEST_F(Install, MissingInputEndsInstallWithStatusOne) {
  struct Case {
    std::string file;
    std::string lastLine;
  };
  const Case cases[] = {{"usb.json", "INFO | [usb.json file not found]"},
                        {"qvusbagent", "INFO | [qvusbagent  file not found]"}};
  UseSystemd(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    sb.Remove(unpack + "/" + c.file);
    auto r = Run(USBSETUP_BIN);
    EXPECT_EQ(r.status, 1);
    auto lines = LogLines(sb.ReadFile(kLog));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(c.lastLine));
    EXPECT_THAT(recorded("systemctl"), ElementsAre());
    EXPECT_THAT(recorded("report"), ElementsAre());
    EXPECT_FALSE(sb.Exists(kDaemon));
    sb.Remove(kLog);
  }
}

}  // namespace
}  // namespace qvtest
