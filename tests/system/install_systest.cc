// usbsetup and unblock run from the unpacked add-on package in a sandbox with a fake agent
// install and a recording systemctl; a recording report program replaces the package's own.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"
#include "tests/system/unpackdir.h"
#include "usb/service/definitions.h"
#include "usb/service/sysvtool.h"

namespace qvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUsbDir = kAgentDir + "/data/usb/";
const std::string kDaemon = kUsbDir + "qvusbagent";
const std::string kLog = kAgentDir + "/logs/qvwrapperusb0.log";
const std::string kDaemonLog = kAgentDir + "/logs/qvagentusb0.log";
const std::string kUnit = "/etc/systemd/system/qvserviceusb.service";
const std::string kInit = "/etc/init.d/qvserviceusb";
const std::vector<std::string> kRunLevelLinks = {"/etc/rc2.d/S27qvserviceusb", "/etc/rc3.d/S27qvserviceusb",
                                                 "/etc/rc5.d/S27qvserviceusb", "/etc/rc0.d/K27qvserviceusb",
                                                 "/etc/rc1.d/K27qvserviceusb", "/etc/rc6.d/K27qvserviceusb"};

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
    // Where the system's SysV tools are looked for: none is there unless a test puts its own.
    sb.Overlay("/usr/sbin");
    if (!std::filesystem::is_symlink("/sbin")) sb.Overlay("/sbin");
    if (std::filesystem::exists("/usr/lib/insserv")) sb.Overlay("/usr/lib/insserv");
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
    for (const auto& tool : usbservice::kSysVTools) {
      for (const auto& dir : tool.Directories) {
        if (sb.Exists(dir + tool.Name)) sb.Remove(dir + tool.Name);
      }
    }

    unpack = UnpackAddOn(sb, QV_PACKAGE_TARBALL);
    daemon = sb.ReadFile(unpack + "/qvusbagent");
    policy = sb.ReadFile(unpack + "/usb.json");
    sb.WriteFile(unpack + "/qvusbreport", "#!/bin/sh\necho \"$PWD $*\" >> " + calls("report") + "\n", 0755);
  }

  std::string calls(const std::string& what) { return sb.Scratch() + "/" + what + ".calls"; }
  std::vector<std::string> recorded(const std::string& what) {
    if (!sb.Exists(calls(what))) return {};
    auto lines = Lines(sb.ReadFile(calls(what)));
    sb.Remove(calls(what));
    return lines;
  }
  // A recording systemctl: "--version" answers whether systemd is present, failingVerb (if any)
  // exits 1, everything else 0.
  void UseSystemd(bool present, const std::string& failingVerb = "") {
    sb.Stub("systemctl", "#!/bin/sh\necho \"$*\" >> " + calls("systemctl") + "\nif [ \"$1\" = --version ]; then exit " +
                             (present ? "0" : "1") + "; fi\nif [ \"$1\" = \"" + failingVerb +
                             "\" ]; then exit 1; fi\nexit 0\n");
  }
  // Waits until a process whose command line holds pattern runs; returns pgrep's output.
  std::string waitForProcess(const std::string& pattern) {
    for (int i = 0; i < 250; ++i) {
      RunResult r = sb.Run({"pgrep", "-f", pattern});
      if (r.status == 0) return r.out;
      usleep(20000);
    }
    return {};
  }
  // Runs "./<program>" from the unpack directory.
  RunResult Run(const std::string& program, const std::vector<std::string>& args = {}) {
    return RunFromUnpackDir(sb, unpack, program, args);
  }
  std::string link(const std::string& path) { return sb.Run({"readlink", path}).out; }
  // Waits up to 20 s for done.
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      usleep(20000);
    }
    return false;
  }
  std::string gate(const std::string& name) { return sb.Scratch() + "/report." + name; }
  // A report program that records its arguments and what it finds when it starts (whether a
  // daemon runs, whether the daemon was copied), then waits (at most 30 s) for the test's go
  // and records "finished".
  void gatedReport() {
    sb.WriteFile(unpack + "/qvusbreport",
                 "#!/bin/sh\n{ echo \"$PWD $*\"\n"
                 "  if pgrep -f 'qvusbagent -t' >/dev/null; then echo daemon running; else echo daemon gone; fi\n"
                 "  if [ -e " +
                     kDaemon + " ]; then echo copied; else echo not copied; fi\n} >> " + calls("report") + "\ntouch " +
                     gate("started") + "\ni=0\nwhile [ ! -e " + gate("go") +
                     " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\necho finished >> " + calls("report") + "\n",
                 0755);
  }
  // The package's daemon as an earlier installation left it running, once it holds its
  // termination signals for its clean exit.
  Process startOldDaemon() {
    sb.WriteFile(kUsbDir + "usb.json", policy);  // the daemon reads its rules from there
    if (sb.Exists(kDaemonLog)) sb.Remove(kDaemonLog);
    RunOptions options;
    options.cwd = unpack;
    Process running = sb.Spawn({"./qvusbagent", "-t"}, options);
    waitFor([&] {
      return sb.Exists(kDaemonLog) &&
             sb.ReadFile(kDaemonLog).find("[Monitoring UEvent kernel message to user-space...]") != std::string::npos;
    });
    return running;
  }
  std::string log() {
    std::string all;
    for (auto& l : LogLines(sb.ReadFile(kLog))) all += l + "\n";
    return all;
  }

  Sandbox sb;
  std::string unpack;
  // The package's qvusbagent and usb.json, as unpacked.
  std::string daemon;
  std::string policy;
};

TEST_F(Install, SystemdInstallThenUnblockTwice) {
  UseSystemd(true);
  auto r = Run("usbsetup", {"extra"});
  ASSERT_EQ(r.status, 0) << r.err << log();

  const std::string unit = sb.ReadFile(kUnit);
  EXPECT_EQ(unit, usbservice::ServiceUnitText(kDaemon));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=" + kDaemon + " -t &\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStop=" + kDaemon + " -p\n"));
  EXPECT_NE(unit.back(), '\n');
  EXPECT_EQ(sb.ReadFile(kUsbDir + "qvserviceusb.service"), unit);
  const RunResult verified = sb.Run({"systemd-analyze", "verify", kUnit});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(recorded("systemctl"),
              ElementsAre("--version", "enable " + kUnit, "--version", "start qvserviceusb.service", "--version",
                          "is-active qvserviceusb.service"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " block"));
  EXPECT_EQ(sb.ReadFile(kDaemon), daemon);
  EXPECT_EQ(sb.Run({"test", "-x", kDaemon}).status, 0);
  EXPECT_EQ(sb.ReadFile(kUsbDir + "usb.json"), policy);
  EXPECT_FALSE(sb.Exists(kUsbDir + "qvusbreport"));
  EXPECT_FALSE(sb.Exists(kInit));
  const std::string installLog = log();
  EXPECT_THAT(installLog, HasSubstr("INFO | [Received Arguments : [./usbsetup extra]]\n"));
  EXPECT_THAT(installLog, HasSubstr("INFO | [Running command : qvusbreport]\n"));
  EXPECT_THAT(installLog, HasSubstr("INFO | [USB service started successfully]\n"));
  EXPECT_THAT(installLog, HasSubstr("INFO | [Ended logging]\nEnded logging\n"));

  r = Run("unblock");
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_FALSE(sb.Exists(kUnit));
  EXPECT_FALSE(sb.Exists(kDaemon));
  EXPECT_FALSE(sb.Exists(kUsbDir + "usb.json"));
  // The staging copy and the unpacked files stay.
  EXPECT_TRUE(sb.Exists(kUsbDir + "qvserviceusb.service"));
  EXPECT_TRUE(sb.Exists(unpack + "/qvusbagent"));
  EXPECT_TRUE(sb.Exists(unpack + "/usb.json"));
  EXPECT_THAT(recorded("systemctl"), ElementsAre("--version", "disable qvserviceusb.service", "daemon-reload",
                                                 "reset-failed qvserviceusb.service"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " unblock"));
  EXPECT_THAT(log(), HasSubstr("[Successfully Removed Service Unit from : /etc/systemd/system/]\n"));

  sb.Remove(kLog);
  r = Run("unblock");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string second = log();
  EXPECT_THAT(second, HasSubstr("[Service Doesn't Exist Already : /etc/systemd/system/]\n"));
  EXPECT_THAT(second, HasSubstr("[Service Already Doesn't Exist : /etc/init.d/]\n"));
  EXPECT_THAT(second, HasSubstr("[Successfully De-Registered Service from Startup]\n"));
  EXPECT_THAT(second, HasSubstr("[Successfully De-Registered Service from Shutdown]\n"));
  EXPECT_THAT(second, HasSubstr("[Running comand : qvusbreport]\n"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " unblock"));
}

// Once unblock has removed the unit file, systemd is told to forget the service: a reload, then
// its failed state reset. Their failures are logged and the run still succeeds.
TEST_F(Install, UnblockMakesSystemdForgetTheRemovedUnit) {
  struct Case {
    std::string failingVerb;
    std::string line;  // logged for the failure, or empty
  };
  const Case cases[] = {
      {"", ""},
      {"daemon-reload", "[Unable to reload SystemD units]"},
      {"reset-failed", "[Unable to reset the failed state of Service : qvserviceusb.service]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingVerb);
    sb.WriteFile(kUnit, usbservice::ServiceUnitText(kDaemon));
    // Records each call with whether the unit file is there at that moment.
    sb.Stub("systemctl", "#!/bin/sh\nif [ -e " + kUnit + " ]; then u=present; else u=gone; fi\necho \"$* ($u)\" >> " +
                             calls("systemctl") + "\nif [ \"$1\" = \"" + c.failingVerb +
                             "\" ]; then exit 1; fi\nexit 0\n");
    auto r = Run("unblock");
    EXPECT_EQ(r.status, 0) << r.err << log();
    EXPECT_FALSE(sb.Exists(kUnit));
    EXPECT_THAT(recorded("systemctl"), ElementsAre("--version (present)", "disable qvserviceusb.service (present)",
                                                   "daemon-reload (gone)", "reset-failed qvserviceusb.service (gone)"));
    const std::string text = log();
    for (const char* failure :
         {"[Unable to reload SystemD units]", "[Unable to reset the failed state of Service : qvserviceusb.service]"}) {
      EXPECT_EQ(text.find(failure) != std::string::npos, c.line == failure) << failure;
    }
    EXPECT_THAT(text, HasSubstr("[Successfully De-Registered Usb Service]\n"));
    EXPECT_THAT(text, HasSubstr("[Ended logging]\n"));
    recorded("report");
    sb.Remove(kLog);
  }
}

// On a Debian machine with update-rc.d: the installer enters the service with it once the S27/K27
// links exist, the stand-in renumbers them as insserv does, and unblock removes it with the tool
// while the init entry is still there and then every link to the entry, leaving other services'.
TEST_F(Install, SysVInstallThenUnblockTwice) {
  UseSystemd(false);
  sb.WriteFile("/usr/sbin/update-rc.d",
               "#!/bin/sh\nif [ -e " + kInit +
                   " ]; then e=entry; else e='no entry'; fi\n"
                   "if [ -L /etc/rc2.d/S27qvserviceusb ]; then s=S27; else s='no S27'; fi\n"
                   "echo \"$* ($e, $s)\" >> " +
                   calls("update-rc.d") +
                   "\n"
                   "[ \"$2\" = defaults ] || exit 0\n"
                   "for l in rc2.d/S rc3.d/S rc5.d/S rc0.d/K rc1.d/K rc6.d/K; do\n"
                   "  rm -f /etc/${l}27qvserviceusb && ln -s ../init.d/qvserviceusb /etc/${l}01qvserviceusb\n"
                   "done\n",
               0755);
  sb.Symlink("../init.d/other", "/etc/rc2.d/S01other");
  auto r = Run("usbsetup");
  ASSERT_EQ(r.status, 0) << r.err << log();

  EXPECT_FALSE(sb.Exists(kUnit));
  EXPECT_EQ(link(kInit), kUsbDir + "VaVidevedUsbHandlerScript.sh\n");
  EXPECT_EQ(sb.ReadFile(kInit), usbservice::InitScriptText(kDaemon));
  EXPECT_THAT(recorded("update-rc.d"), ElementsAre("qvserviceusb defaults (entry, S27)"));
  std::vector<std::string> renumbered;
  for (const auto& l : kRunLevelLinks) {
    EXPECT_FALSE(sb.Exists(l)) << l;
    renumbered.push_back(l.substr(0, l.size() - std::string("27qvserviceusb").size()) + "01qvserviceusb");
  }
  for (const auto& l : renumbered) EXPECT_EQ(link(l), "../init.d/qvserviceusb\n") << l;
  EXPECT_THAT(log(), HasSubstr("[SysV Service Registration completed using update-rc.d]\n"));
  EXPECT_THAT(recorded("systemctl"), ElementsAre("--version", "--version", "--version"));
  EXPECT_THAT(log(), HasSubstr("[Agent Service status using SystemVInit : Running : "));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " block"));
  EXPECT_EQ(sb.ReadFile(kUsbDir + "usb.json"), policy);
  EXPECT_THAT(log(), HasSubstr("[Agent Service started successfully using SystemVInit]\n"));

  // The installed script is valid bash, starts the daemon in the background, reports it, and
  // stops it through the daemon's own stop command.
  // Its status exits 0 while the daemon runs and 3 once it is stopped.
  EXPECT_EQ(sb.Run({"bash", "-n", kInit}).status, 0);
  std::string pid = waitForProcess(kDaemon + " -t");
  ASSERT_FALSE(pid.empty()) << log();
  RunResult status = sb.Run({kInit, "status"});
  EXPECT_EQ(status.out, "Running : " + pid);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(sb.Run({kInit, "stop"}).status, 0);
  for (int i = 0; i < 250 && sb.Run({"pgrep", "-f", kDaemon + " -t"}).status == 0; ++i) usleep(20000);
  status = sb.Run({kInit, "status"});
  EXPECT_EQ(status.out, "Stopped\n");
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(sb.Run({kInit, "start"}).status, 0);
  pid = waitForProcess(kDaemon + " -t");
  ASSERT_FALSE(pid.empty());
  status = sb.Run({kInit, "status"});
  EXPECT_EQ(status.out, "Running : " + pid);
  EXPECT_EQ(status.status, 0);

  // unblock must kill the running daemon.

  sb.Remove(kLog);
  r = Run("unblock");
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_NE(sb.Run({"pgrep", "-f", kDaemon}).status, 0);
  EXPECT_FALSE(sb.Exists(kInit));
  for (const auto& l : kRunLevelLinks) EXPECT_FALSE(sb.Exists(l)) << l;
  for (const auto& l : renumbered) EXPECT_FALSE(sb.Exists(l)) << l;
  EXPECT_EQ(link("/etc/rc2.d/S01other"), "../init.d/other\n");
  EXPECT_FALSE(sb.Exists(kDaemon));
  EXPECT_FALSE(sb.Exists(kUsbDir + "usb.json"));
  EXPECT_TRUE(sb.Exists(kUsbDir + "VaVidevedUsbHandlerScript.sh"));
  EXPECT_THAT(recorded("update-rc.d"), ElementsAre("-f qvserviceusb remove (entry, no S27)"));
  EXPECT_THAT(recorded("systemctl"), ElementsAre("--version"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " unblock"));
  const std::string first = log();
  EXPECT_THAT(first, HasSubstr("[qvusbagent  exe is running.]\n"));
  EXPECT_THAT(first, HasSubstr("[SysV Service De-Registration completed using update-rc.d]\n"));
  EXPECT_THAT(first, HasSubstr("[Successfully Removed Service from : /etc/init.d/]\n"));
  EXPECT_THAT(first, HasSubstr("[Removed Run-Level Link : /etc/rc2.d/S01qvserviceusb]\n"));

  // Nothing left to remove, nothing handed to the tool.
  r = Run("unblock");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(log(), HasSubstr("[Service Already Doesn't Exist : /etc/init.d/]\n"));
  EXPECT_THAT(recorded("update-rc.d"), ElementsAre());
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
    auto r = Run("unblock");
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

  auto r = Run("usbsetup");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(sb.Exists(kAgentDir));
  EXPECT_THAT(recorded("systemctl"), ElementsAre());
  EXPECT_THAT(recorded("report"), ElementsAre());

  // Its log would go to "/logs/", which this machine lacks: the log cannot be opened and the
  // run ends there, before anything is killed, deregistered or removed.
  r = Run("unblock");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error Opening File : /logs/qvwrapperusb0.log"));
  EXPECT_EQ(sb.ReadFile(kUnit), "[Unit]\n");
  EXPECT_THAT(recorded("systemctl"), ElementsAre());
  EXPECT_THAT(recorded("report"), ElementsAre());
  EXPECT_EQ(sb.ReadFile(unpack + "/qvusbagent"), daemon);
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
    auto r = Run("usbsetup");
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

// A unit already installed is stopped, disabled and removed before the new one is written; when
// enabling the new unit fails, the SysV registration runs, yet the start still uses systemctl.
TEST_F(Install, ExistingUnitReplacedAndEnableFailureFallsBackToInit) {
  UseSystemd(true, "enable");
  sb.WriteFile(kUnit, "[Unit]\nDescription=old\n");
  auto r = Run("usbsetup");
  ASSERT_EQ(r.status, 0) << r.err << log();

  EXPECT_THAT(recorded("systemctl"),
              ElementsAre("--version", "stop qvserviceusb.service", "disable qvserviceusb.service", "enable " + kUnit,
                          "--version", "start qvserviceusb.service", "--version", "is-active qvserviceusb.service"));
  EXPECT_EQ(sb.ReadFile(kUnit), usbservice::ServiceUnitText(kDaemon));
  EXPECT_EQ(link(kInit), kUsbDir + "VaVidevedUsbHandlerScript.sh\n");
  for (const auto& l : kRunLevelLinks) EXPECT_EQ(link(l), kInit + "\n") << l;
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[Service Already Exists as : /etc/systemd/system/]\n"));
  EXPECT_THAT(text, HasSubstr("[USB Service Doesn't Exist at : /etc/systemd/system/]\n"));
  EXPECT_THAT(text, HasSubstr("[Unable to register service using SystemD]\n"));
  EXPECT_THAT(text, HasSubstr("[Exiting VaVidevedRegister]\n"));
  EXPECT_THAT(text, HasSubstr("[Agent Service started successfully using SystemD]\n"));
}

// RedHat-like and SuSE-like machines keep their run-level directories below /etc/rc.d/; the
// installer links there and the uninstaller removes the same links.
TEST_F(Install, SysVLayoutsBelowRcD) {
  struct Case {
    std::string name;
    std::string releaseFile;
    std::string releaseText;
    std::vector<std::string> lsbCalls;  // RedHat is told by its release file alone
  };
  const Case cases[] = {
      {"redhat", "/etc/redhat-release", "Red Hat Enterprise Linux release 8.9 (Ootpa)\n", {}},
      {"suse",
       "/etc/os-release",
       "NAME=\"SLES\"\nVERSION=\"15-SP5\"\nPRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP5\"\n",
       {"-a"}},
  };
  UseSystemd(false);
  sb.Stub("lsb_release", "#!/bin/sh\necho \"$*\" >> " + calls("lsb_release") + "\nexit 1\n");
  for (const char* d : {"/etc/rc0.d", "/etc/rc1.d", "/etc/rc2.d", "/etc/rc3.d", "/etc/rc5.d", "/etc/rc6.d"})
    sb.Remove(d);
  std::vector<std::string> links;
  for (const auto& l : kRunLevelLinks) {
    const std::string rcD = "/etc/rc.d" + l.substr(4);  // "/etc/rc2.d/S27..." -> "/etc/rc.d/rc2.d/S27..."
    links.push_back(rcD);
    sb.MakeDir(rcD.substr(0, rcD.rfind('/')));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.WriteFile(c.releaseFile, c.releaseText);
    auto r = Run("usbsetup");
    ASSERT_EQ(r.status, 0) << r.err << log();
    EXPECT_THAT(recorded("lsb_release"), ::testing::ElementsAreArray(c.lsbCalls));
    EXPECT_THAT(log(), HasSubstr("[Initializing the Directories for Redhat : /etc/rc.d/*]\n"));
    EXPECT_EQ(link(kInit), kUsbDir + "VaVidevedUsbHandlerScript.sh\n");
    for (const auto& l : links) EXPECT_EQ(link(l), kInit + "\n") << l;
    for (const auto& l : kRunLevelLinks) EXPECT_FALSE(sb.Exists(l)) << l;
    ASSERT_FALSE(waitForProcess(kDaemon + " -t").empty());

    sb.Remove(kLog);
    r = Run("unblock");
    EXPECT_EQ(r.status, 0) << r.err << log();
    EXPECT_FALSE(sb.Exists(kInit));
    for (const auto& l : links) EXPECT_FALSE(sb.Exists(l)) << l;
    EXPECT_FALSE(sb.Exists(kDaemon));
    EXPECT_NE(sb.Run({"pgrep", "-f", kDaemon}).status, 0);
    recorded("lsb_release");
    recorded("report");
    sb.Remove(c.releaseFile);
    sb.Remove(kLog);
  }
}

// A run-level link that cannot be made ends the installation with status 1 before any start.
// At level 3 the start-up registration stops after the level-2 link and no shutdown link is
// made; at level 1 the shutdown registration returns its error 101, which the register step
// passes on after "Exiting VaVidevedRegister" instead of logging it.
TEST_F(Install, RunLevelLinkThatCannotBeMadeEndsInstall) {
  struct Case {
    std::string missingDir;
    std::string line;
    std::vector<std::string> made;
    std::string exitLine;  // logged by the register step, or empty when it must not be
  };
  const Case cases[] = {
      {"/etc/rc3.d",
       "[Unable to Create Startup Link : /etc/rc3.d/S27qvserviceusb]",
       {"/etc/rc2.d/S27qvserviceusb"},
       ""},
      {"/etc/rc1.d",
       "[Unable to Create Startup Link : /etc/rc1.d/K27qvserviceusb]",
       {"/etc/rc2.d/S27qvserviceusb", "/etc/rc3.d/S27qvserviceusb", "/etc/rc5.d/S27qvserviceusb",
        "/etc/rc0.d/K27qvserviceusb"},
       "[Exiting VaVidevedRegister]"},
  };
  UseSystemd(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missingDir);
    sb.Remove(c.missingDir);
    auto r = Run("usbsetup");
    EXPECT_EQ(r.status, 1);
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(c.line + "\n"));
    for (const auto& l : kRunLevelLinks) {
      const bool made = std::find(c.made.begin(), c.made.end(), l) != c.made.end();
      EXPECT_EQ(sb.Exists(l), made) << l;
    }
    if (c.exitLine.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("Exiting VaVidevedRegister")));
    } else {
      EXPECT_THAT(text, HasSubstr(c.exitLine + "\n"));
    }
    EXPECT_THAT(LogLines(sb.ReadFile(kLog)).back(), ::testing::EndsWith("INFO | [Error in registering USB service]"));
    EXPECT_THAT(text, Not(HasSubstr("Starting Agent Service")));
    EXPECT_EQ(sb.Run({"pgrep", "-f", kDaemon}).status, 1);
    recorded("systemctl");
    recorded("report");
    for (const auto& l : kRunLevelLinks) sb.Remove(l);
    sb.Remove(kInit);
    sb.MakeDir(c.missingDir);
    sb.Remove(kLog);
  }
}

// A daemon that an earlier installation left running goes on blocking while the report runs,
// which may wait minutes for an unreachable server; it is stopped right before its file is
// replaced, and leaves through its own clean exit.
TEST_F(Install, RunningDaemonKeepsBlockingWhileTheReportRuns) {
  UseSystemd(true);
  gatedReport();
  sb.WriteFile(gate("go"), "");
  Process running = startOldDaemon();

  auto r = Run("usbsetup");
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " block", "daemon running", "not copied", "finished"));
  const RunResult ended = running.Wait();
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(sb.ReadFile(kDaemonLog), HasSubstr("| INFO | [Exiting monitor mode...]\n"));
  const std::string text = log();
  const size_t report = text.find("[Running command : qvusbreport]\n");
  const size_t stopped = text.find("[qvusbagent  exe is already running.]\n");
  const size_t moved = text.find("[Moving the USB files to agent Usb data folder]\n");
  ASSERT_NE(report, std::string::npos) << text;
  ASSERT_NE(stopped, std::string::npos) << text;
  ASSERT_NE(moved, std::string::npos) << text;
  EXPECT_LT(report, stopped) << text;
  EXPECT_LT(stopped, moved) << text;
  EXPECT_TRUE(sb.Exists(kDaemon));
}

// A hangup (the SSH session that started the run dropped) during the report does not stop the
// run: the report finishes, the run completes with status 0, and the installation leaves its
// daemon running, the removal none.
TEST_F(Install, HangupDuringTheReportDoesNotStopTheRun) {
  struct Case {
    std::string program;
    std::string daemonAtReport;  // what the report found
  };
  const Case cases[] = {{"usbsetup", "daemon running"}, {"unblock", "daemon gone"}};
  UseSystemd(false);
  Process old = startOldDaemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    gatedReport();
    RunOptions options;
    options.cwd = unpack;
    options.timeout = std::chrono::seconds(90);
    Process run = sb.Spawn({"./" + c.program}, options);
    ASSERT_TRUE(waitFor([&] { return sb.Exists(gate("started")); })) << log();
    run.Signal(SIGHUP);
    // Taken before the report may end: the hangup reached the run while it waited.
    EXPECT_TRUE(waitFor([&] { return log().find("[Received hangup signal, continuing]\n") != std::string::npos; }))
        << log();
    sb.WriteFile(gate("go"), "");
    const RunResult r = run.Wait(std::chrono::seconds(90));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err << log();
    EXPECT_THAT(recorded("report"), ElementsAre(unpack + " " + (c.program == "usbsetup" ? "block" : "unblock"),
                                                c.daemonAtReport, "not copied", "finished"));
    EXPECT_THAT(log(), HasSubstr("[Ended logging]\n"));
    if (c.program == "usbsetup") {
      EXPECT_EQ(old.Wait().status, 0);
      EXPECT_FALSE(waitForProcess(kDaemon + " -t").empty()) << log();
      EXPECT_THAT(log(), HasSubstr("[USB service started successfully]\n"));
    } else {
      EXPECT_NE(sb.Run({"pgrep", "-f", "qvusbagent -t"}).status, 0);
      EXPECT_FALSE(sb.Exists(kInit));
      EXPECT_FALSE(sb.Exists(kDaemon));
    }
    sb.Remove(kLog);
    sb.Remove(gate("started"));
    sb.Remove(gate("go"));
  }
}

// An interrupt (Ctrl-C) or a termination request during the report stops the run: the report is
// ended with it, and the run says on standard error and in the log what it left, then exits with
// the status a shell shows for that signal. The installer has not touched the daemon that was
// running; the removal is done but the server was not told.
TEST_F(Install, InterruptDuringTheReportSaysWhatItLeft) {
  struct Case {
    std::string program;
    int signal;
    std::string lines;  // the last lines, on standard error and in the log; %PID% the old daemon's
  };
  const Case cases[] = {
      {"usbsetup", SIGINT,
       "Stopped by signal : interrupt\n"
       "State left : before anything was replaced, report not finished; qvusbagent running (pid %PID%); "
       "service qvserviceusb not installed\n"
       "Run ./usbsetup again to complete the installation\n"},
      {"usbsetup", SIGTERM,
       "Stopped by signal : terminated\n"
       "State left : before anything was replaced, report not finished; qvusbagent running (pid %PID%); "
       "service qvserviceusb not installed\n"
       "Run ./usbsetup again to complete the installation\n"},
      {"unblock", SIGINT,
       "Stopped by signal : interrupt\n"
       "State left : after the service and the files were removed, report not finished; qvusbagent not running; "
       "service qvserviceusb not installed\n"
       "Run ./unblock again to complete the removal\n"},
  };
  UseSystemd(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + std::to_string(c.signal));
    Process old;
    std::string lines = c.lines;
    if (c.program == "usbsetup") {
      old = startOldDaemon();
      std::string pid = waitForProcess("qvusbagent -t");
      ASSERT_FALSE(pid.empty());
      pid.pop_back();
      lines.replace(lines.find("%PID%"), 5, pid);
    } else {
      gatedReport();
      sb.WriteFile(gate("go"), "");
      ASSERT_EQ(Run("usbsetup").status, 0) << log();
      sb.Remove(gate("go"));
      sb.Remove(gate("started"));
      recorded("report");
      sb.Remove(kLog);
    }
    recorded("systemctl");
    gatedReport();
    RunOptions options;
    options.cwd = unpack;
    Process run = sb.Spawn({"./" + c.program}, options);
    ASSERT_TRUE(waitFor([&] { return sb.Exists(gate("started")); })) << log();
    run.Signal(c.signal);
    const RunResult r = run.Wait(std::chrono::seconds(60));
    // The status a shell shows for a program ended by the signal.
    EXPECT_EQ(r.status, 128 + c.signal) << "signal " << r.signal << "\n" << r.err << log();
    EXPECT_THAT(r.err, ::testing::EndsWith(lines));
    std::string logged;
    const auto all = LogLines(sb.ReadFile(kLog));
    for (size_t i = all.size() < 3 ? 0 : all.size() - 3; i < all.size(); ++i) {
      logged += all[i].substr(all[i].find("INFO | [") + 8) + "\n";
    }
    std::string expected;
    for (const auto& l : Lines(lines)) expected += l + "]\n";
    EXPECT_EQ(logged, expected);
    // The report was ended with the run, its own child too.
    EXPECT_TRUE(waitFor([&] { return sb.Run({"pgrep", "-f", "qvusbreport"}).status != 0; }));
    EXPECT_THAT(recorded("report"), Not(::testing::Contains("finished")));
    if (c.program == "usbsetup") {
      EXPECT_TRUE(old.Running());
      EXPECT_FALSE(sb.Exists(kDaemon));
      EXPECT_THAT(recorded("systemctl"), ElementsAre());
      old.Signal(SIGTERM);
      EXPECT_EQ(old.Wait().status, 0);
    } else {
      EXPECT_FALSE(sb.Exists(kUnit));
      EXPECT_FALSE(sb.Exists(kDaemon));
    }
    sb.Remove(kLog);
    sb.Remove(gate("started"));
  }
}

// usbsetup run by a deployment script whose name and command line name the daemon: the script
// runs no daemon, survives and sees status 0, while a process that runs as "qvusbagent" is
// ended. A report that was not posted (status 1) is logged, and the installation goes on.
TEST_F(Install, DeployScriptNamingTheDaemonSurvivesAndSeesStatusZero) {
  UseSystemd(true);
  sb.WriteFile(unpack + "/qvusbreport", "#!/bin/sh\necho \"$PWD $*\" >> " + calls("report") + "\nexit 1\n", 0755);
  const std::string oldDaemon = sb.Scratch() + "/old/qvusbagent";
  sb.Symlink("/bin/sleep", oldDaemon);
  Process running = sb.Spawn({oldDaemon, "600"});
  for (int i = 0; i < 250 && sb.Run({"pgrep", "-x", "qvusbagent"}).status != 0; ++i) usleep(20000);
  const std::string script = sb.Scratch() + "/deploy-qvusbagent";
  sb.WriteFile(
      script, "#!/bin/bash\n# installs qvusbagent from $1\ncd \"$1\" && ./usbsetup\necho \"usbsetup exit $?\"\n", 0755);

  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  const RunResult r = sb.Run({script, unpack, "qvusbagent"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err << log();
  EXPECT_EQ(r.out, "usbsetup exit 0\n") << log();
  EXPECT_EQ(running.Wait().signal, SIGTERM);
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " block"));
  EXPECT_THAT(log(), HasSubstr("[Usb report exit status : 1]\n"));
  EXPECT_THAT(log(), HasSubstr("[USB service started successfully]\n"));
  EXPECT_TRUE(sb.Exists(kDaemon));
}

// A daemon that does not stay up (here it ends at once on a broken policy file) ends the
// installation with status 1 and a clear last line instead of a reported success.
TEST_F(Install, DaemonThatDoesNotStayUpEndsInstallWithStatusOne) {
  UseSystemd(false);
  sb.WriteFile(unpack + "/usb.json", "[]");
  auto r = Run("usbsetup");
  EXPECT_EQ(r.status, 1) << r.err << log();
  const auto lines = LogLines(sb.ReadFile(kLog));
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("INFO | [USB service is not running after its start]"));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[Agent Service started successfully using SystemVInit]\n"));
  EXPECT_THAT(text, HasSubstr("[Agent Service status using SystemVInit : Stopped]\n"));
  EXPECT_EQ(text.find("[USB service started successfully]"), std::string::npos);
}

TEST_F(Install, WithoutReportProgramBothRunsComplete) {
  UseSystemd(true);
  sb.Remove(unpack + "/qvusbreport");
  for (const char* program : {"usbsetup", "unblock"}) {
    SCOPED_TRACE(program);
    auto r = Run(program);
    EXPECT_EQ(r.status, 0) << r.err << log();
    EXPECT_THAT(log(), HasSubstr("INFO | [Usb report binary not found]\n"));
    EXPECT_THAT(log(), HasSubstr("INFO | [Ended logging]\n"));
    sb.Remove(kLog);
  }
  EXPECT_FALSE(sb.Exists(kUnit));
}

// A report program that never ends, with a child that holds its output, holds up the
// installation only for the bound: both are ended and the installation completes. The bound is
// given to the installer's run by a probe, since the shipped installer has none to set.
TEST_F(Install, HungReportProgramDoesNotHoldUpTheInstallation) {
  UseSystemd(true);
  sb.WriteFile(unpack + "/qvusbreport", "#!/bin/sh\necho \"$PWD $*\" >> " + calls("report") + "\nsleep 6007 &\nwait\n",
               0755);
  ASSERT_EQ(sb.Run({"cp", USBSETUP_PROBE_BIN, unpack + "/usbsetup_probe"}).status, 0);
  auto r = Run("usbsetup_probe", {"2"});
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " block"));
  EXPECT_THAT(log(), HasSubstr("INFO | [Usb report did not end within 2 seconds. Ended it and going on]\n"));
  EXPECT_THAT(log(), HasSubstr("INFO | [USB service started successfully]\n"));
  EXPECT_EQ(sb.ReadFile(kDaemon), daemon);
  EXPECT_NE(sb.Run({"pgrep", "-f", "sleep 6007"}).status, 0) << "the report program's child is left running";
}

// An agent directory whose daemon path the init script's "pgrep -f" would read as a pattern is
// refused before anything is reported, killed or copied: the server never hears "block" for a
// service that cannot be installed.
TEST_F(Install, UnusableAgentPathRefusedBeforeReport) {
  const std::string agent = "/usr/local/halvorn+agent";
  MakeAgentDirectory(sb, agent);
  WriteAgentSettings(sb, "/etc/halvornagent/qvagentsettings.json", agent);
  UseSystemd(true);
  auto r = Run("usbsetup");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(recorded("report"), ElementsAre());
  EXPECT_THAT(recorded("systemctl"), ElementsAre());
  EXPECT_FALSE(sb.Exists(agent + "/data/usb/qvusbagent"));
  EXPECT_FALSE(sb.Exists(agent + "/data/usb/usb.json"));
  EXPECT_FALSE(sb.Exists(kUnit));
  auto lines = LogLines(sb.ReadFile(agent + "/logs/qvwrapperusb0.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::EndsWith("INFO | [Daemon path cannot be used in a service definition : " +
                                                agent + "/data/usb/qvusbagent]"));
}

// An init entry whose script is gone (an earlier installation elsewhere, removed by hand) still
// counts: unblock removes it, and a SysV installation replaces it instead of linking the run
// levels to nothing.
TEST_F(Install, DanglingInitEntryRemovedAndReplaced) {
  UseSystemd(false);
  const std::string gone = "/opt/halvornagent-before/data/usb/VaVidevedUsbHandlerScript.sh";
  sb.Symlink(gone, kInit);
  auto r = Run("unblock");
  EXPECT_EQ(r.status, 0) << r.err << log();
  EXPECT_FALSE(sb.Exists(kInit));
  EXPECT_THAT(log(), HasSubstr("[Successfully Removed Service from : /etc/init.d/]\n"));

  sb.Symlink(gone, kInit);
  sb.Remove(kLog);
  r = Run("usbsetup");
  ASSERT_EQ(r.status, 0) << r.err << log();
  EXPECT_EQ(link(kInit), kUsbDir + "VaVidevedUsbHandlerScript.sh\n");
  EXPECT_EQ(sb.ReadFile(kInit), usbservice::InitScriptText(kDaemon));
  for (const auto& l : kRunLevelLinks) EXPECT_EQ(link(l), kInit + "\n") << l;
  EXPECT_THAT(log(), HasSubstr("[Removing Dangling Service Entry : /etc/init.d/qvserviceusb]\n"));
  EXPECT_THAT(log(), HasSubstr("[USB service started successfully]\n"));
  r = Run("unblock");
  EXPECT_EQ(r.status, 0) << r.err << log();
}

// Watches folders inside the sandbox while a program runs there: a child process that entered
// the sandbox's mount namespace notes every file event's name, bits and size, and, as an
// unprivileged user, tries to open the file for writing, as a local attacker would.
class FolderWatch {
 public:
  FolderWatch(Sandbox& sb, const std::vector<std::string>& folders) {
    const std::string nsPid = sb.EnterCommand().at(2);
    int ready[2], stop[2], out[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    m_child = fork();
    if (m_child == 0) {
      close(ready[0]);
      close(stop[1]);
      close(out[0]);
      _exit(watch(nsPid, folders, ready[1], stop[0], out[1]));
    }
    close(ready[1]);
    close(stop[0]);
    close(out[1]);
    char c = 0;
    m_ready = m_child > 0 && read(ready[0], &c, 1) == 1 && c == 'r';
    close(ready[0]);
    if (!m_ready && m_child > 0) {
      int status = 0;
      if (waitpid(m_child, &status, 0) == m_child && WIFEXITED(status)) m_failure = WEXITSTATUS(status);
      m_child = -1;
    }
    m_stop = stop[1];
    m_out = out[0];
  }
  ~FolderWatch() { (void)Finish(); }

  bool Ready() const { return m_ready; }
  // The watcher could not enter the sandbox's mount namespace: setns refuses a process with more
  // than one thread, as a program run through qemu's user-mode emulation (the 32-bit build where
  // the kernel runs no 32-bit programs) or under TSan (its background thread) always is.
  bool CannotEnter() const { return m_failure == 1; }
  // Ends the watch; one line per event: "<name> <octal bits> <size>", or "writable <name>".
  std::vector<std::string> Finish() {
    if (m_child <= 0) return {};
    close(m_stop);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(m_out, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(m_out);
    waitpid(m_child, nullptr, 0);
    m_child = -1;
    return Lines(text);
  }

 private:
  static int watch(const std::string& nsPid, const std::vector<std::string>& folders, int ready, int stop, int out) {
    int ns = open(("/proc/" + nsPid + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNS) != 0) return 1;
    int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::map<int, std::string> watched;
    // Not IN_CLOSE_WRITE: the watcher's own opens for writing would feed it without end.
    for (const auto& folder : folders) {
      int wd = inotify_add_watch(events, folder.c_str(), IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO);
      if (wd < 0) return 2;
      watched[wd] = folder;
    }
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 3;
    if (write(ready, "r", 1) != 1) return 4;
    std::string seen;
    bool stopping = false;
    while (true) {
      pollfd fds[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
      poll(fds, 2, stopping ? 0 : -1);
      alignas(inotify_event) char buffer[8192];
      ssize_t n = read(events, buffer, sizeof buffer);
      if (n <= 0) {
        if (stopping) break;
        stopping = (fds[1].revents & (POLLIN | POLLHUP)) != 0;
        continue;
      }
      for (char* at = buffer; at < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + e->len;
        if (e->len == 0) continue;
        const std::string path = watched[e->wd] + "/" + e->name;
        int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          seen += std::string("writable ") + e->name + "\n";
          close(fd);
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          char line[512];
          snprintf(line, sizeof line, "%s %o %lld\n", e->name, static_cast<unsigned>(st.st_mode & 07777),
                   static_cast<long long>(st.st_size));
          seen += line;
        }
      }
    }
    return write(out, seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 5;
  }

  pid_t m_child = -1;
  bool m_ready = false;
  int m_failure = 0;  // the watcher's exit status when it never got ready
  int m_stop = -1;
  int m_out = -1;
};

// Under an empty umask, the unit, the init script and their staging copies get their final bits
// from their first byte: no one but root could ever open them for writing.
TEST_F(Install, ServiceFilesNeverWritableByOthersWhateverTheUmask) {
  struct Case {
    bool systemd;
    std::map<std::string, std::string> finalBits;  // file name, octal bits after the run
  };
  const Case cases[] = {
      {true, {{"qvserviceusb.service", "644"}}},
      {false, {{"VaVidevedUsbHandlerScript.sh", "755"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemd ? "systemd" : "SysV");
    UseSystemd(c.systemd);
    FolderWatch watch(sb, {"/etc/systemd/system", kUsbDir.substr(0, kUsbDir.size() - 1)});
    if (watch.CannotEnter()) {
      GTEST_SKIP() << "the watcher cannot enter the sandbox's mount namespace from this multithreaded "
                      "process (user-mode emulation, TSan); the native and ASan builds run this test";
    }
    ASSERT_TRUE(watch.Ready());
    RunOptions options;
    options.cwd = unpack;
    auto r = sb.Run({"/bin/sh", "-c", "umask 000 && exec ./usbsetup"}, options);
    const std::vector<std::string> events = watch.Finish();
    ASSERT_EQ(r.status, 0) << r.err << log();
    ASSERT_FALSE(events.empty());
    int serviceEvents = 0;
    for (const auto& line : events) {
      SCOPED_TRACE(line);
      if (line.starts_with("writable ")) {
        ADD_FAILURE() << "another user could open it for writing";
        continue;
      }
      std::istringstream fields(line);
      std::string name, bits;
      long long size = 0;
      fields >> name >> bits >> size;
      EXPECT_EQ(std::stoi(bits, nullptr, 8) & 022, 0);
      for (const auto& [file, want] : c.finalBits) {
        if (!name.starts_with(file)) continue;
        ++serviceEvents;
        if (size > 0) {
          EXPECT_EQ(bits, want);
        }
      }
    }
    EXPECT_GT(serviceEvents, 0);
    for (const auto& [file, want] : c.finalBits) {
      for (const std::string& path : {kUsbDir + file, c.systemd ? kUnit : kInit}) {
        EXPECT_EQ(sb.Run({"stat", "-L", "-c", "%a", path}).out, want + "\n") << path;
      }
    }
    sb.Remove(kLog);
    r = Run("unblock");
    EXPECT_EQ(r.status, 0) << r.err << log();
    recorded("systemctl");
    recorded("report");
  }
}

// Without an agent directory unblock logs to "/logs/", which this machine lacks: a sandbox with
// a private root of its own supplies it, so nothing is created on the host.
class InstallWithoutAgent : public Install {
 protected:
  InstallWithoutAgent() {
    sb.PrivateRoot();
    sb.Fake("/logs");
  }
};

// The removals are aimed at the USB data directory only: with none known, the daemon and the
// policy in the working directory (which a later installation needs) stay, and the run goes on
// to deregister and report.
TEST_F(InstallWithoutAgent, UnblockRemovesNothingWithoutUsbDataDirectory) {
  UseSystemd(true);
  sb.Remove(kAgentDir);
  sb.Remove("/etc/halvornagent");
  sb.WriteFile(kUnit, "[Unit]\n");

  auto r = Run("unblock");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text;
  for (auto& l : LogLines(sb.ReadFile("/logs/qvwrapperusb0.log"))) text += l + "\n";
  EXPECT_THAT(text, HasSubstr("[Removing the usb file in agent Usb data folder]\n"));
  EXPECT_THAT(text, HasSubstr("[Agent Usb data folder not known, nothing removed]\n"));
  EXPECT_THAT(text, HasSubstr("[Ended logging]\n"));
  EXPECT_EQ(sb.ReadFile(unpack + "/qvusbagent"), daemon);
  EXPECT_EQ(sb.ReadFile(unpack + "/usb.json"), policy);
  EXPECT_FALSE(sb.Exists(kUnit));
  EXPECT_THAT(recorded("systemctl"), ElementsAre("--version", "disable qvserviceusb.service", "daemon-reload",
                                                 "reset-failed qvserviceusb.service"));
  EXPECT_THAT(recorded("report"), ElementsAre(unpack + " unblock"));
}

}  // namespace
}  // namespace qvtest
