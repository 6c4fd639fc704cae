// The entry of the installer and the uninstaller: the standard descriptors made safe first, then
// --help and --version answered without installing, killing, removing or reporting anything, and
// only otherwise the program's own flow.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace usbservice {

// Runs flow with the arguments unless they ask for the usage text or the version; returns the
// exit status.
int ServiceProgramMain(int argc, char** argv, const char* program, const char* usage,
                       const std::function<int(const std::vector<std::string>&)>& flow);

}  // namespace usbservice
