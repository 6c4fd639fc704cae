/*
 * Checks the process lookups against real processes: the test's own, dead ones, and /bin/sleep
 * started under chosen names from a temporary directory. Pids are passed as text, and the answers
 * are compared with the names and pids of the started processes, in places also with the captured
 * log. The last test starts no child; it works on the kept program name, which is state of the
 * whole process.
 */
#include "qvutils/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qvutils/process_test_support.h"
#include "qvutils/test_support.h"

namespace qvutils {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::DeadPid;
using testing::LogCapture;
using testing::NamedProcess;
using testing::TempDir;

// A program name no other process on the machine has.
std::string uniqueName(const std::string& stem) { return stem + std::to_string(getpid()); }

TEST(GetPidOfAllInstancesOfProcess, ListsEveryInstanceOrReports301) {
  LogCapture log;
  TempDir dir;
  const std::string name = uniqueName("qvprobe");
  NamedProcess first("/bin/sleep", dir.Path(), name, {"60"});
  NamedProcess second("/bin/sleep", dir.Path(), name + "b", {"60"});  // contains the name too

  PidsResult found = GetPidOfAllInstancesOfProcess(name);
  EXPECT_EQ(found.Result, errors::NoError);
  // The match is by substring and the set must be exact: a search for qvprobe4711 has to give the
  // pids of qvprobe4711 and qvprobe4711b, in either order, and no others.
  EXPECT_THAT(found.Pids, UnorderedElementsAre(first.PidText(), second.PidText()));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("Pids of Running Instances of " + name + " : [")));

  // Both have to end before the next search, since the second one's name matches it too.
  first.Stop();
  second.Stop();
  PidsResult none = GetPidOfAllInstancesOfProcess(name);
  EXPECT_EQ(none.Result, errors::NoRunningInstance);
  EXPECT_TRUE(none.Pids.empty());
  EXPECT_THAT(log.Lines(), Contains("Process " + name + " is not Running"));

  EXPECT_EQ(GetPidOfAllInstancesOfProcess("").Result, errors::NoRunningInstance);
}

TEST(CheckIfProcessIsRunning, TellsLiveFromDead) {
  EXPECT_TRUE(CheckIfProcessIsRunning(GetCurrentPid()));
  EXPECT_FALSE(CheckIfProcessIsRunning(DeadPid()));
  EXPECT_FALSE(CheckIfProcessIsRunning("notapid"));
}

TEST(CheckItIsAgentProcess, LooksForAgentNamesAndTheResourceOnThePsLine) {
  LogCapture log;
  TempDir dir;
  NamedProcess agent("/bin/sleep", dir.Path(), "qvtaskengine", {"61"});
  NamedProcess other("/bin/sleep", dir.Path(), "notours", {"62"});

  // This resource spans the program name and its argument, so it is found only if the examined
  // line holds the arguments as well.
  AgentProcessCheck a = CheckItIsAgentProcess("qvtaskengine 61", agent.PidText());
  EXPECT_TRUE(a.IsAgentProcess);
  EXPECT_TRUE(a.HasResource);
  EXPECT_THAT(log.Text(), HasSubstr("| INFO | Agent Process for pid : " + agent.PidText() + " is qvtaskengine\n"));

  AgentProcessCheck b = CheckItIsAgentProcess("update.zip", agent.PidText());
  EXPECT_TRUE(b.IsAgentProcess);
  EXPECT_FALSE(b.HasResource);

  AgentProcessCheck c = CheckItIsAgentProcess("notours", other.PidText());
  EXPECT_FALSE(c.IsAgentProcess);
  EXPECT_TRUE(c.HasResource);
}

TEST(GetCurrentlyRunningProcessName, ReadsTheCommandNameOrGivesTheIdBack) {
  LogCapture log;
  TempDir dir;
  // The command name may itself contain ") ".
  NamedProcess odd("/bin/sleep", dir.Path(), "qv) odd", {"60"});
  // Ending the name at the first ") " would give "qv" here.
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
  // The order of the rows matters: the null row makes no SetProgramName call, so it has to run
  // before a name is kept. The row "/opt/agent/bin/" follows "qvusbagent" and so also checks that
  // an argument without a name drops the one kept earlier.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
    if (c.argv0) SetProgramName(c.argv0);
    EXPECT_EQ(GetCurrentlyRunningProcess(), pid + " | " + c.name);
  }
  // Null clears the kept name, so tests that run later in this process start without one.
  SetProgramName(nullptr);
  EXPECT_EQ(GetCurrentlyRunningProcess(), pid + " | " + comm);
}

}  // namespace
}  // namespace qvutils
