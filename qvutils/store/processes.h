// Process queries behind the lock files: the ids of a program's running instances, the own id
// and name, whether an id is alive, and whether it belongs to one of the agent suite's programs
// (kAgentProcessNames). Also the one rule of what an instance of a program is (RunsProgram),
// which the service programs share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvutils/errors/errors.h"

namespace qvutils {

// One per program of the agent suite. A process counts as the agent's when it runs one of these
// (RunsProgram).
inline constexpr std::array<std::string_view, 14> kAgentProcessNames = {
    "vavideved",        // the agent service
    "qvregister",       // registration
    "qvconfigurator",   // configuration
    "qvondemand",       // on-demand actions
    "qvinventory",      // inventory
    "qvpatchscan",      // patch scan
    "qvpackagecache",   // package cache
    "qvfilescan",       // file scan
    "qvupgrader",       // upgrader
    "qvagentupgrader",  // agent upgrader
    "qvtaskengine",     // task engine
    "qvdesktopui",      // desktop user interface
    "qvselfservice",    // self-service
    // The USB add-on's reporter appends to the HTTP access log under its lock: while it runs,
    // the other programs must wait for that lock, not take it over from a "foreign" process.
    "qvusbreport",
};

struct AgentProcessCheck {
  bool IsAgentProcess = false;  // its "ps" line names one of kAgentProcessNames
  bool HasResource = false;     // its "ps" line contains the resource text
};

// What /proc shows of one process, as far as it tells which program the process runs.
struct ProcessView {
  // The name in /proc/<pid>/stat: the kernel sets it at exec to the executed file's name (the
  // script's, or the foreign program's under a binfmt interpreter), cut to 15 bytes.
  std::string Comm;
  char State = '?';               // R, S, D, Z (ended, not yet reaped), ...
  uint64_t Flags = 0;             // the kernel's task flags (field 9)
  std::string Exe;                // the target of /proc/<pid>/exe; empty when it cannot be read
  std::vector<std::string> Args;  // the first words of /proc/<pid>/cmdline
};

// Parses the content of /proc/<pid>/stat into view's Comm, State and Flags; false when it is
// not a stat line.
[[nodiscard]] bool ParseProcessStat(std::string_view text, ProcessView& view);

// The view of process pid below procRoot (normally "/proc"); none when it is gone.
[[nodiscard]] std::optional<ProcessView> ReadProcessView(const std::string& procRoot, const std::string& pid);

// Whether the process runs the program name, judged by the program it executes, never by its
// arguments: a shell, pager, editor, "timeout", "sudo" or script whose command line mentions the
// name is not an instance. The kernel's command name must be name (its first 15 bytes); a name
// that long must also be the last element of the executable's path or of the path the kernel
// gave an interpreter (first or second word of the command line). Kernel threads and ended
// processes run nothing.
[[nodiscard]] bool RunsProgram(const ProcessView& view, std::string_view name);

// The ids of the processes below procRoot that run name, in ascending order, the caller's own
// included when it runs name. Reads /proc only; starts no command.
[[nodiscard]] std::vector<std::string> ProgramInstances(const std::string& name, const std::string& procRoot = "/proc");

// The ids (decimal, ascending) of every running instance of the program name
// (ProgramInstances); 301 when there is none. Logs which it found, or that none runs.
errors::Result<std::vector<std::string>> GetPidOfAllInstancesOfProcess(const std::string& name);

// The own process id in decimal.
std::string GetCurrentPid();

// True when a process with that id exists and may be signalled.
bool CheckIfProcessIsRunning(const std::string& pid);

// Whether the process pid runs one of the agent's programs (RunsProgram; each name found is
// logged unless quiet), and whether it runs the program resource. A process that is gone is
// neither.
AgentProcessCheck CheckItIsAgentProcess(const std::string& resource, const std::string& pid, bool quiet = false);

// Keeps the last path element of the program's first argument as the own process name; every
// program calls it at start with argv[0]. Null or a text without a name forgets it again.
void SetProgramName(const char* argv0);

// The kept program name; the kernel's command name of the own process (at most 15
// characters) when none was kept.
std::string ProgramName();

// "<own pid> | <own process name>", e.g. "4711 | qvusbreport", the name as ProgramName gives it.
std::string GetCurrentlyRunningProcess();

// The command name of that process, or pid itself when it cannot be found.
std::string GetCurrentlyRunningProcessName(const std::string& pid);

}  // namespace qvutils
