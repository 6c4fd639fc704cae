#include "usb/agent/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hostutil/command.h"
#include "usb/agent/test_support.h"

namespace qvusbagent {
namespace {

using ::testing::ElementsAreArray;

const std::string kMissingProgram = "qvusbagent-no-such-program";

class HostCalls : public testing::AgentLogTest {
 protected:
  void SetUp() override {
    AgentLogTest::SetUp();
    // The command lines go to the common logger, which the daemon makes its own log.
    qvutils::logger::SetCommonLogger("qvagentusb");
  }
  // A shell script in the test directory; returns its absolute path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = m_dir + "/" + name;
    write(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  // The bracketed part of every INFO line of the log, in order.
  std::vector<std::string> Logged() const {
    std::vector<std::string> lines;
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);) {
      const size_t open = line.find("| INFO | [");
      if (open == std::string::npos || line.back() != ']') continue;
      lines.push_back(line.substr(open + 10, line.size() - open - 11));
    }
    return lines;
  }
};

// The daemon and the service programs run commands through the same runner; only the daemon puts
// the bare exit status (or the start failure) on a line of its own before the failure line.
TEST_F(HostCalls, CommandFailureLinesOfTheDaemonAndOfTheServicePrograms) {
  using Run = std::function<std::string(const std::string&, const std::vector<std::string>&)>;
  struct Caller {
    const char* name;
    Run run;
    bool statusLine;
  };
  const Caller callers[] = {
      {"daemon", [](const std::string& p, const std::vector<std::string>& a) { return RunCommand(p, a); }, true},
      {"service programs",
       [](const std::string& p, const std::vector<std::string>& a) {
         return hostutil::OutputOf(hostutil::RunProgram(p, a));
       },
       false},
  };
  const std::string three = Script("three", "printf 'a\\n\\n'; exit 3");
  const std::string killed = Script("killed", "kill -9 $$");
  const std::string ok = Script("ok", "echo fine");
  const std::string notFound = "exec: \"" + kMissingProgram + "\": executable file not found in $PATH";

  for (const Caller& c : callers) {
    SCOPED_TRACE(c.name);
    const size_t before = Logged().size();
    EXPECT_EQ(c.run(three, {"x"}), "a") << "the output of a failed command is kept";
    EXPECT_EQ(c.run(killed, {}), "");
    EXPECT_EQ(c.run(kMissingProgram, {}), "");
    EXPECT_EQ(c.run(ok, {}), "fine");

    std::vector<std::string> want = {"Running Command : " + three + " [x]"};
    if (c.statusLine) want.push_back("3");
    want.push_back("Error Running Command. Returning Error : exit status 3");
    want.push_back("Running Command : " + killed + " []");
    if (c.statusLine) want.push_back("-1");
    want.push_back("Error Running Command. Returning Error : signal: killed");
    want.push_back("Running Command : " + kMissingProgram + " []");
    if (c.statusLine) want.push_back(notFound);
    want.push_back("Error Running Command. Returning Error : " + notFound);
    want.push_back("Running Command : " + ok + " []");
    const std::vector<std::string> logged = Logged();
    EXPECT_THAT(std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(before), logged.end()),
                ElementsAreArray(want));
  }
}

}  // namespace
}  // namespace qvusbagent
