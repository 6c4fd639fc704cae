#include "qvutils/store/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "qvutils/base/command.h"
#include "qvutils/base/scopeguard.h"
#include "qvutils/base/text.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/files.h"

namespace qvutils {

using logger::CommonLogger;

namespace {

// The program name kept by SetProgramName; empty while none is kept.
std::mutex programNameMutex;
std::string programName;  // guarded by programNameMutex

// The kernel keeps a command name of at most this many bytes (TASK_COMM_LEN - 1).
constexpr size_t kCommLength = 15;
// PF_KTHREAD of the task flags.
constexpr uint64_t kKernelThread = 0x00200000;
// Enough of a command line for its first two words, each a path of at most PATH_MAX bytes.
constexpr size_t kCommandLineRead = 2 * PATH_MAX + 2;

std::string_view lastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most limit bytes of a /proc file; empty when it cannot be read.
std::string readProcFile(const std::string& path, size_t limit) {
  FileDescriptor fd = OpenFile(path, O_RDONLY);
  std::string text;
  if (!fd.Ok()) return text;
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t n = read(fd.Get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Comm, State and Flags: all the rule needs of most processes.
bool readStat(const std::string& dir, ProcessView& view) {
  // A stat line is short; the command name alone may not make it longer than this.
  return ParseProcessStat(readProcFile(dir + "/stat", 4096), view);
}

// Exe and the first two words of the command line.
void readIdentity(const std::string& dir, ProcessView& view) {
  char target[PATH_MAX + 1];
  const ssize_t n = readlink((dir + "/exe").c_str(), target, PATH_MAX);
  view.Exe = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  const std::string line = readProcFile(dir + "/cmdline", kCommandLineRead);
  view.Args.clear();
  // Only words that end inside what was read are whole.
  for (size_t begin = 0; begin < line.size() && view.Args.size() < 2;) {
    const size_t end = line.find('\0', begin);
    if (end == std::string::npos) break;
    view.Args.push_back(line.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Whether the full view is needed to judge name: a command name that holds only its first 15
// bytes cannot tell it from a longer name with the same start.
bool needsIdentity(std::string_view name) { return name.size() >= kCommLength; }

}  // namespace

bool ParseProcessStat(std::string_view text, ProcessView& view) {
  // "<pid> (<name>) <state> <ppid> <pgrp> <session> <tty> <tpgid> <flags> ...": the name may hold
  // blanks and parentheses itself, but nothing after it does, so it ends at the last ')'.
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return false;
  if (!isDecimal(text.substr(0, open))) return false;
  std::vector<std::string_view> fields;
  for (size_t at = close + 1; at < text.size() && fields.size() < 7;) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  // The flags are a 32-bit decimal: isDecimal's ten digits hold every one.
  if (fields.size() < 7 || fields[0].size() != 1 || !isDecimal(fields[6])) return false;
  view.Comm = std::string(text.substr(open + 2, close - open - 2));
  view.State = fields[0][0];
  view.Flags = 0;
  for (char c : fields[6]) view.Flags = view.Flags * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

std::optional<ProcessView> ReadProcessView(const std::string& procRoot, const std::string& pid) {
  if (!isDecimal(pid)) return std::nullopt;
  const std::string dir = procRoot + "/" + pid;
  ProcessView view;
  if (!readStat(dir, view)) return std::nullopt;
  readIdentity(dir, view);
  return view;
}

bool RunsProgram(const ProcessView& view, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  if ((view.Flags & kKernelThread) != 0 || view.State == 'Z' || view.State == 'X' || view.State == 'x') return false;
  // The command name comes from the file the kernel executed, whatever the arguments say, and
  // is the same under a binfmt interpreter (a 32-bit program under qemu-user), where the
  // executable is the interpreter's.
  if (view.Comm != name.substr(0, kCommLength)) return false;
  if (!needsIdentity(name)) return true;
  std::string_view exe = view.Exe;
  constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced while it ran
  if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted) {
    exe.remove_suffix(kDeleted.size());
  }
  if (lastElement(exe) == name) return true;
  // An interpreter started by the kernel (a script's, or binfmt's) gets the program's path as
  // its first argument; the caller's own first word is the other place the whole name shows.
  for (const std::string& word : view.Args) {
    if (lastElement(word) == name) return true;
  }
  return false;
}

std::vector<std::string> ProgramInstances(const std::string& name, const std::string& procRoot) {
  std::vector<std::pair<unsigned long, std::string>> found;
  if (name.empty()) return {};
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) return {};
  auto closeDir = OnExit([dir] { closedir(dir); });
  while (const dirent* entry = readdir(dir)) {
    const std::string pid = entry->d_name;
    if (!isDecimal(pid)) continue;
    const std::string path = procRoot + "/" + pid;
    ProcessView view;
    // Gone since the listing: not running.
    if (!readStat(path, view)) continue;
    if (view.Comm != std::string_view(name).substr(0, kCommLength)) continue;
    if (needsIdentity(name)) readIdentity(path, view);
    if (RunsProgram(view, name)) found.emplace_back(std::stoul(pid), pid);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> pids;
  for (auto& [number, pid] : found) pids.push_back(std::move(pid));
  return pids;
}

errors::Result<std::vector<std::string>> GetPidOfAllInstancesOfProcess(const std::string& name) {
  std::vector<std::string> pids = ProgramInstances(name);
  if (pids.empty()) {
    CommonLogger().Println("Process", name, "is not Running");
    return errors::NoRunningInstance;
  }
  CommonLogger().Println("Pids of Running Instances of", name, ":", pids);
  return pids;
}

std::string GetCurrentPid() { return std::to_string(getpid()); }

bool CheckIfProcessIsRunning(const std::string& pid) {
  // Signal 0 only asks whether the process exists and may be signalled; the output is not wanted.
  const errors::Result<ProcessOutcome> ran =
      Execute("kill", {"-s", "0", pid}, {.captureStdout = true, .captureStderr = true});
  return ran && ran->Succeeded();
}

AgentProcessCheck CheckItIsAgentProcess(const std::string& resource, const std::string& pid, bool quiet) {
  AgentProcessCheck check;
  // Judged by the program the process runs, never by its arguments: "journalctl -fu vavideved"
  // or an editor of a file named after a program is no instance of it. Gone: no one's.
  const std::optional<ProcessView> view = ReadProcessView("/proc", pid);
  if (!view) return check;
  for (std::string_view name : kAgentProcessNames) {
    if (!RunsProgram(*view, name)) continue;
    if (!quiet) CommonLogger().Printf("Agent Process for pid : %v is %v", pid, name);
    check.IsAgentProcess = true;
  }
  check.HasResource = RunsProgram(*view, resource);
  return check;
}

std::string GetCurrentlyRunningProcessName(const std::string& pid) {
  return errors::Recover("ProcessHandler.GetCurrentlyRunningProcessName()", [&] {
    errors::Result<std::string> stat = ReadFile("/proc/" + pid + "/stat");
    if (!stat) {
      CommonLogger().Println("Exiting GetCurrently Running process");
      return pid;
    }
    // The name is the second field, in parentheses; it may itself contain ")", but nothing after
    // it does, so it ends at the last one.
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return pid;
    return stat->substr(open + 1, close - open - 1);
  });
}

void SetProgramName(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  name.erase(0, name.rfind('/') + 1);  // npos + 1 erases nothing
  std::lock_guard lock(programNameMutex);
  programName = std::move(name);
}

std::string ProgramName() {
  {
    std::lock_guard lock(programNameMutex);
    if (!programName.empty()) return programName;
  }
  return GetCurrentlyRunningProcessName(GetCurrentPid());
}

std::string GetCurrentlyRunningProcess() {
  return errors::Recover("ProcessHandler.GetCurrentlyRunningProcess()", [] {
    CommonLogger().Println("Entered GetCurrently Running process");
    std::string text = GetCurrentPid() + " | " + ProgramName();
    CommonLogger().Println("Exiting GetCurrently Running process");
    return text;
  });
}

}  // namespace qvutils
