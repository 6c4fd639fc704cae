// The uninstaller's run: kills the daemons, deregisters the USB service, removes the installed
// daemon and policy file from the agent's USB data directory, and reports "unblock".
#pragma once

#include <string>
#include <vector>

namespace unblock {


// Runs "./qvusbreport unblock" from the working directory and waits for it; results are not used.
void RunUsbReport();

// The whole run; args as the program received them. Returns the exit status: 0, or the
// deregistration failure's code.
int Main(const std::vector<std::string>& args);

}  // namespace unblock
