// The signals of an installer or uninstaller run. A hangup (the terminal or SSH session that
// started the run went away) and a broken pipe do not end it: a run stopped half way would leave
// the endpoint without its daemon. An interrupt or a termination request stops the run at the
// next step, ending the program the run waits for, and the run then says what state it left.
#pragma once

#include <string>

namespace usbservice {

// Call first in the run, before any thread starts: hangups are logged and ignored, broken pipes
// ignored, and interrupt and termination taken by a task of their own. The programs the run
// starts get every signal back at its default (the command runner resets them).
void TakeRunSignals();

// The interrupt or termination signal that asked the run to stop; 0 while none did.
[[nodiscard]] int StopSignal();

// Ends the program after a stop: logs and prints on standard error "Stopped by signal :", the
// state left (where, which the caller gives, then whether the daemon runs and whether the
// service is installed) and what to run next (again), then ends as the signal would have.
[[noreturn]] void EndAfterStop(const std::string& where, const std::string& again);

}  // namespace usbservice
