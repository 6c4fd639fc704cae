// The installer's run: finds the agent directory, reports "block", stops the running daemons and
// copies the daemon and its policy into the agent's USB data directory, then registers and starts
// the service. A hangup does not stop it; an interrupt stops it at the next step, with the state
// it left on the log and standard error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "usb/service/registration.h"
#include "usb/service/report.h"

namespace usbsetup {

// Whether the started service still runs a few seconds after its start (a daemon that fails at
// once, on a broken policy file, is down by then); logs what the service manager says.
bool IsServiceRunning();

// The service operations the installer ends with; a test puts its own in their place.
struct ServiceOperations {
  std::function<usbservice::Error()> Register = [] { return usbservice::UsbServiceRegister(); };
  std::function<usbservice::Error()> Start = [] { return usbservice::StartQvUsbService(); };
  std::function<bool()> Running = [] { return IsServiceRunning(); };
};

// Registers the service, starts it and checks that it runs, logging each outcome. The exit
// status: 0, or 1 when an operation did not succeed or the service is not running. A stop asked
// for during the registration or the start ends the program there (usbservice::EndAfterStop).
[[nodiscard]] int RegisterAndStartService(const ServiceOperations& operations = {});

// Runs "./qvusbreport block" from the working directory and waits for it, at most reportBound;
// its status is not used. Whether it ran to its own end (usbservice::RunReportProgram).
bool RunUsbReport(std::chrono::milliseconds reportBound = usbservice::kReportBound);

// The whole run; args as the program received them. Returns the exit status.
int Main(const std::vector<std::string>& args, std::chrono::milliseconds reportBound = usbservice::kReportBound);

}  // namespace usbsetup
