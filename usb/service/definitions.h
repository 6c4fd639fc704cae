// The two service definitions, generated from built-in templates with the daemon's installed
// path: the systemd unit and the SysV init script, and writing them to their staging copies.
#pragma once

#include <string>

#include "qvutils/errors/errors.h"
#include "usb/service/names.h"

namespace usbservice {

// In both templates "qvusb" stands for the daemon command where it is run or searched for.
// Neither ends in a newline, as the written files do not.
extern const std::string kServiceUnitTemplate;
extern const std::string kInitScriptTemplate;

// The definitions for a daemon command. The command goes into the unit and the script as it is,
// so only an absolute path of plain characters is accepted (see IsUsableDaemonCommand).
std::string ServiceUnitText(const std::string& daemonCommand);
std::string InitScriptText(const std::string& daemonCommand);

// True when the command means the same unquoted in a shell script and in a unit's ExecStart,
// and matches itself as the init script's "pgrep -f" pattern (an extended regular expression):
// absolute, well-formed UTF-8, and no blanks, quotes, shell, systemd or pattern specials
// ('%', '$', '\\', '+', '(', ...).
[[nodiscard]] bool IsUsableDaemonCommand(const std::string& daemonCommand);

// Writes the unit (isUnit) or the init script for the process-wide USB paths to its staging
// copy, without a trailing newline. Error 110 when it cannot be written.
[[nodiscard]] qvutils::errors::Error updateVavidevedPathInServiceFile(bool isUnit);
[[nodiscard]] qvutils::errors::Error updateVavidevedPathInServiceFile(bool isUnit, const UsbPaths& usb);

}  // namespace usbservice
