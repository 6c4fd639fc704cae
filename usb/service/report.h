// Running the report program of the unpack directory, as the installer ("block") and the
// uninstaller ("unblock") both do.
#pragma once

#include <chrono>
#include <string>

namespace usbservice {

inline const std::string kReportProgram = "qvusbreport";

// How long the installer and the uninstaller wait for the report program: longer than its
// request loops can take at worst, so that only a hung one is cut short.
inline constexpr std::chrono::milliseconds kReportBound = std::chrono::minutes(10);

// Makes "qvusbreport" in the working directory executable, logs logLine, then runs
// "./qvusbreport <word>", waits for it (at most bound, after which it is ended and the end is
// logged) and logs its exit status. The status is not acted on: the block must not depend on the
// server being reachable, so the report never stands in the way of the installation or removal.
// Not started once the run was asked to stop (StopSignal). Returns whether the report program
// ran to its own end, whatever its status: false when it was not started, timed out or was ended.
bool RunReportProgram(const std::string& word, const char* logLine, std::chrono::milliseconds bound = kReportBound);

}  // namespace usbservice
