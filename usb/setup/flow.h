// The installer's run: finds the agent directory, stops running daemons, reports "block", copies
// the daemon and its policy into the agent's USB data directory, then registers and starts the
// service.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "usb/service/registration.h"
#include "usb/service/report.h"

namespace usbsetup {

// The two service operations the installer ends with; a test puts its own in their place.
struct ServiceOperations {
  std::function<usbservice::Error()> Register = [] { return usbservice::UsbServiceRegister(); };
  std::function<usbservice::Error()> Start = [] { return usbservice::StartQvUsbService(); };
};

// Registers the service, then starts it, logging each outcome. The exit status: 0, or 1 when
// either operation did not succeed.
[[nodiscard]] int RegisterAndStartService(const ServiceOperations& operations = {});

// Runs "./qvusbreport block" from the working directory and waits for it, at most reportBound;
// results are not used.
void RunUsbReport(std::chrono::milliseconds reportBound = usbservice::kReportBound);

// The whole run; args as the program received them. Returns the exit status.
int Main(const std::vector<std::string>& args, std::chrono::milliseconds reportBound = usbservice::kReportBound);

}  // namespace usbsetup
