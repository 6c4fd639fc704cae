// The uninstaller's run: kills the daemons, deregisters the USB service, removes the installed
// daemon and policy file from the agent's USB data directory, and reports "unblock". A hangup
// does not stop it; an interrupt stops it at the next step, with the state it left on the log
// and standard error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "usb/service/deregistration.h"
#include "usb/service/report.h"

namespace unblock {

// What the run does once the daemons are ended; a test puts its own operations in place.
struct RemovalSteps {
  std::function<usbservice::Error()> DeRegister = [] { return usbservice::QvUsbServiceDeRegister(); };
  // How long "./qvusbreport unblock" may run before it is ended and the run goes on.
  std::chrono::milliseconds ReportBound = usbservice::kReportBound;
};

// Exit status when the deregistration was stopped by an unexpected fault ("Unknown error caused
// panic" -4, which errors::ExitStatus turns into 1).
inline constexpr int kDeRegisterFaultStatus = 1;

// Deregisters the service, removes the daemon and the policy file from the USB data directory
// and reports "unblock". The exit status: 0; the deregistration failure's code (105, 106, 107);
// kDeRegisterFaultStatus when a fault stopped the deregistration. Nothing is removed or reported
// after a failure. A stop asked for meanwhile ends the program at the next step
// (usbservice::EndAfterStop).
[[nodiscard]] int RemoveService(const RemovalSteps& steps = {});

// Runs "./qvusbreport unblock" from the working directory and waits for it, at most bound;
// its status is not used. Whether it ran to its own end (usbservice::RunReportProgram).
bool RunUsbReport(std::chrono::milliseconds bound = usbservice::kReportBound);

// The whole run; args as the program received them. Returns the exit status: 0, or that of
// RemoveService.
int Main(const std::vector<std::string>& args, const RemovalSteps& steps = {});

}  // namespace unblock
