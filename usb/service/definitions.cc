#include "usb/service/definitions.h"

#include <string_view>

#include "hostutil/fileio.h"
#include "qvutils/logger/logger.h"
#include "usb/service/record.h"

namespace usbservice {

namespace errors = qvutils::errors;
using qvutils::logger::CommonLogger;

const std::string kServiceUnitTemplate =
    "[Unit]\n"
    "Description=Service for Velkmoor TARSEL Agent\n"
    "After=network.target\n"
    // A daemon that keeps failing at once (a broken policy file) is given up after five starts
    // within a minute instead of being restarted for ever.
    "StartLimitIntervalSec=60\n"
    "StartLimitBurst=5\n"
    "\n"
    "[Service]\n"
    "KillMode=process\n"
    "ExecStart=qvusb -t &\n"
    "ExecStop=qvusb -p\n"
    // A crashed or killed daemon comes back; a stop through the stop command or the service
    // manager ends it with status 0, which is no failure, so it stays stopped.
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n"
    "WantedBy=default.target";

const std::string kInitScriptTemplate =
    "#!/bin/bash\n"
    "\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          qvusb\n"
    "# Required-Start:    $remote_fs $syslog\n"
    "# Required-Stop:     $remote_fs $syslog\n"
    "# Default-Start:     2 3 5\n"
    "# Default-Stop:      0 1 6\n"
    "# Short-Description: Handler Script for qvservice\n"
    "# Description:       This is used to handle the qvusb as a root level daemon.\n"
    "### END INIT INFO\n"
    "\n"
    "# Function to start the service at the background\n"
    "#\n"
    "start_service_at_background() {\n"
    "  qvusb -t &\n"
    "}\n"
    "\n"
    "# Function to stop the service\n"
    "#\n"
    "stop_service() {\n"
    "  qvusb -p\n"
    "}\n"
    "\n"
    "# Function to check the status of the qvusb\n"
    "#\n"
    "service_status() {\n"
    "  pid=$(pgrep -f \"qvusb -t\")\n"
    "\n"
    "  if [[ -z $pid ]]; then\n"
    "    echo \"Stopped\"\n"
    "    exit 3\n"
    "  else\n"
    "    echo \"Running : $pid\"\n"
    "  fi\n"
    "}\n"
    "\n"
    "case \"$1\" in\n"
    "\n"
    "start)\n"
    "  start_service_at_background\n"
    "  ;;\n"
    "stop)\n"
    "  stop_service\n"
    "  ;;\n"
    "status)\n"
    "  service_status\n"
    "  ;;\n"
    "restart | force-reload)\n"
    "  stop_service\n"
    "  start_service_at_background\n"
    "  ;;\n"
    "*)\n"
    "  echo \"Usage: /etc/init.d/qvserviceusb {start|stop|status|restart|force-reload}\" >&2\n"
    "  exit 3\n"
    "  ;;\n"
    "\n"
    "esac";

namespace {

// Plain text replacement: the daemon command is data, so it must not be read as a pattern or
// a replacement with group references.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Length of the well-formed UTF-8 character at text[at] outside ASCII, or 0: systemd drops a
// unit line that is not UTF-8.
size_t utf8Length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead > 0xF4 || length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

// Letters, digits and "/._-@:," mean themselves to bash, to systemd and to the extended regular
// expression pgrep makes of the status arm's pattern ('.' matches itself among the rest).
bool isPlainPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/._-@:,").find(c) != std::string_view::npos;
}

}  // namespace

bool IsUsableDaemonCommand(const std::string& daemonCommand) {
  if (daemonCommand.empty() || daemonCommand[0] != '/') return false;
  for (size_t at = 0; at < daemonCommand.size();) {
    if (static_cast<unsigned char>(daemonCommand[at]) >= 0x80) {
      const size_t length = utf8Length(daemonCommand, at);
      if (length == 0) return false;
      at += length;
    } else if (isPlainPathChar(daemonCommand[at])) {
      ++at;
    } else {
      return false;
    }
  }
  return true;
}

std::string ServiceUnitText(const std::string& daemonCommand) {
  return replaceAll(kServiceUnitTemplate, "qvusb", daemonCommand);
}

std::string InitScriptText(const std::string& daemonCommand) {
  std::string text = replaceAll(kInitScriptTemplate, "qvusb -t", daemonCommand + " -t");
  return replaceAll(std::move(text), "qvusb -p", daemonCommand + " -p");
}

errors::Error updateVavidevedPathInServiceFile(bool isUnit, const UsbPaths& usb) {
  return guarded([&](errors::Error& result) {
    const std::string& staging = isUnit ? usb.UnitStaging : usb.ScriptStaging;
    const char* writeFailure =
        isUnit ? "Unable to write to the Service Unit File At :" : "Unable to write to the Service Hamdler File At :";
    // The command lands unquoted in a root service; a path the shell or systemd would read
    // differently is refused instead of written.
    if (!IsUsableDaemonCommand(usb.DaemonCommand)) {
      CommonLogger().Println("Daemon path cannot be used in a service definition :", usb.DaemonCommand);
      result = errors::UpdateServicePath;
      return;
    }
    std::string text = isUnit ? ServiceUnitText(usb.DaemonCommand) : InitScriptText(usb.DaemonCommand);
    // root runs this file: whatever the umask, only its owner may change it, from its first byte.
    errors::Error written = hostutil::WriteToFileTrim(staging, text, isUnit ? kUnitFileMode : kScriptFileMode);
    if (!written.Ok()) {
      CommonLogger().Println(writeFailure, staging, RecordText(written));
      result = errors::UpdateServicePath;
      return;
    }
    result = errors::NoError;
  });
}

errors::Error updateVavidevedPathInServiceFile(bool isUnit) {
  return updateVavidevedPathInServiceFile(isUnit, CurrentUsbPaths());
}

}  // namespace usbservice
