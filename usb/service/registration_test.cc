#include "usb/service/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvutils/test_support.h"
#include "usb/service/definitions.h"

namespace usbservice {
namespace {

namespace fs = std::filesystem;
namespace errors = qvutils::errors;
using qvutils::testing::FileText;
using qvutils::testing::LogCapture;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A fake system below a temp root, and stubs first on PATH that record every command: systemctl
// answers from files ("systemctl.<subcommand>.rc", 0 when absent), lsb_release is absent, and
// ln, rm and chmod do the real work after recording.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : m_oldPath(getenv("PATH") ? getenv("PATH") : "") {
    for (const char* dir : {"etc/systemd/system", "etc/init.d", "etc/rc0.d", "etc/rc1.d", "etc/rc2.d",
                            "etc/rc3.d", "etc/rc5.d", "etc/rc6.d", "agent/data/usb"}) {
      fs::create_directories(m_root / dir);
    }
    m_places = Places{m_root.Path(), UsbPathsFor(m_root / "agent")};
    WriteFile(m_bin / "systemctl",
              "#!/bin/sh\necho \"systemctl $*\" >> " + commandLog() + "\nrc=" + m_bin / "systemctl.$1.rc" +
                  "\ncode=0\n[ -f \"$rc\" ] && read code < \"$rc\"\nexit $code\n",
              0755);
    for (const char* real : {"ln", "rm", "chmod"}) {
      WriteFile(m_bin / real,
                std::string("#!/bin/sh\necho \"") + real + " $*\" >> " + commandLog() + "\nPATH='" + m_oldPath +
                    "' exec " + real + " \"$@\"\n",
                0755);
    }
    setenv("PATH", m_bin.Path().c_str(), 1);
    SetRunLevelDirectories({});
  }
  ~RegistrationTest() override { setenv("PATH", m_oldPath.c_str(), 1); }

  std::string commandLog() const { return m_bin / "commands"; }
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    std::istringstream in(FileText(commandLog()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void SystemctlFails(const std::string& subcommand) { WriteFile(m_bin / ("systemctl." + subcommand + ".rc"), "1"); }
  std::string R(const std::string& path) const { return m_places.System(path); }
  // Where a run-level link points, empty when it is not a link.
  std::string LinkTarget(const std::string& path) const {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
  }
  std::vector<std::string> DebianLinks() const {
    std::vector<std::string> links;
    for (const auto& l : StartupLinks(kDebianRunLevels)) links.push_back(R(l.Path));
    for (const auto& l : ShutdownLinks(kDebianRunLevels)) links.push_back(R(l.Path));
    return links;
  }

  LogCapture m_log;
  TempDir m_root;
  TempDir m_bin;
  std::string m_oldPath;
  Places m_places;
};

TEST_F(RegistrationTest, SystemdUnitInstalledAndEnabled) {
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  EXPECT_EQ(FileText(R(kSystemdUnitFile)), ServiceUnitText(m_places.Usb.DaemonCommand));
  EXPECT_EQ(FileText(m_places.Usb.UnitStaging), FileText(R(kSystemdUnitFile)));
  EXPECT_THAT(Commands(), ElementsAre("systemctl --version", "systemctl enable " + R(kSystemdUnitFile)));
  EXPECT_THAT(m_log.Lines(), Contains("SystemD Service Registration completed using systemctl"));
  EXPECT_FALSE(fs::exists(R(kInitScript)));
}

TEST_F(RegistrationTest, ExistingUnitIsStoppedDisabledAndReplaced) {
  WriteFile(R(kSystemdUnitFile), "old unit");
  WriteFile(m_places.Usb.UnitStaging, "\nnew unit\n");
  ASSERT_EQ(copyServiceToSystemD(m_places), errors::NoError);
  EXPECT_EQ(FileText(R(kSystemdUnitFile)), "new unit");
  EXPECT_THAT(Commands(), ElementsAre("systemctl stop qvserviceusb.service", "systemctl disable qvserviceusb.service",
                                      "rm -f " + R(kSystemdUnitFile)));
  EXPECT_THAT(m_log.Lines(), Contains("Service Already Exists as : " + R(kSystemdUnitDirectory)));
  EXPECT_THAT(m_log.Lines(), Contains("USB Service Doesn't Exist at : " + R(kSystemdUnitDirectory)));
}

TEST_F(RegistrationTest, CopyToSystemdFailures) {
  // No staging unit.
  EXPECT_EQ(copyServiceToSystemD(m_places), errors::CopyServiceToInitD);
  // The unit directory is missing.
  WriteFile(m_places.Usb.UnitStaging, "unit");
  fs::remove_all(R("/etc/systemd"));
  EXPECT_EQ(copyServiceToSystemD(m_places), errors::CopyServiceToInitD);
}

TEST_F(RegistrationTest, FailedEnableFallsBackToInitButStartsThroughSystemd) {
  SystemctlFails("enable");
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  EXPECT_THAT(m_log.Lines(), Contains("Unable to register service using SystemD"));
  EXPECT_EQ(LinkTarget(R(kInitScript)), m_places.Usb.ScriptStaging);
  for (const std::string& link : DebianLinks()) EXPECT_EQ(LinkTarget(link), R(kInitScript)) << link;

  fs::remove(commandLog());
  EXPECT_EQ(StartQvUsbService(m_places), errors::NoError);
  EXPECT_THAT(Commands(), ElementsAre("systemctl --version", "systemctl start qvserviceusb.service"));
}

TEST_F(RegistrationTest, SysVInstallThenReinstall) {
  SystemctlFails("--version");
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  EXPECT_EQ(FileText(m_places.Usb.ScriptStaging), InitScriptText(m_places.Usb.DaemonCommand));
  EXPECT_FALSE(fs::exists(m_places.Usb.UnitStaging));
  EXPECT_EQ(LinkTarget(R(kInitScript)), m_places.Usb.ScriptStaging);
  std::vector<std::string> want = {"systemctl --version", "chmod +x " + m_places.Usb.ScriptStaging,
                                   "ln -s " + m_places.Usb.ScriptStaging + " " + R(kInitScript)};
  for (const std::string& link : DebianLinks()) {
    EXPECT_EQ(LinkTarget(link), R(kInitScript)) << link;
    want.push_back("ln -s " + R(kInitScript) + " " + link);
  }
  EXPECT_EQ(Commands(), want);
  EXPECT_THAT(m_log.Lines(), Contains("Exiting VaVidevedRegister"));

  // Again: the entry and the links stay, the script is rewritten and still executable.
  std::ofstream(m_places.Usb.ScriptStaging, std::ios::trunc) << "stale";
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  EXPECT_EQ(FileText(R(kInitScript)), InitScriptText(m_places.Usb.DaemonCommand));
  EXPECT_EQ(access(R(kInitScript).c_str(), X_OK), 0);
  EXPECT_THAT(m_log.Lines(), Contains("Service Already Exists as : " + R(kInitDirectory)));
}

TEST_F(RegistrationTest, RedhatLayout) {
  SystemctlFails("--version");
  WriteFile(R(kRedhatReleaseFile), "CentOS release 6.10 (Final)\n");
  for (const char* level : {"0", "1", "2", "3", "5", "6"}) fs::create_directories(R("/etc/rc.d/rc") + level + ".d");
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  for (const auto& link : StartupLinks(kRedhatRunLevels)) EXPECT_EQ(LinkTarget(R(link.Path)), R(kInitScript));
  for (const auto& link : ShutdownLinks(kRedhatRunLevels)) EXPECT_EQ(LinkTarget(R(link.Path)), R(kInitScript));
  EXPECT_THAT(fs::is_empty(R("/etc/rc2.d")), true);
}

TEST_F(RegistrationTest, MissingRunLevelDirectory) {
  SystemctlFails("--version");
  struct Case {
    const char* missing;
    Error want;
    const char* log;
    std::string link;
    std::vector<int> linked;  // levels whose link was made before the stop
  } cases[] = {
      {"rc3.d", errors::RegisterServiceStartup, "Unable to Create Startup Link :", kStartupLinkName, {2}},
      {"rc0.d", errors::RegisterServiceShutdown, "Unable to Create Shutdown Link :", kShutdownLinkName, {2, 3, 5}},
      {"rc1.d", errors::RegisterServiceStartup, "Unable to Create Startup Link :", kShutdownLinkName, {2, 3, 5, 0}},
      {"rc6.d", errors::RegisterServiceShutdown, "Unable to Create Reboot Link :", kShutdownLinkName, {2, 3, 5, 0, 1}},
  };
  for (const Case& c : cases) {
    size_t logged = m_log.Lines().size();
    fs::remove(R(kInitScript));
    for (const std::string& link : DebianLinks()) fs::remove(link);
    fs::remove_all(R("/etc/") + c.missing);
    EXPECT_EQ(UsbServiceRegister(m_places), c.want) << c.missing;
    std::vector<std::string> made;
    for (const auto& link : StartupLinks(kDebianRunLevels)) {
      if (!LinkTarget(R(link.Path)).empty()) made.push_back(std::to_string(link.Level));
    }
    for (const auto& link : ShutdownLinks(kDebianRunLevels)) {
      if (!LinkTarget(R(link.Path)).empty()) made.push_back(std::to_string(link.Level));
    }
    std::vector<std::string> want;
    for (int level : c.linked) want.push_back(std::to_string(level));
    EXPECT_EQ(made, want) << c.missing;
    std::string failedLink = R("/etc/") + c.missing + "/" + c.link;
    std::vector<std::string> lines = m_log.Lines();
    lines.erase(lines.begin(), lines.begin() + logged);
    EXPECT_THAT(lines, Contains(c.log + (" " + failedLink))) << c.missing;
    // The level 1 failure is returned without its message being logged.
    bool level1 = std::string(c.missing) == "rc1.d";
    EXPECT_EQ(std::ranges::count(lines, c.want.Message), level1 ? 0 : 1) << c.missing;
    EXPECT_EQ(std::ranges::count(lines, "Exiting VaVidevedRegister"), level1 ? 1 : 0) << c.missing;
    fs::create_directories(R("/etc/") + c.missing);
  }
}

TEST_F(RegistrationTest, InitEntryNeedsTheStagingScript) {
  EXPECT_EQ(copyServiceToInit(m_places), errors::CopyServiceToInitD);
  EXPECT_THAT(m_log.Lines(), Contains("Service Handler Doesn't Exist At : " + m_places.Usb.ScriptStaging));
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(RegistrationTest, UnusableAgentDirectoryStopsRegistration) {
  m_places.Usb = UsbPathsFor(m_root / "my agent");
  EXPECT_EQ(UsbServiceRegister(m_places), errors::UpdateServicePath);
  EXPECT_THAT(m_log.Lines(), Contains("Failed to update qvservice file path in Service file"));
  EXPECT_THAT(Commands(), ElementsAre("systemctl --version"));
}

TEST_F(RegistrationTest, Start) {
  // systemd: started and waited for.
  EXPECT_EQ(StartQvUsbService(m_places), errors::NoError);
  SystemctlFails("start");
  EXPECT_EQ(StartQvUsbService(m_places), errors::StartAgentService);
  EXPECT_THAT(m_log.Lines(), Contains("Agent Service failed to start using SystemD  {1 -2}"));

  // SysV: the init entry is started with "start" in the background.
  SystemctlFails("--version");
  fs::remove(commandLog());
  EXPECT_EQ(StartQvUsbService(m_places), errors::StartAgentService);
  EXPECT_THAT(m_log.Lines(), Contains(::testing::StartsWith("Agent Service failed to start using SystemVInit  {")));
  std::string marker = m_root / "started";
  WriteFile(R(kInitScript), "#!/bin/sh\necho \"$*\" > " + marker + "\n", 0755);
  EXPECT_EQ(StartQvUsbService(m_places), errors::NoError);
  for (int i = 0; i < 500 && FileText(marker).empty(); ++i) usleep(10000);
  EXPECT_EQ(FileText(marker), "start\n");
  EXPECT_THAT(Commands(), Not(Contains("systemctl start qvserviceusb.service")));
}

}  // namespace
}  // namespace usbservice
