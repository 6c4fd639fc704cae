// The real qvusbreport of this build (the 32-bit one on i386) against the server emulator run as
// a program in the sandbox's network: an agent without credentials enrols over the wire on its
// first report and reuses what it stored on the next, an unreachable server is printed, and
// usbsetup and unblock of this build's add-on package report through the package's qvusbreport.
// The emulator program may come from another build (QV_EMULATOR_PROGRAM), so the test reads the
// requests from its record, not from its memory.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/commsagent.h"
#include "tests/system/commstree.h"
#include "tests/system/sandbox.h"
#include "tests/system/serverprogram.h"
#include "tests/system/unpackdir.h"

namespace qvtest {
namespace {

class ReportProgramSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_SANDBOX(); }
};

// An agent whose computer name holds blanks, with every identity value and its resource id set
// but no key, client certificate or auth-props: the emulator program serves it.
class ProgramAgent {
 public:
  ProgramAgent() : m_agent(QVUSBREPORT_BIN, QV_EMULATOR_PROGRAM) {
    m_agent.Info().M_domainNetbiosName = "CORP";
    m_agent.Info().M_remoteOfficeId = "7";
  }

  Sandbox& Box() { return m_agent.Box(); }
  ServerProgram& Server() { return m_agent.Server(); }
  ad::ServerInfo& Info() { return m_agent.Info(); }
  const std::string& Program() const { return m_agent.Program(); }
  std::string AgentLog() { return m_agent.AgentLog(); }

  RunResult Report(const std::string& argument) { return Run({Program(), argument}); }

  // Runs argv (a command that runs the reporter) with the current server information.
  RunResult Run(const std::vector<std::string>& argv) { return m_agent.Run(argv); }

 private:
  ProgramServedAgent m_agent;
};

std::string SummaryBody(const std::string& blocked, const std::string& unblocked) {
  return "[\n\t{\n\t\t\"blocked_list\": \"" + blocked +
         "\",\n\t\t\"configType\": \"1\",\n\t\t\"domainName\": \"--\",\n\t\t\"resourceId\": \"" + kResourceId +
         "\",\n\t\t\"unblocked_list\": \"" + unblocked + "\",\n\t\t\"userName\": \"--\"\n\t}\n]";
}

// The computer's identity in name order, the blanks of its name as "+".
const std::string kReportQuery =
    "actionToCall=2&computer=qv+test+host&customerId=4711&domain=CORP&remoffId=7&resourceid=" + kResourceId;

struct ReportRun {
  const char* argument;
  const char* blocked;
  const char* unblocked;
  size_t wantSigned;  // certificates signed for the agent so far
};

// The first report enrols (the emulator signs the agent's CSR, the token is fetched), the second
// reuses the stored key, certificate and token; both post the summary with the client certificate
// and basic auth "1" with the token.
TEST_F(ReportProgramSystemTest, EnrolsOnTheFirstReportAndReusesTheCredentials) {
  ProgramAgent agent;
  const ReportRun runs[] = {
      {"block", "2", "", 1},
      {"unblock", "", "2", 1},
  };
  size_t seen = 0;
  for (const ReportRun& run : runs) {
    SCOPED_TRACE(run.argument);
    const RunResult r = agent.Report(run.argument);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << agent.AgentLog();

    const std::vector<RecordedRequest> all = agent.Server().Requests();
    std::vector<RecordedRequest> posts;
    for (size_t i = seen; i < all.size(); ++i)
      if (all[i].Resource() == "usbreport" && all[i].Method == "POST") posts.push_back(all[i]);
    seen = all.size();
    ASSERT_EQ(posts.size(), 1u) << agent.AgentLog();
    EXPECT_EQ(posts[0].Body, SummaryBody(run.blocked, run.unblocked));
    EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(posts[0].Query.substr(0, kReportQuery.size()), kReportQuery) << posts[0].Query;
    EXPECT_TRUE(posts[0].Tls);
    EXPECT_TRUE(posts[0].ClientCertificateVerified);
    EXPECT_NE(posts[0].ClientCertificateSubject.find("CN=qv test host"), std::string::npos)
        << posts[0].ClientCertificateSubject;
    EXPECT_EQ(posts[0].Header("Authorization"), "Basic " + Base64("1:" + kToken));

    EXPECT_EQ(agent.Server().Requests("ClientCSRSigningServlet").size(), run.wantSigned);
    EXPECT_EQ(agent.Server().Requests("servlets/agentAuthPropsRequest", "GET").size(), 1u);
    for (const std::string& file : {kKeyFile, kClientCert, kAuthProps}) EXPECT_TRUE(agent.Box().Exists(file)) << file;
  }
}

// A report that was not posted ends with status 1, so that a caller can tell.
TEST_F(ReportProgramSystemTest, UnreachableServerIsPrintedAndEndsWithOne) {
  ProgramAgent agent;
  agent.Info().M_qvServerSecurePort = kClosedPort;
  SetSlots(agent.Info(), {"", "127.0.0.2", kDeadAddress, "qvserver-a.test", ""});

  const RunResult r = agent.Report("block");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "Failed to post usb report\n");
  EXPECT_TRUE(agent.Server().Requests().empty());
  EXPECT_NE(agent.AgentLog().find("[Failed to post usb report to server]"), std::string::npos) << agent.AgentLog();
}

// The reporter run under a parent whose command line names it (a time limit, a nightly wrapper
// script whose name holds "qvusbreport", a sudo-like program that runs its arguments and waits)
// is the only instance: each run posts once and ends with status 0.
TEST_F(ReportProgramSystemTest, ParentsThatNameTheReporterAreNoOtherInstance) {
  ProgramAgent agent;
  const std::string sudo = agent.Box().Scratch() + "/bin/sudo";
  agent.Box().WriteFile(sudo, "#!/bin/sh\n\"$@\"\nstatus=$?\nexit $status\n", 0755);
  const std::string& program = agent.Program();
  struct Case {
    const char* parent;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"timeout", {"timeout", "60", program, "block"}},
      {"wrapper script", {"bash", "-c", program + " block; true", "nightly-qvusbreport-run"}},
      {"sudo-like", {sudo, program, "block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    const size_t before = agent.Server().Requests("usbreport", "POST").size();
    const RunResult r = agent.Run(c.argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << agent.AgentLog();
    EXPECT_EQ(agent.Server().Requests("usbreport", "POST").size(), before + 1) << agent.AgentLog();
  }
  EXPECT_EQ(agent.AgentLog().find("Process Already Running"), std::string::npos) << agent.AgentLog();
}

// The installer and the uninstaller run the reporter of the add-on's package from its unpack
// directory: the server hears "block" once and "unblock" once.
TEST_F(ReportProgramSystemTest, InstallAndUninstallReportToTheServer) {
  ProgramAgent agent;
  WriteServerInfo(agent.Box(), agent.Info());
  InstallThenUninstall(agent.Box(), UnpackAddOn(agent.Box(), QV_PACKAGE_TARBALL), kDir);

  const std::vector<RecordedRequest> posts = agent.Server().Requests("usbreport", "POST");
  ASSERT_EQ(posts.size(), 2u) << agent.AgentLog();
  EXPECT_EQ(posts[0].Body, SummaryBody("2", ""));
  EXPECT_EQ(posts[1].Body, SummaryBody("", "2"));
}

}  // namespace
}  // namespace qvtest
