// Monitor mode: the event loop on the main thread. Accepted uevents are logged, handled one at a
// time after a one-second pause; source failures go to the standard error stream.
#pragma once

#include "usb/agent/policy.h"

namespace qvusbagent {

// Runs for the rest of the program's life; a termination signal ends the program.
[[noreturn]] void monitor(const RuleSet& rules);

}  // namespace qvusbagent
