/*
 * Runs registration, start and removal against a fake root, with recording stubs in place of the
 * system's commands. The checks compare the recorded commands, the files and links on disk, and
 * the logged lines. The parameterised suite repeats install and removal for each machine layout,
 * and the last test looks at link recognition alone. PATH and the run-level directories are shared
 * by the whole process, so the fixture sets both before a test. The command record grows during a
 * test and is removed before a phase whose exact commands matter.
 */
#include "usb/service/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvutils/testing/test_support.h"
#include "usb/service/definitions.h"
#include "usb/service/deregistration.h"
#include "usb/service/runlevels.h"
#include "usb/service/sysvtool.h"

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
  // Creates the directories of the levels that get a link, 0, 1, 2, 3, 5 and 6, in the Debian
  // layout. Links cannot be made in a missing directory, so tests of the RedHat layout create
  // theirs.
  RegistrationTest() : m_oldPath(getenv("PATH") ? getenv("PATH") : "") {
    for (const char* dir : {"etc/systemd/system", "etc/init.d", "etc/rc0.d", "etc/rc1.d", "etc/rc2.d", "etc/rc3.d",
                            "etc/rc5.d", "etc/rc6.d", "agent/data/usb"}) {
      fs::create_directories(m_root / dir);
    }
    // System paths get the root put in front, while the agent's paths are built below it from the
    // start. Both end up inside the temporary directory.
    m_places = Places{m_root.Path(), UsbPathsFor(m_root / "agent")};
    // The first argument picks the answer file: "systemctl enable x" looks for systemctl.enable.rc
    // and "systemctl --version" for systemctl.--version.rc. The command is recorded before the
    // exit status is worked out, so failing calls show up too.
    WriteFile(m_bin / "systemctl",
              "#!/bin/sh\necho \"systemctl $*\" >> " + commandLog() + "\nrc=" + m_bin / "systemctl.$1.rc" +
                  "\ncode=0\n[ -f \"$rc\" ] && read code < \"$rc\"\nexit $code\n",
              0755);
    // The original PATH is set for the exec alone. With the stub directory still in front, the
    // stub would find itself instead of the real tool and start itself again and again.
    for (const char* real : {"ln", "rm", "chmod"}) {
      WriteFile(m_bin / real,
                std::string("#!/bin/sh\necho \"") + real + " $*\" >> " + commandLog() + "\nPATH='" + m_oldPath +
                    "' exec " + real + " \"$@\"\n",
                0755);
    }
    // From here on, a command looked up by name is found only if it has a stub.
    setenv("PATH", m_bin.Path().c_str(), 1);
    // Drops the layout an earlier test left in the process.
    SetRunLevelDirectories({});
  }
  ~RegistrationTest() override { setenv("PATH", m_oldPath.c_str(), 1); }

  std::string commandLog() const { return m_bin / "commands"; }
  // One entry for each recorded command, oldest first, and an empty list when nothing was
  // recorded. The commands are joined by blanks, so a line does not show where an argument with a
  // blank ends.
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    std::istringstream in(FileText(commandLog()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The file holds "1" without a newline. The shell's read then returns non-zero but has set code
  // all the same, and the stub goes on to exit with it.
  void SystemctlFails(const std::string& subcommand) { WriteFile(m_bin / ("systemctl." + subcommand + ".rc"), "1"); }
  // Turns a path of a live system into the one below the fake root.
  std::string R(const std::string& path) const { return m_places.System(path); }
  // Where a run-level link points, empty when it is not a link.
  std::string LinkTarget(const std::string& path) const {
    // The error_code form does not throw; for a missing path or a regular file it yields an empty
    // path.
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
  }
  // A recording stand-in for a system tool at path below the root: appends its name and
  // arguments to the command log, runs body, exits with code.
  void StandIn(const std::string& path, int code = 0, const std::string& body = "", mode_t mode = 0755) {
    // The record shows the last path component alone, so /usr/sbin/update-rc.d appears as
    // "update-rc.d". An exit inside body ends the script before the final exit, and a mode without
    // execute bits makes a file that must not be taken for a tool.
    WriteFile(R(path),
              "#!/bin/sh\necho \"" + fs::path(path).filename().string() + " $*\" >> " + commandLog() + "\n" + body +
                  "\nexit " + std::to_string(code) + "\n",
              mode);
  }
  // In the order in which registration makes them: startup levels 2, 3 and 5, then shutdown levels
  // 0, 1 and 6. Tests build the expected command sequence from this list, so the order matters.
  std::vector<std::string> DebianLinks() const {
    std::vector<std::string> links;
    for (const auto& l : StartupLinks(kDebianRunLevels)) links.push_back(R(l.Path));
    for (const auto& l : ShutdownLinks(kDebianRunLevels)) links.push_back(R(l.Path));
    return links;
  }

  // Captures for the whole test and is not emptied in between, so lines of an earlier phase still
  // count in later checks.
  LogCapture m_log;
  TempDir m_root;
  TempDir m_bin;
  std::string m_oldPath;
  Places m_places;
};

// The plain systemd route on a new machine.
TEST_F(RegistrationTest, SystemdUnitInstalledAndEnabled) {
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  EXPECT_EQ(FileText(R(kSystemdUnitFile)), ServiceUnitText(m_places.Usb.DaemonCommand));
  EXPECT_EQ(FileText(m_places.Usb.UnitStaging), FileText(R(kSystemdUnitFile)));
  // ElementsAre fixes the whole sequence, so a stop, disable or rm on a first installation would
  // fail the test.
  EXPECT_THAT(Commands(), ElementsAre("systemctl --version", "systemctl enable " + R(kSystemdUnitFile)));
  EXPECT_THAT(m_log.Lines(), Contains("SystemD Service Registration completed using systemctl"));
  EXPECT_FALSE(fs::exists(R(kInitScript)));
}

// Calls the copy step directly, hence no "systemctl --version" in the record.
TEST_F(RegistrationTest, ExistingUnitIsStoppedDisabledAndReplaced) {
  WriteFile(R(kSystemdUnitFile), "old unit");
  // The surrounding newlines are there to show that the text is trimmed on its way to the unit
  // directory.
  WriteFile(m_places.Usb.UnitStaging, "\nnew unit\n");
  ASSERT_EQ(copyServiceToSystemD(m_places), errors::NoError);
  EXPECT_EQ(FileText(R(kSystemdUnitFile)), "new unit");
  EXPECT_THAT(Commands(), ElementsAre("systemctl stop qvserviceusb.service", "systemctl disable qvserviceusb.service",
                                      "rm -f " + R(kSystemdUnitFile)));
  EXPECT_THAT(m_log.Lines(), Contains("Service Already Exists as : " + R(kSystemdUnitDirectory)));
  // Both messages appear in one run: the existing unit is reported, removed, and then reported as
  // absent.
  EXPECT_THAT(m_log.Lines(), Contains("USB Service Doesn't Exist at : " + R(kSystemdUnitDirectory)));
}

TEST_F(RegistrationTest, CopyToSystemdFailures) {
  // No staging unit.
  EXPECT_EQ(copyServiceToSystemD(m_places), errors::CopyServiceToInitD);
  // The unit directory is missing.
  WriteFile(m_places.Usb.UnitStaging, "unit");
  // The staging unit is readable now, so this time it is the write that fails, with the same error
  // as before.
  fs::remove_all(R("/etc/systemd"));
  EXPECT_EQ(copyServiceToSystemD(m_places), errors::CopyServiceToInitD);
}

// The unit can be copied but not enabled, so the SysV links are made although systemd is present.
TEST_F(RegistrationTest, FailedEnableFallsBackToInitButStartsThroughSystemd) {
  SystemctlFails("enable");
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  EXPECT_THAT(m_log.Lines(), Contains("Unable to register service using SystemD"));
  EXPECT_EQ(LinkTarget(R(kInitScript)), m_places.Usb.ScriptStaging);
  for (const std::string& link : DebianLinks()) EXPECT_EQ(LinkTarget(link), R(kInitScript)) << link;

  // Forgets the installation's commands, so that the check below sees those of the start alone.
  fs::remove(commandLog());
  EXPECT_EQ(StartQvUsbService(m_places), errors::NoError);
  // Only enable was made to fail, so systemd still counts as present and the start goes through
  // it.
  EXPECT_THAT(Commands(), ElementsAre("systemctl --version", "systemctl start qvserviceusb.service"));
}

// Without systemd the service is linked into SysV init, and a second run has to work with what the
// first left behind.
TEST_F(RegistrationTest, SysVInstallThenReinstall) {
  SystemctlFails("--version");
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  EXPECT_EQ(FileText(m_places.Usb.ScriptStaging), InitScriptText(m_places.Usb.DaemonCommand));
  // The unit is not staged on this route, only the init script.
  EXPECT_FALSE(fs::exists(m_places.Usb.UnitStaging));
  EXPECT_EQ(LinkTarget(R(kInitScript)), m_places.Usb.ScriptStaging);
  std::vector<std::string> want = {"systemctl --version", "chmod +x " + m_places.Usb.ScriptStaging,
                                   "ln -s " + m_places.Usb.ScriptStaging + " " + R(kInitScript)};
  // Checks the link on disk and adds its command to the expected sequence in the same pass.
  for (const std::string& link : DebianLinks()) {
    EXPECT_EQ(LinkTarget(link), R(kInitScript)) << link;
    want.push_back("ln -s " + R(kInitScript) + " " + link);
  }
  EXPECT_EQ(Commands(), want);
  EXPECT_THAT(m_log.Lines(), Contains("Exiting VaVidevedRegister"));
  EXPECT_THAT(m_log.Lines(), Contains("No SysV registration tool found, the run-level links alone start the service"));

  // Again: the entry and the links stay, the script is rewritten and still executable.
  std::ofstream(m_places.Usb.ScriptStaging, std::ios::trunc) << "stale";
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  // Reads through the init entry, which still links to the staging script, so the fresh text
  // proves both that the script was rewritten and that the link was kept. access follows the link
  // as well.
  EXPECT_EQ(FileText(R(kInitScript)), InitScriptText(m_places.Usb.DaemonCommand));
  EXPECT_EQ(access(R(kInitScript).c_str(), X_OK), 0);
  EXPECT_THAT(m_log.Lines(), Contains("Service Already Exists as : " + R(kInitDirectory)));
}

// The release file decides the layout, although the Debian directories exist too.
TEST_F(RegistrationTest, RedhatLayout) {
  SystemctlFails("--version");
  WriteFile(R(kRedhatReleaseFile), "CentOS release 6.10 (Final)\n");
  for (const char* level : {"0", "1", "2", "3", "5", "6"}) fs::create_directories(R("/etc/rc.d/rc") + level + ".d");
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  for (const auto& link : StartupLinks(kRedhatRunLevels)) EXPECT_EQ(LinkTarget(R(link.Path)), R(kInitScript));
  for (const auto& link : ShutdownLinks(kRedhatRunLevels)) EXPECT_EQ(LinkTarget(R(link.Path)), R(kInitScript));
  // The Debian directory was there to be used and must have stayed empty.
  EXPECT_THAT(fs::is_empty(R("/etc/rc2.d")), true);
}

// Links are made at levels 2, 3, 5, 0, 1 and 6 in turn, and the first failure stops the walk.
// Without rc1.d the links of 2, 3, 5 and 0 exist and the one of 6 was not tried. Links made before
// the failure are not taken back.
TEST_F(RegistrationTest, MissingRunLevelDirectory) {
  SystemctlFails("--version");
  StandIn("/usr/sbin/update-rc.d");  // a failed installation is not entered with it
  struct Case {
    const char* missing;
    Error want;
    const char* log;
    // Together with the directory's name this gives the full path of the link that must be named
    // in the log. The levels of shutdown use the other link name, level 1 included.
    std::string link;
    std::vector<int> linked;  // levels whose link was made before the stop
  } cases[] = {
      {"rc3.d", errors::RegisterServiceStartup, "Unable to Create Startup Link :", kStartupLinkName, {2}},
      {"rc0.d", errors::RegisterServiceShutdown, "Unable to Create Shutdown Link :", kShutdownLinkName, {2, 3, 5}},
      {"rc1.d", errors::RegisterServiceStartup, "Unable to Create Startup Link :", kShutdownLinkName, {2, 3, 5, 0}},
      {"rc6.d", errors::RegisterServiceShutdown, "Unable to Create Reboot Link :", kShutdownLinkName, {2, 3, 5, 0, 1}},
  };
  for (const Case& c : cases) {
    // The capture goes on over all rows, so the lines logged so far are counted here and cut off
    // below.
    size_t logged = m_log.Lines().size();
    // Undoes the row before. fs::remove takes away a link itself, not its target, so the staging
    // script stays and is written anew by the registration.
    fs::remove(R(kInitScript));
    for (const std::string& link : DebianLinks()) fs::remove(link);
    fs::remove_all(R("/etc/") + c.missing);
    EXPECT_EQ(UsbServiceRegister(m_places), c.want) << c.missing;
    // Taken from the disk and in walk order, so it shows both how far the walk came and that
    // nothing was made beyond it.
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
    // registerWithInit logs the message on the early returns. The level 1 failure carries the
    // startup error after the shutdown step, passes the test there and reaches the last line
    // instead, so the two counts are opposites.
    EXPECT_EQ(std::ranges::count(lines, c.want.Message), level1 ? 0 : 1) << c.missing;
    EXPECT_EQ(std::ranges::count(lines, "Exiting VaVidevedRegister"), level1 ? 1 : 0) << c.missing;
    // The command record is not removed between rows, so this covers the earlier rows as well.
    EXPECT_THAT(Commands(), Not(Contains(::testing::StartsWith("update-rc.d")))) << c.missing;
    // Put back so that the next row lacks its own directory alone.
    fs::create_directories(R("/etc/") + c.missing);
  }
}

// The missing script is noticed before chmod and ln, so no command is recorded and no dangling
// entry is left.
TEST_F(RegistrationTest, InitEntryNeedsTheStagingScript) {
  EXPECT_EQ(copyServiceToInit(m_places), errors::CopyServiceToInitD);
  EXPECT_THAT(m_log.Lines(), Contains("Service Handler Doesn't Exist At : " + m_places.Usb.ScriptStaging));
  EXPECT_THAT(Commands(), IsEmpty());
}

// The staging step fails, which ends the registration: after the systemd query there is neither an
// enable nor a fall-back to SysV init.
TEST_F(RegistrationTest, UnusableAgentDirectoryStopsRegistration) {
  m_places.Usb = UsbPathsFor(m_root / "my agent");
  EXPECT_EQ(UsbServiceRegister(m_places), errors::UpdateServicePath);
  EXPECT_THAT(m_log.Lines(), Contains("Failed to update qvservice file path in Service file"));
  EXPECT_THAT(Commands(), ElementsAre("systemctl --version"));
}

// Covers both ways of starting, each with a failure and a success.
TEST_F(RegistrationTest, Start) {
  // systemd: started and waited for.
  EXPECT_EQ(StartQvUsbService(m_places), errors::NoError);
  SystemctlFails("start");
  EXPECT_EQ(StartQvUsbService(m_places), errors::StartAgentService);
  // The braces hold the error's message and code: exit status 1 as the message, then -2. Two
  // blanks precede them, one from the end of the message text and one put between the arguments.
  EXPECT_THAT(m_log.Lines(), Contains("Agent Service failed to start using SystemD  {1 -2}"));

  // SysV: the init entry is started with "start" in the background.
  SystemctlFails("--version");
  fs::remove(commandLog());
  // No init script exists yet, so the launch itself fails; that failure can be seen even for a
  // background command.
  EXPECT_EQ(StartQvUsbService(m_places), errors::StartAgentService);
  EXPECT_THAT(m_log.Lines(), Contains(::testing::StartsWith("Agent Service failed to start using SystemVInit  {")));
  // The script writes its arguments here, which shows that it ran and what it was given.
  std::string marker = m_root / "started";
  WriteFile(R(kInitScript), "#!/bin/sh\necho \"$*\" > " + marker + "\n", 0755);
  EXPECT_EQ(StartQvUsbService(m_places), errors::NoError);
  // The script runs on its own after the call has returned, so its marker is polled for, 500 times
  // 10 ms or about 5 seconds at most.
  for (int i = 0; i < 500 && FileText(marker).empty(); ++i) usleep(10000);
  EXPECT_EQ(FileText(marker), "start\n");
  EXPECT_THAT(Commands(), Not(Contains("systemctl start qvserviceusb.service")));
}

// The system's own SysV tool, on the machine of each layout: run once the links exist when
// installing, and before the init entry goes when uninstalling.
struct ToolCase {
  // Becomes part of the test's name, where GoogleTest accepts no blanks or punctuation.
  std::string name;
  std::string releaseFile;                              // empty: a Debian machine
  // The mode is part of the case, so a file can be present without being executable.
  std::vector<std::pair<std::string, mode_t>> present;  // stand-ins on the machine
  RunLevelDirectories layout;
  // The tool is the name as recorded, the path its place below the root as logged.
  std::string tool, path;  // which one must run, and from where
  std::string registerArgs, deregisterArgs;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it the parameter
// would be shown as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
class SysVToolTest : public RegistrationTest, public ::testing::WithParamInterface<ToolCase> {};

// Installs, uninstalls and uninstalls again on one machine, comparing the complete command
// sequence of the first two phases.
TEST_P(SysVToolTest, RunAfterTheLinksAndBeforeTheEntryGoes) {
  const ToolCase& c = GetParam();
  SystemctlFails("--version");
  // The text names no distribution, so it is the presence of the file that settles the layout.
  if (!c.releaseFile.empty()) WriteFile(R(c.releaseFile), "release\n");
  for (const auto& [path, mode] : c.present) StandIn(path, 0, "", mode);
  std::vector<std::string> links;
  for (const auto& l : StartupLinks(c.layout)) links.push_back(R(l.Path));
  for (const auto& l : ShutdownLinks(c.layout)) links.push_back(R(l.Path));
  // Creates what the fixture does not have, namely the RedHat directories; for Debian they exist
  // already and the call changes nothing.
  for (const auto& l : links) fs::create_directories(fs::path(l).parent_path());
  const std::string& staging = m_places.Usb.ScriptStaging;

  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  std::vector<std::string> want = {"systemctl --version", "chmod +x " + staging,
                                   "ln -s " + staging + " " + R(kInitScript)};
  for (const auto& l : links) want.push_back("ln -s " + R(kInitScript) + " " + l);
  // Comes last, after the links it is meant to record.
  want.push_back(c.tool + " " + c.registerArgs);
  EXPECT_EQ(Commands(), want);
  for (const auto& l : links) EXPECT_EQ(LinkTarget(l), R(kInitScript)) << l;
  EXPECT_THAT(m_log.Lines(), Contains("Running Command : " + R(c.path) + " [" + c.registerArgs + "]"));
  EXPECT_THAT(m_log.Lines(), Contains("SysV Service Registration completed using " + c.tool));

  fs::remove(commandLog());
  ASSERT_EQ(QvUsbServiceDeRegister(m_places), errors::NoError);
  // The tool runs first while the init entry still exists, then the entry goes, then the links.
  want = {"systemctl --version", c.tool + " " + c.deregisterArgs, "rm -f " + R(kInitScript)};
  for (const auto& l : links) want.push_back("rm -f " + l);
  EXPECT_EQ(Commands(), want);
  EXPECT_THAT(m_log.Lines(), Contains("SysV Service De-Registration completed using " + c.tool));
  for (const auto& l : links) EXPECT_FALSE(fs::is_symlink(l)) << l;

  // Nothing installed: a second run leaves the system's records alone.
  fs::remove(commandLog());
  ASSERT_EQ(QvUsbServiceDeRegister(m_places), errors::NoError);
  // With the entry and the links gone the tool must not be called at all, whatever its arguments.
  EXPECT_THAT(Commands(), Not(Contains(::testing::StartsWith(c.tool))));
}

// The rows also fix which tool wins where several are present: insserv is chosen over chkconfig on
// the SuSE machine, and chkconfig serves where it is the only one. The expected arguments differ
// as well, for example "qvserviceusb defaults" for update-rc.d and the bare service name for
// insserv.
INSTANTIATE_TEST_SUITE_P(Layouts, SysVToolTest,
                         ::testing::Values(
                             // update-rc.d is preferred where insserv is present too: it calls insserv itself.
                             ToolCase{"Debian",
                                      "",
                                      {{"/usr/sbin/update-rc.d", 0755}, {"/sbin/insserv", 0755}},
                                      kDebianRunLevels,
                                      "update-rc.d",
                                      "/usr/sbin/update-rc.d",
                                      "qvserviceusb defaults",
                                      "-f qvserviceusb remove"},
                             // A file that is not executable is no tool; an older insserv lives in /usr/lib/insserv.
                             ToolCase{"DebianOldInsserv",
                                      "",
                                      {{"/usr/sbin/update-rc.d", 0644}, {"/usr/lib/insserv/insserv", 0755}},
                                      kDebianRunLevels,
                                      "insserv",
                                      "/usr/lib/insserv/insserv",
                                      "qvserviceusb",
                                      "-r qvserviceusb"},
                             ToolCase{"Suse",
                                      kSuseReleaseFile,
                                      {{"/sbin/chkconfig", 0755}, {"/sbin/insserv", 0755}},
                                      kRedhatRunLevels,
                                      "insserv",
                                      "/sbin/insserv",
                                      "qvserviceusb",
                                      "-r qvserviceusb"},
                             ToolCase{"Redhat",
                                      kRedhatReleaseFile,
                                      {{"/sbin/chkconfig", 0755}},
                                      kRedhatRunLevels,
                                      "chkconfig",
                                      "/sbin/chkconfig",
                                      "--add qvserviceusb",
                                      "--del qvserviceusb"}),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.name; });

// A failing tool is logged; the links alone stay, and neither installing nor uninstalling fails.
TEST_F(RegistrationTest, FailingToolIsLoggedOnly) {
  SystemctlFails("--version");
  const std::string tool = R("/usr/sbin/update-rc.d");
  // Exits with 1 after recording its call.
  StandIn("/usr/sbin/update-rc.d", 1);
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  for (const std::string& link : DebianLinks()) EXPECT_EQ(LinkTarget(link), R(kInitScript)) << link;
  std::vector<std::string> lines = m_log.Lines();
  EXPECT_THAT(lines, Contains("Error Running Command. Returning Error : exit status 1"));
  EXPECT_THAT(lines, Contains("Unable to register service using " + tool + " {1 -2}"));
  EXPECT_THAT(lines, Not(Contains("SysV Service Registration completed using update-rc.d")));
  // The failed tool does not cut the registration short: its last line is still reached.
  EXPECT_EQ(lines.back(), "Exiting VaVidevedRegister");

  // The same tool fails again on removal, and the entry and links must go all the same.
  ASSERT_EQ(QvUsbServiceDeRegister(m_places), errors::NoError);
  EXPECT_THAT(m_log.Lines(), Contains("Unable to De-Register service using " + tool + " {1 -2}"));
  EXPECT_FALSE(fs::is_symlink(R(kInitScript)));
  for (const std::string& link : DebianLinks()) EXPECT_FALSE(fs::is_symlink(link)) << link;
}

// Without a tool, uninstalling removes the entry and the links alone.
TEST_F(RegistrationTest, NoToolUninstallsTheLinksAlone) {
  SystemctlFails("--version");
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  ASSERT_EQ(QvUsbServiceDeRegister(m_places), errors::NoError);
  // This message belongs to the removal; installing without a tool logs a different one.
  EXPECT_THAT(m_log.Lines(), Contains("No SysV registration tool found, removing the run-level links alone"));
  EXPECT_FALSE(fs::is_symlink(R(kInitScript)));
  for (const std::string& link : DebianLinks()) EXPECT_FALSE(fs::is_symlink(link)) << link;
}

// A tool that renumbers the links as insserv does (S27 to S01, relative targets) and an
// administrator's link at level 4: uninstalling removes every link to the entry whatever its
// name, after the S27/K27 names, and leaves the links of other services and other files.
TEST_F(RegistrationTest, UninstallRemovesRenumberedLinksOnly) {
  SystemctlFails("--version");
  // Renumbers for "qvserviceusb defaults", where the second argument is defaults. For "-f
  // qvserviceusb remove" the second argument is the service name, so the script leaves at once and
  // the links stay for the uninstaller to find. Its own rm and ln calls go through the recording
  // stubs too. A failed cd ends it with 9, before anything is changed elsewhere.
  StandIn("/usr/sbin/update-rc.d", 0,
          "[ \"$2\" = defaults ] || exit 0\ncd " + R("/etc") +
              " || exit 9\nfor l in rc2.d/S rc3.d/S rc5.d/S rc0.d/K rc1.d/K rc6.d/K; do\n"
              "  rm -f ${l}27qvserviceusb && ln -s ../init.d/qvserviceusb ${l}01qvserviceusb\ndone");
  ASSERT_EQ(UsbServiceRegister(m_places), errors::NoError);
  // Confirms that the original names are gone, so that removing by those names alone would miss
  // the renumbered links.
  for (const std::string& link : DebianLinks()) EXPECT_FALSE(fs::is_symlink(link)) << link;
  // Level 4 is not in the layout and has no directory yet.
  fs::create_directories(R("/etc/rc4.d"));
  fs::create_symlink(R(kInitScript), R("/etc/rc4.d/S20qvserviceusb"));
  // Near misses: another service, a longer name that begins with ours, the same name in a
  // different init.d, and ../qvserviceusb, which from /etc/rc6.d leads to /etc/qvserviceusb and
  // not into init.d.
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"/etc/rc2.d/S01other", "../init.d/other"},
      {"/etc/rc3.d/S02qvserviceusbx", "../init.d/qvserviceusbx"},
      {"/etc/rc5.d/K01qvserviceusb", "/opt/init.d/qvserviceusb"},
      {"/etc/rc6.d/S03qvserviceusb", "../qvserviceusb"},
  };
  for (const auto& [link, target] : foreign) fs::create_symlink(target, R(link));
  // Has a fitting name but is a regular file, so it must survive.
  WriteFile(R("/etc/rcS.d/S01qvserviceusb"), "not a link");
  // Listed by directory from rc0.d to rc6.d, which is also the order in which their removal is
  // expected.
  const std::vector<std::string> ours = {"/etc/rc0.d/K01qvserviceusb", "/etc/rc1.d/K01qvserviceusb",
                                         "/etc/rc2.d/S01qvserviceusb", "/etc/rc3.d/S01qvserviceusb",
                                         "/etc/rc4.d/S20qvserviceusb", "/etc/rc5.d/S01qvserviceusb",
                                         "/etc/rc6.d/K01qvserviceusb"};
  for (const std::string& link : ours) ASSERT_TRUE(fs::is_symlink(R(link))) << link;

  fs::remove(commandLog());
  ASSERT_EQ(QvUsbServiceDeRegister(m_places), errors::NoError);
  std::vector<std::string> want = {"systemctl --version", "update-rc.d -f qvserviceusb remove",
                                   "rm -f " + R(kInitScript)};
  // The fixed names are removed first without asking whether they exist; rm -f accepts missing
  // files. The links found by their target follow.
  for (const std::string& link : DebianLinks()) want.push_back("rm -f " + link);
  for (const std::string& link : ours) want.push_back("rm -f " + R(link));
  EXPECT_EQ(Commands(), want);
  for (const std::string& link : ours) {
    EXPECT_FALSE(fs::is_symlink(R(link))) << link;
    EXPECT_THAT(m_log.Lines(), Contains("Removed Run-Level Link : " + R(link)));
  }
  // Comparing the target shows that the link is still there and still points to the same place.
  for (const auto& [link, target] : foreign) EXPECT_EQ(LinkTarget(R(link)), target) << link;
  EXPECT_EQ(FileText(R("/etc/rcS.d/S01qvserviceusb")), "not a link");
}

// Which links point at the init entry, however the target is written: through a link in the
// directories (/etc/init.d is one on RedHat), relative, or below the init directory (SuSE). The
// entry itself need not exist.
TEST(RunLevelLinks, WhichPointAtTheInitEntry) {
  TempDir root;
  fs::create_directories(root / "etc/rc.d/init.d/rc3.d");
  fs::create_directories(root / "etc/rc.d/rc3.d");
  fs::create_directories(root / "etc/rc3.d");
  // Makes init.d a link with a relative target, so etc/init.d and etc/rc.d/init.d are one
  // directory under two names.
  fs::create_directory_symlink("rc.d/init.d", root / "etc/init.d");
  // Not created anywhere in this test, so recognition cannot depend on the target being there.
  const std::string entry = root / "etc/init.d/qvserviceusb";
  struct Case {
    std::string link, target;
    bool ours;
  } cases[] = {
      {"etc/rc3.d/S27qvserviceusb", entry, true},
      {"etc/rc3.d/S01qvserviceusb", "../init.d/qvserviceusb", true},
      {"etc/rc3.d/K01any", root / "etc/rc.d/init.d/qvserviceusb", true},
      {"etc/rc.d/rc3.d/S01qvserviceusb", "../init.d/qvserviceusb", true},
      {"etc/rc.d/init.d/rc3.d/S01qvserviceusb", "../qvserviceusb", true},
      {"etc/rc3.d/S01other", "../init.d/other", false},
      {"etc/rc3.d/S01qvserviceusbx", "../init.d/qvserviceusbx", false},
      {"etc/rc3.d/S02qvserviceusb", "../qvserviceusb", false},
      {"etc/rc3.d/S03qvserviceusb", "/opt/init.d/qvserviceusb", false},
      {"etc/rc.d/rc3.d/S02qvserviceusb", "init.d/qvserviceusb", false},
  };
  // Relative targets count from the directory that holds the link. From etc/rc.d/rc3.d,
  // ../init.d/qvserviceusb leads to etc/rc.d/init.d, the same directory as etc/init.d, and
  // matches. From etc/rc3.d, ../qvserviceusb ends in etc itself and does not, while the same text
  // inside etc/rc.d/init.d/rc3.d does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    fs::create_symlink(c.target, root / c.link);
    EXPECT_EQ(IsLinkToInitScript(root / c.link, entry), c.ours);
  }
  WriteFile(root / "etc/rc3.d/S04qvserviceusb", "");
  // A regular file is no link, whatever its name.
  EXPECT_FALSE(IsLinkToInitScript(root / "etc/rc3.d/S04qvserviceusb", entry));
}

}  // namespace
}  // namespace usbservice
