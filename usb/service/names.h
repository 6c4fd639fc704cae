// The names and places of the USB service, shared by the installer and the uninstaller so the two
// can never disagree on one: the service and its files, the run-level layouts and links, and the
// process-wide USB paths and run-level directories the programs set once per run.
#pragma once

#include <string>
#include <vector>

namespace usbservice {

inline const std::string kDaemonName = "qvusbagent";
inline const std::string kPolicyFileName = "usb.json";
// Below the agent directory; ends in "/" so names append directly.
inline const std::string kUsbDataSubdirectory = "/data/usb/";

// systemd
inline const std::string kSystemdServiceName = "qvserviceusb.service";
inline const std::string kSystemdUnitDirectory = "/etc/systemd/system/";
inline const std::string kSystemdUnitFile = "/etc/systemd/system/qvserviceusb.service";
inline const std::string kUnitStagingName = "qvserviceusb.service";

// SysV init
inline const std::string kInitDirectory = "/etc/init.d/";
inline const std::string kInitScript = "/etc/init.d/qvserviceusb";
inline const std::string kSysVServiceName = "qvserviceusb";  // what the SysV tools call it
inline const std::string kScriptStagingName = "VaVidevedUsbHandlerScript.sh";
inline const std::string kStartupLinkName = "S27qvserviceusb";
inline const std::string kShutdownLinkName = "K27qvserviceusb";

// The bits of the unit files and of the init script, whatever the umask: root runs what they
// say, so no one else may write to them.
inline constexpr unsigned kUnitFileMode = 0644;
inline constexpr unsigned kScriptFileMode = 0755;

// Release files that tell the distribution apart.
inline const std::string kOsReleaseFile = "/etc/os-release";
inline const std::string kSuseReleaseFile = "/etc/SuSE-release";
inline const std::string kRedhatReleaseFile = "/etc/redhat-release";
inline const std::string kCentosReleaseFile = "/etc/centos-release";
inline const std::string kFedoraReleaseFile = "/etc/fedora-release";
inline const std::string kLsbReleaseFile = "/etc/lsb-release";

// What the installer puts below the agent directory. Everything is empty when the agent
// directory is not known, so nothing can be aimed at a file of the same name elsewhere.
struct UsbPaths {
  std::string DataDirectory;  // agent directory + "/data/usb/"
  std::string DaemonCommand;  // the daemon as the service definitions run it
  std::string PolicyFile;
  std::string UnitStaging;    // the generated unit before it is installed
  std::string ScriptStaging;  // the generated init script, which /etc/init.d links to

  bool Known() const { return !DataDirectory.empty(); }
};
UsbPaths UsbPathsFor(const std::string& agentDirectory);

// The run-level directories the service links into; each ends in "/". Level 4 is not used.
struct RunLevelDirectories {
  std::string Level0, Level1, Level2, Level3, Level5, Level6;
  friend bool operator==(const RunLevelDirectories&, const RunLevelDirectories&) = default;
};
inline const RunLevelDirectories kRedhatRunLevels{"/etc/rc.d/rc0.d/", "/etc/rc.d/rc1.d/", "/etc/rc.d/rc2.d/",
                                                  "/etc/rc.d/rc3.d/", "/etc/rc.d/rc5.d/", "/etc/rc.d/rc6.d/"};
inline const RunLevelDirectories kDebianRunLevels{"/etc/rc0.d/", "/etc/rc1.d/", "/etc/rc2.d/",
                                                  "/etc/rc3.d/", "/etc/rc5.d/", "/etc/rc6.d/"};

struct RunLevelLink {
  int Level;
  std::string Path;  // directory + link name; the link's target is kInitScript
};
// In the order they are made and removed: start-up at levels 2, 3, 5; shutdown at 0, 1, 6.
std::vector<RunLevelLink> StartupLinks(const RunLevelDirectories& dirs);
std::vector<RunLevelLink> ShutdownLinks(const RunLevelDirectories& dirs);
// Every run-level directory beside those of the layout (rc0.d to rc6.d and rcS.d), the levels the
// service does not use included: a system tool or an administrator may have linked it there.
// Empty while the layout is not set.
std::vector<std::string> EveryRunLevelDirectory(const RunLevelDirectories& dirs);

// Where the operations act. Root prefixes every fixed system path above: empty on a live
// system, a fake tree in tests. The USB paths are taken as they are.
struct Places {
  std::string Root;
  UsbPaths Usb;

  std::string System(const std::string& fixedPath) const { return Root + fixedPath; }
};

// Process-wide values of the two programs, used from one thread. The program sets the USB paths
// once at start; InitializeDirectories sets the run-level directories (empty until then).
void SetAgentDirectory(const std::string& agentDirectory);
const UsbPaths& CurrentUsbPaths();
void SetRunLevelDirectories(const RunLevelDirectories& dirs);
const RunLevelDirectories& CurrentRunLevelDirectories();

// The live system with the process-wide USB paths.
Places LivePlaces();

}  // namespace usbservice
