#include "qvutils/store/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "qvutils/testing/process_test_support.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using ::testing::Contains;
using testing::DeadPid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::NamedProcess;
using ::testing::Not;
using testing::TempDir;
using testing::WriteFile;

// A program name no other process on the machine has.
std::string uniqueName(const std::string& stem) { return stem + std::to_string(getpid()); }

// A process as /proc shows it, for a fake /proc tree.
struct FakeProcess {
  const char* what;
  const char* pid;
  std::string comm;
  char state;
  const char* flags;           // the kernel's task flags, decimal
  std::string exe;             // the link's target; empty: no link (as for a kernel thread)
  std::string cmdline;         // words ended by NUL
  std::set<std::string> runs;  // of the programs the test asks about, those it is an instance of
};

std::string Words(std::initializer_list<std::string> words) {
  std::string text;
  for (const std::string& w : words) text += w + '\0';
  return text;
}

void AddToProc(const std::string& root, const FakeProcess& p) {
  const std::string dir = root + "/" + p.pid;
  WriteFile(dir + "/stat", std::string(p.pid) + " (" + p.comm + ") " + p.state + " 1 " + p.pid + " " + p.pid +
                               " 0 -1 " + p.flags + " 96 0 0 0 0 0 0 0 20 0 1 0 4711 2916352 224\n");
  WriteFile(dir + "/cmdline", p.cmdline);
  if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir + "/exe");
}

const std::string kAgentUsb = "/usr/local/halvornagent/data/usb/";

// What the administrators' habits and the machine's ways of running programs look like in /proc:
// the command name is the executed file's (the script's, the foreign program's under qemu-user's
// binfmt interpreter); the command line is whatever the caller gave.
const std::vector<FakeProcess> kProcesses = {
    {"the daemon as the service starts it",
     "310",
     "qvusbagent",
     'S',
     "4194560",
     kAgentUsb + "qvusbagent",
     Words({kAgentUsb + "qvusbagent", "-t", "&"}),
     {"qvusbagent"}},
    {"the daemon after its file was replaced",
     "311",
     "qvusbagent",
     'S',
     "4194560",
     kAgentUsb + "qvusbagent (deleted)",
     Words({kAgentUsb + "qvusbagent", "-t"}),
     {"qvusbagent"}},
    {"32-bit reporter under qemu-user binfmt (P flag)",
     "312",
     "qvusbreport",
     'S',
     "4194560",
     "/usr/bin/qemu-i386-static",
     Words({"/usr/libexec/qemu-binfmt/i386-binfmt-P", "/opt/qvusb/qvusbreport", "./qvusbreport", "block"}),
     {"qvusbreport"}},
    {"32-bit daemon under qemu-user binfmt (no P flag)",
     "313",
     "qvusbagent",
     'S',
     "4194560",
     "/usr/bin/qemu-i386-static",
     Words({"/usr/bin/qemu-i386-static", kAgentUsb + "qvusbagent", "-t"}),
     {"qvusbagent"}},
    {"a shell whose $0 names the daemon",
     "320",
     "bash",
     'S',
     "4194304",
     "/usr/bin/bash",
     Words({"bash", "-c", "tail -f /root/qvusbagent-notes", "tail-f-qvusbagent-notes"}),
     {"bash"}},
    {"man qvusbagent", "321", "man", 'S', "4194304", "/usr/bin/man", Words({"man", "qvusbagent"}), {}},
    {"timeout around the reporter",
     "322",
     "timeout",
     'S',
     "4194304",
     "/usr/bin/timeout",
     Words({"timeout", "60", "qvusbreport", "block"}),
     {}},
    {"strace around the reporter",
     "323",
     "strace",
     'S',
     "4194304",
     "/usr/bin/strace",
     Words({"strace", "-f", "qvusbreport", "block"}),
     {}},
    {"sudo around the reporter",
     "324",
     "sudo",
     'S',
     "4194560",
     "/usr/bin/sudo",
     Words({"sudo", "/opt/qvusb/qvusbreport", "block"}),
     {"sudo"}},
    {"a script named after the daemon",
     "325",
     "deploy-qvusbage",
     'S',
     "4194304",
     "/usr/bin/bash",
     Words({"/bin/bash", "./deploy-qvusbagent", "--now"}),
     {}},
    {"an editor on the daemon's file",
     "326",
     "vim",
     'S',
     "4194304",
     "/usr/bin/vim.basic",
     Words({"vim", kAgentUsb + "qvusbagent"}),
     {}},
    {"tail -f on the daemon's log",
     "327",
     "tail",
     'S',
     "4194304",
     "/usr/bin/tail",
     Words({"tail", "-f", "/usr/local/halvornagent/logs/qvusbagent.log"}),
     {}},
    {"exec -a: the first word lies, the program is sleep",
     "328",
     "sleep",
     'S',
     "4194304",
     "/usr/bin/sleep",
     Words({"qvusbagent", "60"}),
     {}},
    {"a program whose name only starts with the daemon's",
     "329",
     "qvusbagent-old-",
     'S',
     "4194304",
     "/opt/qvusbagent-old-daemon",
     Words({"/opt/qvusbagent-old-daemon"}),
     {}},
    {"a program whose name is a prefix of the daemon's",
     "330",
     "qvusbagen",
     'S',
     "4194304",
     "/opt/qvusbagen",
     Words({"/opt/qvusbagen"}),
     {}},
    {"an ended daemon not yet reaped", "331", "qvusbagent", 'Z', "4227084", "", "", {}},
    {"a kernel thread of the same name", "332", "qvusbagent", 'S', "2129984", "", "", {}},
    // A name of 15 bytes or more: the command name holds only its start.
    {"a long-named program",
     "340",
     "qvusbreport-nig",
     'S',
     "4194304",
     "/opt/qvusbreport-nightly",
     Words({"qvusbreport-nightly", "block"}),
     {"qvusbreport-nightly"}},
    {"a long-named program under qemu-user",
     "341",
     "qvusbreport-nig",
     'S',
     "4194304",
     "/usr/bin/qemu-i386-static",
     Words({"/usr/libexec/qemu-binfmt/i386-binfmt-P", "/opt/qvusbreport-nightly", "x", "block"}),
     {"qvusbreport-nightly"}},
    {"another program with the same first 15 bytes",
     "342",
     "qvusbreport-nig",
     'S',
     "4194304",
     "/opt/qvusbreport-nightly-old",
     Words({"/opt/qvusbreport-nightly-old"}),
     {}},
};

TEST(RunsProgram, DecidesByTheProgramThatRunsNotByTheCommandLine) {
  TempDir proc;
  for (const FakeProcess& p : kProcesses) AddToProc(proc.Path(), p);
  for (const FakeProcess& p : kProcesses) {
    SCOPED_TRACE(p.what);
    const std::optional<ProcessView> view = ReadProcessView(proc.Path(), p.pid);
    ASSERT_TRUE(view.has_value());
    for (const char* program : {"qvusbagent", "qvusbreport", "qvusbreport-nightly", "sudo", "bash"}) {
      SCOPED_TRACE(program);
      EXPECT_EQ(RunsProgram(*view, program), p.runs.count(program) > 0);
    }
  }
}

// The scan lists the instances in ascending order; entries that are no process (or a process
// that ended since the listing) are passed over.
TEST(ProgramInstances, ListsTheProcessesThatRunTheProgram) {
  TempDir proc;
  for (const FakeProcess& p : kProcesses) AddToProc(proc.Path(), p);
  std::filesystem::create_directories(proc / "self");
  std::filesystem::create_directories(proc / "99");  // gone: no stat
  WriteFile(proc / "98/stat", "98 garbage");
  EXPECT_THAT(ProgramInstances("qvusbagent", proc.Path()), ElementsAre("310", "311", "313"));
  EXPECT_THAT(ProgramInstances("qvusbreport", proc.Path()), ElementsAre("312"));
  EXPECT_THAT(ProgramInstances("qvusbreport-nightly", proc.Path()), ElementsAre("340", "341"));
  EXPECT_THAT(ProgramInstances("", proc.Path()), ElementsAre());
  EXPECT_THAT(ProgramInstances("qvusbagent", proc / "missing"), ElementsAre());
}

TEST(ParseProcessStat, TakesTheNameUpToTheLastParenthesis) {
  struct Case {
    std::string text;
    bool ok;
    std::string comm;
    char state;
    uint64_t flags;
  } cases[] = {
      {"4242 (qvusbagent) S 1 4242 4242 0 -1 4194560 96 0", true, "qvusbagent", 'S', 4194560},
      {"4242 (qv) S (x) R 1 4242 4242 0 -1 4194304 96 0", true, "qv) S (x", 'R', 4194304},
      {"4242 () Z 1 4242 4242 0 -1 4227084", true, "", 'Z', 4227084},
      {"4242 (qvusbagent) S 1 4242 4242 0 -1", false, "", '?', 0},           // no flags
      {"4242 (qvusbagent) SS 1 4242 4242 0 -1 4194560", false, "", '?', 0},  // no state
      {"4242 (qvusbagent) S 1 4242 4242 0 -1 -5", false, "", '?', 0},
      {"4242 (qvusbagent) S 1 4242 4242 0 -1 99999999999", false, "", '?', 0},
      {"x (qvusbagent) S 1 4242 4242 0 -1 4194560", false, "", '?', 0},
      {"4242 qvusbagent) S 1 4242 4242 0 -1 4194560", false, "", '?', 0},
      {"", false, "", '?', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProcessView view;
    ASSERT_EQ(ParseProcessStat(c.text, view), c.ok);
    EXPECT_EQ(view.Comm, c.comm);
    EXPECT_EQ(view.State, c.state);
    EXPECT_EQ(view.Flags, c.flags);
  }
}

// The real /proc: a copy of sleep under the name runs it; a copy whose name only starts with the
// name and a shell whose $0 is the name do not.
TEST(GetPidOfAllInstancesOfProcess, ListsEveryInstanceOrReports301) {
  LogCapture log;
  TempDir dir;
  const std::string name = uniqueName("qvprobe");
  NamedProcess first("/bin/sleep", dir.Path(), name, {"60"});
  NamedProcess second("/bin/sleep", dir.Path(), name + "b", {"60"});
  // The shell waits in itself (no child to outlive it) on a FIFO no one opens.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  NamedProcess shell("/bin/sh", dir.Path(), "sh", {"-c", "read x < \"$1\"", name, dir / "fifo"});

  errors::Result<std::vector<std::string>> found = GetPidOfAllInstancesOfProcess(name);
  EXPECT_EQ(found.error(), errors::NoError);
  EXPECT_THAT(found.value_or(std::vector<std::string>{}), ElementsAre(first.PidText()));
  EXPECT_THAT(log.Lines(), Contains("Pids of Running Instances of " + name + " : [" + first.PidText() + "]"));

  first.Stop();
  errors::Result<std::vector<std::string>> none = GetPidOfAllInstancesOfProcess(name);
  EXPECT_EQ(none.error(), errors::NoRunningInstance);
  EXPECT_FALSE(none.has_value());
  EXPECT_THAT(log.Lines(), Contains("Process " + name + " is not Running"));

  EXPECT_EQ(GetPidOfAllInstancesOfProcess("").error(), errors::NoRunningInstance);
}

TEST(CheckIfProcessIsRunning, TellsLiveFromDead) {
  EXPECT_TRUE(CheckIfProcessIsRunning(GetCurrentPid()));
  EXPECT_FALSE(CheckIfProcessIsRunning(DeadPid()));
  EXPECT_FALSE(CheckIfProcessIsRunning("notapid"));
}

// Judged by the program each process runs, never by its command line: a process that only
// mentions an agent program in its arguments (journalctl following the agent's service, with a
// stand-in of that name) is neither an agent process nor an instance of the resource.
TEST(CheckItIsAgentProcess, JudgesTheProgramTheProcessRuns) {
  LogCapture log;
  TempDir dir;
  NamedProcess agent("/bin/sleep", dir.Path(), "qvtaskengine", {"61"});
  NamedProcess other("/bin/sleep", dir.Path(), "notours", {"62"});
  const std::string fifo = dir / "never";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(dir / "follower.sh", "#!/bin/sh\nread x < " + fifo + "\n", 0755);
  NamedProcess follower(dir / "follower.sh", dir.Path(), "journalctl", {"-fu", "vavideved"});
  struct Case {
    const char* name;
    std::string resource, pid;
    bool agentProcess, hasResource;
  } cases[] = {
      {"agent program, the resource", "qvtaskengine", agent.PidText(), true, true},
      {"agent program, another resource", "update.zip", agent.PidText(), true, false},
      {"foreign program, the resource", "notours", other.PidText(), false, true},
      {"arguments name the agent's service", "vavideved", follower.PidText(), false, false},
      {"gone", "qvtaskengine", DeadPid(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentProcessCheck check = CheckItIsAgentProcess(c.resource, c.pid);
    EXPECT_EQ(check.IsAgentProcess, c.agentProcess);
    EXPECT_EQ(check.HasResource, c.hasResource);
  }
  EXPECT_THAT(log.Text(), HasSubstr("| INFO | Agent Process for pid : " + agent.PidText() + " is qvtaskengine\n"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("Agent Process for pid : " + follower.PidText())));
}

TEST(GetCurrentlyRunningProcessName, ReadsTheCommandNameOrGivesTheIdBack) {
  LogCapture log;
  TempDir dir;
  // The command name may itself contain ") ".
  NamedProcess odd("/bin/sleep", dir.Path(), "qv) odd", {"60"});
  EXPECT_EQ(GetCurrentlyRunningProcessName(odd.PidText()), "qv) odd");

  const std::string dead = DeadPid();
  EXPECT_EQ(GetCurrentlyRunningProcessName(dead), dead);
  EXPECT_THAT(log.Lines(), Contains("Exiting GetCurrently Running process"));
}

// The own name is the last element of the program's first argument as kept at start, whole;
// the kernel's command name (at most 15 characters) only when none was kept.
TEST(GetCurrentlyRunningProcess, IsTheOwnIdAndTheKeptProgramName) {
  const std::string pid = std::to_string(getpid());
  const std::string comm = std::string(program_invocation_short_name).substr(0, 15);
  struct Case {
    const char* argv0;
    std::string name;
  } cases[] = {
      {nullptr, comm},  // never kept
      {"/opt/agent/data/usb/qvusbreport-with-a-long-name", "qvusbreport-with-a-long-name"},
      {"./qvusbreport", "qvusbreport"},
      {"qvusbagent", "qvusbagent"},
      {"/opt/agent/bin/", comm},  // no name in it
      {"", comm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
    if (c.argv0) SetProgramName(c.argv0);
    EXPECT_EQ(GetCurrentlyRunningProcess(), pid + " | " + c.name);
  }
  SetProgramName(nullptr);
  EXPECT_EQ(GetCurrentlyRunningProcess(), pid + " | " + comm);
}

}  // namespace
}  // namespace qvutils
