// The installer's run: finds the agent directory, stops running daemons, reports "block", copies
// the daemon and its policy into the agent's USB data directory, then registers and starts the
// service.
#pragma once

#include <string>
#include <vector>

namespace usbsetup {


// Runs "./qvusbreport block" from the working directory and waits for it; results are not used.
void RunUsbReport();

// The whole run; args as the program received them. Returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace usbsetup
