// Info mode: lists the devices present in the kernel's device tree that the rules accept, on
// the standard error stream, and the walker of "/sys/devices" behind it.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "qvutils/errors/errors.h"
#include "usb/agent/channel.h"
#include "usb/agent/policy.h"

namespace qvusbagent {

struct PresentDevice {
  std::string directory;
  std::map<std::string, std::string> properties;  // printed in ascending order of name
};
// A present device, or a failure of the walk to report.
using PresentItem = qvutils::errors::Result<PresentDevice>;

// Walks root (symbolic links are not followed) and sends every device whose "uevent" properties
// the matcher's environment test accepts (all of them without a matcher); failures are sent as
// errors. Closes sink when done; stops early once quit is set.
void WalkPresentDevices(const std::string& root, const CompiledMatcher* matcher, Channel<PresentItem>& sink,
                        const std::atomic<bool>& quit);

// Lists the present devices below root that the rules accept and returns. Call it once per
// process: a termination signal ends the program through it.
void info(const RuleSet& rules, const std::string& root = "/sys/devices");

}  // namespace qvusbagent
