// Running the report program of the unpack directory, as the installer ("block") and the
// uninstaller ("unblock") both do.
#pragma once

#include <string>

namespace usbservice {

inline const std::string kReportProgram = "qvusbreport";

// Makes "qvusbreport" in the working directory executable, logs logLine, then runs
// "./qvusbreport <word>", waits for it and logs its exit status. The status is not acted on: the
// block must not depend on the server being reachable, so the report never stands in the way of
// the installation or removal.
void RunReportProgram(const std::string& word, const char* logLine);

}  // namespace usbservice
