// Monitor mode: the event loop on the main thread. Accepted uevents are logged as they arrive and
// each is handled one second after its own arrival on the handler thread (pending.h); source
// failures go to the standard error stream.
#pragma once

#include "usb/agent/policy.h"

namespace qvusbagent {

// Runs for the rest of the program's life; a termination signal ends the program.
[[noreturn]] void monitor(const RuleSet& rules);

}  // namespace qvusbagent
