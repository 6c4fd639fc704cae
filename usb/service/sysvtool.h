// The system's own SysV registration tool (Debian's update-rc.d, SuSE's insserv, RedHat's
// chkconfig): which one this machine has, and entering or removing the service with it. Boots
// that order their scripts by dependencies run only what that tool recorded, not a bare link.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "usb/service/names.h"

namespace usbservice {

struct SysVTool {
  std::string Name;
  // Where it is looked for, in order; each ends in "/".
  std::vector<std::string> Directories;
  std::vector<std::string> RegisterArgs;
  std::vector<std::string> DeregisterArgs;
};

// In the order they are preferred: where Debian has insserv too, update-rc.d calls it itself,
// and an older SuSE's chkconfig is a wrapper of its insserv.
extern const std::vector<SysVTool> kSysVTools;

struct FoundSysVTool {
  const SysVTool* Tool;
  std::string Path;  // the executable to run, below places.Root
};

// The first tool of kSysVTools that is an executable file in one of its directories below
// places.Root; none when the machine has none. The directories are fixed rather than taken from
// PATH: root's PATH often lacks the sbin directories (cron, remote shells), and an older insserv
// lives in /usr/lib/insserv only.
std::optional<FoundSysVTool> FindSysVTool(const Places& places);

// Enters the service with the tool, once its init entry and links are in place. Without a tool
// the links alone stay; a failing tool is logged. Neither is an error of the registration.
void RegisterWithSysVTool(const Places& places);
// Removes it with the tool, while its init entry is still there for the tool to read. Failures
// are logged only.
void DeregisterWithSysVTool(const Places& places);

}  // namespace usbservice
