// The log that the installer and the uninstaller both write, "qvwrapperusb" in the agent's
// logs directory: its start with the opening lines of a run, and its normal end.
#pragma once

#include <string>
#include <vector>

namespace usbservice {

inline const std::string kProgramLogName = "qvwrapperusb";

// Starts the log (no self-rotation, no user sub-directory), makes it the library's common log
// and writes the program's name and version, "Started logging", "Entered Main" and the
// arguments as received.
void StartProgramLog(const std::string& program, const std::string& agentDirectory,
                     const std::vector<std::string>& args);

// A normal end: "Ended logging", then the log is closed. The ends with status 1 skip it.
void EndProgramLog();

}  // namespace usbservice
