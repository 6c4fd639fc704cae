// qvusbreport as the installer and the uninstaller run it: the real program in the sandbox with
// a real agent tree posts its summary to the server emulator in the sandbox's network; the test
// reads what the emulator received, what the program printed and what it logged. Last, usbsetup
// and unblock run from the unpacked add-on package with its qvusbreport.
#include <signal.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/commsagent.h"
#include "tests/system/sandbox.h"
#include "tests/system/unpackdir.h"

namespace qvtest {
namespace {

class ReportSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_SANDBOX(); }
};

RunResult RunReport(Agent& agent, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {agent.Program()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout = std::chrono::seconds(90);
  return agent.Box().Run(argv, options);
}

// An enrolled agent whose computer name holds blanks, with every identity value set.
void PrepareAgent(Agent& agent) {
  agent.Info().M_domainNetbiosName = "CORP";
  agent.Info().M_remoteOfficeId = "7";
  agent.WriteServerInfo();
  agent.Enrolled();
}

std::string SummaryBody(const std::string& blocked, const std::string& unblocked) {
  return "[\n\t{\n\t\t\"blocked_list\": \"" + blocked +
         "\",\n\t\t\"configType\": \"1\",\n\t\t\"domainName\": \"--\",\n\t\t\"resourceId\": \"" + kResourceId +
         "\",\n\t\t\"unblocked_list\": \"" + unblocked + "\",\n\t\t\"userName\": \"--\"\n\t}\n]";
}

struct PostCase {
  const char* argument;
  const char* blocked;
  const char* unblocked;
};

TEST_F(ReportSystemTest, PostsTheSummaryForTheArgument) {
  const PostCase cases[] = {
      {"Block", "2", ""},
      {"block", "2", ""},
      {"unblock", "", "2"},
  };
  for (const PostCase& c : cases) {
    SCOPED_TRACE(c.argument);
    Agent agent(QVUSBREPORT_BIN);
    PrepareAgent(agent);

    const RunResult r = RunReport(agent, {c.argument});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << agent.AgentLog();

    const auto posts = agent.RequestsFor("usbreport", "POST");
    ASSERT_EQ(posts.size(), 1u) << agent.AgentLog();
    EXPECT_EQ(posts[0].Body, SummaryBody(c.blocked, c.unblocked));
    EXPECT_EQ(Header(posts[0], "Content-Type"), "application/json");
    // The computer's identity in name order, the blanks of its name as "+".
    const std::string query =
        "actionToCall=2&computer=qv+test+host&customerId=4711&domain=CORP&remoffId=7&"
        "resourceid=" +
        kResourceId;
    EXPECT_EQ(posts[0].Query.substr(0, query.size()), query) << posts[0].Query;

    const std::string log = agent.AgentLog();
    EXPECT_NE(log.find("[Received Arguments : [" + agent.Program() + " " + c.argument + "]]"), std::string::npos)
        << log;
    EXPECT_NE(log.find(SummaryBody(c.blocked, c.unblocked)), std::string::npos) << log;
    EXPECT_NE(log.find("[Exiting Main]"), std::string::npos) << log;
  }
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* want;  // the one line printed
  bool wantLog;
};

// Nothing is posted unless the argument says what is true: without one, or with one the
// reporter does not know, the server hears nothing.
TEST_F(ReportSystemTest, MissingOrUnknownArgumentPostsNothing) {
  const RefusedCase cases[] = {
      {"no argument", {}, "Insufficient Arguments to Call qvusbreport\n", false},
      {"unknown argument", {"status"}, "Unsupported Argument to Call qvusbreport\n", false},
      {"unknown argument in capitals", {"STATUS", "block"}, "Unsupported Argument to Call qvusbreport\n", false},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(QVUSBREPORT_BIN);
    PrepareAgent(agent);

    const RunResult r = RunReport(agent, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.want);
    EXPECT_TRUE(agent.Server().Requests().empty()) << agent.AgentLog();
    EXPECT_EQ(agent.AgentLog(), "");
  }
}

// A report that was not posted ends with status 1, so that a caller can tell.
TEST_F(ReportSystemTest, UnreachableServerIsPrintedAndEndsWithOne) {
  Agent agent(QVUSBREPORT_BIN);
  agent.Info().M_qvServerSecurePort = kClosedPort;
  agent.SetSlots({"", "127.0.0.2", kDeadAddress, "qvserver-a.test", ""});
  PrepareAgent(agent);

  const RunResult r = RunReport(agent, {"block"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "Failed to post usb report\n");
  EXPECT_TRUE(agent.RequestsFor("usbreport").empty());
  // One attempt per address, each in the access log.
  const auto lines = AccessLines(agent.AccessLog(), "POST usbreport");
  std::vector<std::string> servers;
  for (const AccessLine& l : lines) servers.push_back(l.Server);
  EXPECT_EQ(servers, (std::vector<std::string>{"127.0.0.2", kDeadAddress, "qvserver-a.test"})) << agent.AccessLog();
  EXPECT_NE(agent.AgentLog().find("[Failed to post usb report to server]"), std::string::npos) << agent.AgentLog();
}

TEST_F(ReportSystemTest, SecondInstanceLogsTheFirstAndPostsNothing) {
  Agent agent(QVUSBREPORT_BIN);
  PrepareAgent(agent);
  Behaviour hold;
  hold.NoAnswer = true;
  agent.Server().SetBehaviour("", "usbreport", hold);

  Process first = agent.Box().Spawn({agent.Program(), "block"});
  ASSERT_TRUE(agent.Server().WaitForRequests(1, std::chrono::seconds(30)));
  for (int i = 0; i < 500 && agent.RequestsFor("usbreport", "POST").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(agent.RequestsFor("usbreport", "POST").size(), 1u);

  const RunResult second = RunReport(agent, {"unblock"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");
  first.Signal(SIGKILL);
  first.Wait(std::chrono::seconds(10));

  EXPECT_EQ(agent.RequestsFor("usbreport", "POST").size(), 1u);
  const std::string log = agent.AgentLog();
  // One id, the holder's: the second reporter does not list itself.
  EXPECT_EQ(Count(log, "[Process Already Running as ID : ["), 1) << log;
  EXPECT_EQ(Count(log, "[Received Arguments : "), 2) << log;
  const size_t at = log.find("[Process Already Running as ID : [");
  const std::string listed = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(listed.find(' ', std::string("[Process Already Running as ID : [").size()), std::string::npos) << listed;
}

// Reporters started together: the one that takes the instance lock posts, the others give way
// at once with status 0, so each round the server hears exactly one report, never none. The
// post is held until the others have ended, so that all of them run while the lock is held.
TEST_F(ReportSystemTest, ReportersStartedTogetherPostExactlyOnce) {
  Agent agent(QVUSBREPORT_BIN);
  PrepareAgent(agent);
  constexpr int kRounds = 4;
  constexpr int kReporters = 3;
  const std::string dir = agent.Box().Scratch() + "/race";
  // One shell starts them all at once; each one's output and status land in dir.
  const std::string script =
      "for i in $(seq " + std::to_string(kReporters) +
      "); do ( \"$0\" block > \"$1/out.$i\"; echo $? > \"$1/status.tmp.$i\"; mv \"$1/status.tmp.$i\" "
      "\"$1/status.$i\" ) & done; wait";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    agent.Box().Remove(dir);
    agent.Box().MakeDir(dir);
    const std::string gate = "round" + std::to_string(round);
    // The winner's answer, status line included, comes only at the release: the reporter needs
    // no more than the status, so a held body alone would let it end early.
    Behaviour held;
    held.HoldUntilReleased = gate;
    agent.Server().SetBehaviour("", "usbreport", held);
    const size_t postsBefore = agent.RequestsFor("usbreport", "POST").size();
    const int gaveWayBefore = Count(agent.AgentLog(), "[Process Already Running as ID : [");

    Process all = agent.Box().Spawn({"bash", "-c", script, agent.Program(), dir});
    auto ended = [&] {
      int n = 0;
      for (int i = 1; i <= kReporters; ++i) n += agent.Box().Exists(dir + "/status." + std::to_string(i)) ? 1 : 0;
      return n;
    };
    for (int i = 0; i < 1500 && ended() < kReporters - 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ended(), kReporters - 1) << agent.AgentLog();
    agent.Server().Release(gate);
    const RunResult r = all.Wait(std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(agent.RequestsFor("usbreport", "POST").size(), postsBefore + 1) << agent.AgentLog();
    EXPECT_EQ(Count(agent.AgentLog(), "[Process Already Running as ID : [") - gaveWayBefore, kReporters - 1)
        << agent.AgentLog();
    for (int i = 1; i <= kReporters; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(agent.Box().ReadFile(dir + "/status." + std::to_string(i)), "0\n");
      EXPECT_EQ(agent.Box().ReadFile(dir + "/out." + std::to_string(i)), "");
    }
  }
}

// ---- Secrets and root certificates

const std::string kMasterKeyTable = kConf + "MasterKeyTable.json";
const std::string kDsRoot = kCerts + "VADuziVE.crt";
// The DS root certificate the agent holds before the run: any text, kept or replaced whole.
const std::string kOldDsRoot = "-----BEGIN CERTIFICATE-----\nold DS root\n-----END CERTIFICATE-----\n";

// The permission bits of a file in the sandbox, as stat prints them ("644").
std::string ModeOf(Agent& agent, const std::string& path) {
  const RunResult r = agent.Box().Run({"stat", "-c", "%a", "--", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

struct MasterKeyCase {
  const char* name;
  std::vector<std::string> spoil;  // run in the sandbox on the setting
  const char* reason;              // in the log line
};

// Without the master key every stored secret reads as empty. That is not damage: the agent's
// credentials stay byte for byte, nothing is enrolled, fetched or sent, and the run fails with
// the reason logged once. The resource id is unknown, which would otherwise enrol anew.
TEST_F(ReportSystemTest, UnusableMasterKeyLeavesTheCredentialsAndFails) {
  const MasterKeyCase cases[] = {
      {"readable by the group", {"chmod", "0640", kMasterKeyTable}, "readable by group or others"},
      {"another owner", {"chown", "4242", kMasterKeyTable}, "not owned by root"},
      {"missing", {"rm", "-f", "--", kMasterKeyTable}, "No such file or directory"},
  };
  for (const MasterKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(QVUSBREPORT_BIN);
    PrepareAgent(agent);
    agent.WriteSystemDetails(CommsSystemDetails());
    const std::string authProps = agent.Box().ReadFile(kAuthProps);
    const std::string key = agent.Box().ReadFile(kKeyFile);
    const std::string cert = agent.Box().ReadFile(kClientCert);
    const RunResult spoiled = agent.Box().Run(c.spoil);
    ASSERT_EQ(spoiled.status, 0) << spoiled.err;

    const RunResult r = RunReport(agent, {"block"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "Failed to post usb report\n");
    EXPECT_TRUE(agent.Server().Requests().empty()) << agent.AgentLog();
    EXPECT_EQ(agent.Box().ReadFile(kAuthProps), authProps);
    EXPECT_EQ(agent.Box().ReadFile(kKeyFile), key);
    EXPECT_EQ(agent.Box().ReadFile(kClientCert), cert);

    const std::string log = agent.AgentLog();
    EXPECT_EQ(Count(log, "Master key setting unusable"), 1) << log;
    EXPECT_NE(log.find("[Master key setting unusable, encryption and decryption disabled : " + kMasterKeyTable + " : "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(Count(log, "Removing"), 0) << log;
    EXPECT_EQ(Count(log, "Creating new private key"), 0) << log;
    EXPECT_NE(log.find("[Failed to post usb report to server]"), std::string::npos) << log;
  }
}

struct DsRootCase {
  const char* name;
  std::string scValue;
  std::optional<Behaviour> fetch;  // the DS root resource's answer; none: the server's own
  bool wantReplaced;
};

// A routed agent whose DS shows an expired certificate fetches the DS root certificate again
// while it asks for its auth-props. The old file stays until a complete new one arrived.
TEST_F(ReportSystemTest, FailedDsRootFetchKeepsTheOldRoot) {
  Behaviour cut = Reply(200, std::string(4000, 'c'));
  cut.DropAfterBytes = 100;
  const DsRootCase cases[] = {
      {"sc_value 1: the fetch fails on the certificate too", "1", std::nullopt, false},
      {"sc_value 0: the fetch is answered 500", "0", Reply(500), false},
      {"sc_value 0: the fetch is cut", "0", cut, false},
      {"sc_value 0: a new root arrives", "0", std::nullopt, true},
  };
  for (const DsRootCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvtools::emulator::Options options = ServerOptions();
    options.Certificates = {{"127.0.0.4", CertificateKind::Expired}};
    Agent agent(QVUSBREPORT_BIN, options);
    agent.Info().M_scValue = c.scValue;
    agent.Info().M_dsEnabled = "yes";
    agent.Info().M_dsRouteEnabled = "true";
    agent.SetDsSlots({"", "127.0.0.4", "", "", ""});
    PrepareAgent(agent);
    agent.Box().Remove(kAuthProps);
    agent.Box().WriteFile(kDsRoot, kOldDsRoot);
    const std::string dsRootPath = "client-data/4711/server-certificates/VADuziVE.crt";
    if (c.fetch) agent.Server().SetBehaviour("", dsRootPath, *c.fetch);

    const RunResult r = RunReport(agent, {"block"});
    EXPECT_FALSE(r.timedOut);
    const std::string log = agent.AgentLog();
    EXPECT_EQ(Count(log, "Requesting the DS Root certificate"), 1) << log;
    EXPECT_EQ(agent.Box().ReadFile(kDsRoot), c.wantReplaced ? agent.Ca() : kOldDsRoot) << log;
    EXPECT_EQ(Count(log, "Keeping the DS certificate file"), c.wantReplaced ? 0 : 1) << log;
  }
}

// The reporter runs with the caller's umask 000. A recovery fetches the management server's root
// certificate again (sc_value "0", every address shows a certificate of an unknown authority)
// and with it the missing DS root, and the auth-props are fetched anew: the roots, which the
// whole agent then trusts, come out 0644 and the auth-props 0600, whatever the umask.
TEST_F(ReportSystemTest, RootCertificateRecoveryUnderUmask000WritesExactModes) {
  qvtools::emulator::Options options = ServerOptions();
  for (const std::string& address : kAddresses) options.Certificates[address] = CertificateKind::UnknownAuthority;
  Agent agent(QVUSBREPORT_BIN, options);
  agent.Info().M_scValue = "0";
  PrepareAgent(agent);
  agent.Box().Remove(kAuthProps);
  ASSERT_FALSE(agent.Box().Exists(kDsRoot));

  const RunResult r = agent.Box().Run({"sh", "-c", "umask 000; exec \"$0\" block", agent.Program()});
  EXPECT_EQ(r.status, 0) << r.out << r.err << agent.AgentLog();
  EXPECT_EQ(agent.RequestsFor("client-data/server-certificates/VADuziVE.crt", "GET").size(), 1u) << agent.AgentLog();
  EXPECT_EQ(agent.RequestsFor("usbreport", "POST").size(), 1u) << agent.AgentLog();
  EXPECT_EQ(ModeOf(agent, kServerRoot), "644");
  EXPECT_EQ(ModeOf(agent, kDsRoot), "644");
  EXPECT_EQ(ModeOf(agent, kAuthProps), "600");
}

// The installer and the uninstaller run the reporter of the add-on's package from its unpack
// directory: the server hears "block" once and "unblock" once.
TEST_F(ReportSystemTest, InstallAndUninstallReportToTheServer) {
  Agent agent(QVUSBREPORT_BIN);
  PrepareAgent(agent);
  InstallThenUninstall(agent.Box(), UnpackAddOn(agent.Box(), QV_PACKAGE_TARBALL), kDir);

  const auto posts = agent.RequestsFor("usbreport", "POST");
  ASSERT_EQ(posts.size(), 2u) << agent.AgentLog();
  EXPECT_EQ(posts[0].Body, SummaryBody("2", ""));
  EXPECT_EQ(posts[1].Body, SummaryBody("", "2"));
}

}  // namespace
}  // namespace qvtest
