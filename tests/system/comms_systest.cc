// The communication library against the server emulator, seen as the agent's programs see it:
// a probe program in the sandbox sends, downloads or checks the proxy with a real agent tree
// (ServerInfo.json and its duplicate, SystemDetails.json, the master-key setting, certificates)
// and names from the sandbox's /etc/hosts, while the emulator listens on 127.0.0.2 to 127.0.0.6
// inside the sandbox's network and the test scripts it and reads what it received.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/crypto/authprops.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/store/agentsettings.h"
#include "qvutils/store/json.h"
#include "qvutils/store/serverinfofiles.h"
#include "qvutils/testing/crypto_test_support.h"
#include "tests/system/agenttree.h"
#include "tests/system/commsagent.h"
#include "tests/system/sandbox.h"
#include "tools/emulator/emulator.h"

namespace qvtest {
namespace {

class CommsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_SANDBOX(); }
};

// ---- Send

// The address a slot's text reaches: names as the sandbox's /etc/hosts maps them.
std::string Resolve(const std::string& slot) {
  static const std::map<std::string, std::string> names = {{"qvserver-a.test", "127.0.0.3"},
                                                           {"qvserver-flat.test", "127.0.0.5"},
                                                           {"qvserver.test", "127.0.0.6"},
                                                           {"qvds-b.test", "127.0.0.4"}};
  auto it = names.find(slot);
  return it == names.end() ? slot : it->second;
}

struct SendCase {
  const char* name;
  std::vector<std::string> slots;
  std::map<std::string, int> status;   // per address; the others answer 500
  std::string want;                    // the probe's result line
  std::vector<std::string> wantTried;  // slot texts requested, in order
  std::string wantLastAccess;          // in memory and in both files
  std::vector<std::string> wantGone;   // credential files deleted
  int wantSkips;                       // "Empty ServerName or Same as previous" lines
  std::vector<std::string> dsSlots;    // routed through the DS when given
};

TEST_F(CommsSystemTest, SendFailsOverInSlotOrder) {
  const std::string k404 = "HTTP Get Status Code - 404 Not found 211";
  const SendCase cases[] = {
      // The start-up clears the stored last access name: slot 0 is never asked first.
      {"stored last access name not asked; 200 on slot 3 after an empty slot: slot 4 untried",
       {"qvserver.test", "127.0.0.2", "", "qvserver-a.test", "127.0.0.4"},
       {{"127.0.0.3", 200}},
       "No Error 0",
       {"127.0.0.2", "qvserver-a.test"},
       "qvserver-a.test",
       {},
       2,
       {}},
      {"a repeated slot is requested once",
       {"qvserver.test", "127.0.0.2", "127.0.0.2", "qvserver-flat.test", "127.0.0.4"},
       {{"127.0.0.5", 200}},
       "No Error 0",
       {"127.0.0.2", "qvserver-flat.test"},
       "qvserver-flat.test",
       {},
       2,
       {}},
      {"401 deletes auth-props, 403 the key, then 200",
       {"qvserver.test", "127.0.0.2", "qvserver-a.test", "127.0.0.4", ""},
       {{"127.0.0.2", 401}, {"127.0.0.3", 403}, {"127.0.0.4", 200}},
       "No Error 0",
       {"127.0.0.2", "qvserver-a.test", "127.0.0.4"},
       "127.0.0.4",
       {kAuthProps, kKeyFile},
       1,
       {}},
      {"404 stops at once",
       {"qvserver.test", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       {{"127.0.0.2", 404}},
       k404,
       {"127.0.0.2"},
       "",
       {},
       1,
       {}},
      {"all failing, one address unreachable",
       {"qvserver.test", kDeadAddress, "127.0.0.2", "qvserver-a.test", "127.0.0.4"},
       {{"127.0.0.4", 503}},
       "HTTP Post Status Code - Not 200 OK 202",
       {kDeadAddress, "127.0.0.2", "qvserver-a.test", "127.0.0.4"},
       "",
       {},
       1,
       {}},
      {"routed: the DS addresses on the management server's port",
       {"127.0.0.2", "127.0.0.3", "", "", ""},
       {{"127.0.0.5", 200}},
       "No Error 0",
       {"qvds-b.test", "127.0.0.5"},
       "127.0.0.5",
       {},
       1,
       {"", "qvds-b.test", "127.0.0.5", "127.0.0.6", ""}},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(COMMS_PROBE_BIN);
    agent.SetSlots(c.slots);
    const bool routed = !c.dsSlots.empty();
    if (routed) {
      agent.SetDsSlots(c.dsSlots);
      agent.Info().M_dsEnabled = "yes";
      agent.Info().M_dsRouteEnabled = "true";
    }
    agent.WriteServerInfo();
    agent.Enrolled();
    agent.Server().SetBehaviour("", "usbreport", Reply(500));
    for (const auto& [address, status] : c.status) agent.Server().SetBehaviour(address, "usbreport", Reply(status));
    const std::string body = "{\"usb\":\"block\",\"case\":\"" + std::string(c.name) + "\"}";

    const Agent::Outcome o = agent.Send("usbreport", body);
    EXPECT_EQ(o.Result(), c.want) << o.run.out << o.run.err;

    std::vector<std::string> wantReached;
    for (const std::string& slot : c.wantTried)
      if (slot != kDeadAddress) wantReached.push_back(Resolve(slot));
    const auto posts = agent.RequestsFor("usbreport", "POST");
    EXPECT_EQ(Agent::AddressesOf(posts), wantReached);
    for (const auto& r : posts) {
      EXPECT_EQ(r.Body, body);
      EXPECT_EQ(Header(r, "Content-Type"), "application/json");
      EXPECT_TRUE(r.ClientCertificateVerified);
      EXPECT_NE(r.ClientCertificateSubject.find("CN=qv-test-client"), std::string::npos);
      EXPECT_EQ(Header(r, "Authorization").rfind("Basic ", 0), 0u);
    }
    for (const std::string& file : {kAuthProps, kKeyFile}) {
      const bool gone = std::find(c.wantGone.begin(), c.wantGone.end(), file) != c.wantGone.end();
      EXPECT_EQ(agent.Box().Exists(file), !gone) << file;
    }
    const std::string agentLog = agent.AgentLog();
    EXPECT_EQ(Count(agentLog, "Empty ServerName or Same as previous. Looking for next ServerName."), c.wantSkips);

    // The last access name of the side the addresses came from; the management server's is
    // cleared at start-up and the DS's is unused when not routed. An empty name never clears
    // the stored one.
    const std::string side = routed ? "dsserverlastaccessname" : "serverlastaccessname";
    const std::string other = routed ? "serverlastaccessname" : "dsserverlastaccessname";
    EXPECT_EQ(o.fields.at(side), c.wantLastAccess);
    EXPECT_EQ(o.fields.at(other), "");
    const std::string wantStored = c.wantLastAccess.empty() ? c.slots[0] : c.wantLastAccess;
    for (const char* file : {"ServerInfo.json", "DupServerInfo.json"})
      EXPECT_EQ(agent.StoredJson(kConf + file).value(side, "<absent>"), wantStored) << file;

    // One access-log line per attempt, the address as its slot names it and the server's port,
    // except a 404's; all written in one flush under the log's lock.
    const std::vector<AccessLine> attempts = AccessLines(agent.AccessLog(), "POST ");
    std::vector<std::string> wantLines = c.wantTried;
    if (c.want == k404) wantLines.pop_back();
    ASSERT_EQ(attempts.size(), wantLines.size()) << agent.AccessLog();
    for (size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].Server, wantLines[i]);
      EXPECT_EQ(attempts[i].Port, agent.Port());
      EXPECT_EQ(attempts[i].Request, "POST usbreport");
      // No answer: empty status and size; an answer: its status and the body's length.
      const bool answered = wantLines[i] != kDeadAddress;
      EXPECT_EQ(attempts[i].Status.empty(), !answered) << attempts[i].Status;
      EXPECT_EQ(attempts[i].Size, answered ? std::to_string(body.size()) : "");
    }
    EXPECT_EQ(Count(agentLog, "Proceeding to lock : httpaccess"), 1) << agentLog;
    EXPECT_FALSE(agent.Box().Exists(kDir + "/data/locks/httpaccess.lock"));
  }
}

// ---- Enrolment

std::string Mode(Sandbox& sb, const std::string& path) {
  return Lines(sb.Run({"/usr/bin/stat", "-c", "%a", path}).out + "\n").front();
}

TEST_F(CommsSystemTest, EnrolsFromNothingThenReusesTheCredentials) {
  Agent agent(COMMS_PROBE_BIN);
  agent.WriteServerInfo();  // no key, no client certificate, no auth-props, no resource id
  agent.Server().SetBehaviour("", "usbreport", Reply(200));

  const Agent::Outcome first = agent.Send("usbreport");
  EXPECT_EQ(first.Result(), "No Error 0") << first.run.out << first.run.err;
  // The server named the agent's resource id (in memory only).
  EXPECT_EQ(first.fields.at("resourceid"), kResourceId);

  const auto signedCerts = agent.Server().SignedCertificates();
  ASSERT_EQ(signedCerts.size(), 1u);
  EXPECT_EQ(signedCerts[0].CommonName, "qv test host");
  const nlohmann::json request = nlohmann::json::parse(signedCerts[0].RequestJson);
  EXPECT_EQ(request.value("ComputerName", ""), "qv test host");
  EXPECT_EQ(request.value("CustomerId", ""), "4711");
  EXPECT_EQ(request.value("uniqueValue", ""), "uv-8c1e");
  EXPECT_FALSE(request.contains("ResourceId"));
  ASSERT_EQ(agent.RequestsFor("servlets/agentAuthPropsRequest", "GET").size(), 1u);
  const std::string authQuery = agent.RequestsFor("servlets/agentAuthPropsRequest")[0].Query;
  EXPECT_NE(authQuery.find("ComputerName=qv+test+host"), std::string::npos) << authQuery;

  // The report went out with the new client certificate and basic auth "1" with the token.
  const auto posts = agent.RequestsFor("usbreport", "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].ClientCertificateVerified);
  EXPECT_NE(posts[0].ClientCertificateSubject.find("CN=qv test host"), std::string::npos)
      << posts[0].ClientCertificateSubject;
  EXPECT_EQ(Header(posts[0], "Authorization"), "Basic " + Base64("1:" + kToken));

  for (const std::string& file : {kKeyFile, kClientCert, kAuthProps}) {
    ASSERT_TRUE(agent.Box().Exists(file)) << file;
    EXPECT_EQ(Mode(agent.Box(), file), "600") << file;
  }
  // The key and the certificate are kept encrypted, never as PEM text.
  EXPECT_EQ(agent.Box().ReadFile(kKeyFile).find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(agent.Box().ReadFile(kClientCert).find("CERTIFICATE"), std::string::npos);
  const std::string key = agent.Box().ReadFile(kKeyFile);
  const std::string cert = agent.Box().ReadFile(kClientCert);

  // The agent records the resource id the server named (its own service does this); the next
  // run finds everything in place and only reports.
  ad::SystemDetails details;
  details.M_localMachineName = "qv test host";
  details.M_uniqueValue = "uv-8c1e";
  details.M_qvAgentResourceId = first.fields.at("resourceid");
  agent.WriteSystemDetails(details);
  agent.Server().ClearRequests();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("reuse run " + std::to_string(run));
    const Agent::Outcome again = agent.Send("usbreport");
    EXPECT_EQ(again.Result(), "No Error 0") << again.run.out << again.run.err;
  }
  EXPECT_EQ(agent.Server().SignedCertificates().size(), 1u);
  EXPECT_TRUE(agent.RequestsFor("ClientCSRSigningServlet").empty());
  EXPECT_TRUE(agent.RequestsFor("servlets/agentAuthPropsRequest").empty());
  const auto reused = agent.RequestsFor("usbreport", "POST");
  ASSERT_EQ(reused.size(), 2u);
  for (const auto& r : reused) {
    EXPECT_TRUE(r.ClientCertificateVerified);
    EXPECT_EQ(Header(r, "Authorization"), "Basic " + Base64("1:" + kToken));
  }
  EXPECT_EQ(agent.Box().ReadFile(kKeyFile), key);
  EXPECT_EQ(agent.Box().ReadFile(kClientCert), cert);
}

// ---- Certificate recovery

struct RecoveryCase {
  const char* name;
  std::string scValue;
  std::vector<std::string> slots;
  std::map<std::string, CertificateKind> certificates;  // per address; others trusted
  std::string want;
  std::string wantCertCode;  // in memory and in ServerInfo.json
  int reportStatus;          // the report's answer on 127.0.0.3
  bool wantRefetched;        // VADuziVE-Server.crt fetched again, verification relaxed
  size_t wantPosts;
};

TEST_F(CommsSystemTest, CertificateRecovery) {
  const std::map<std::string, CertificateKind> allUnknown = {{"127.0.0.2", CertificateKind::UnknownAuthority},
                                                             {"127.0.0.3", CertificateKind::UnknownAuthority},
                                                             {"127.0.0.4", CertificateKind::UnknownAuthority},
                                                             {"127.0.0.5", CertificateKind::UnknownAuthority},
                                                             {"127.0.0.6", CertificateKind::UnknownAuthority}};
  const std::vector<std::string> five = {"127.0.0.2", "qvserver-a.test", "127.0.0.4", "qvserver-flat.test",
                                         "qvserver.test"};
  const RecoveryCase cases[] = {
      {"sc_value 0: fetched again, relaxed, one repeat", "0", five, allUnknown, "No Error 0", "", 200, true, 1},
      {"sc_value 1: the code is stored, nothing fetched", "1", five, allUnknown,
       "HTTP Post Status Code - Not 200 OK 202", "92002", 200, false, 0},
      {"a certificate failure then a 500: no recovery",
       "0",
       {"127.0.0.2", "qvserver-a.test", "", "", ""},
       {{"127.0.0.2", CertificateKind::UnknownAuthority}},
       "HTTP Post Status Code - Not 200 OK 202",
       "",
       500,
       false,
       1},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvtools::emulator::Options options = ServerOptions();
    options.Certificates = c.certificates;
    Agent agent(COMMS_PROBE_BIN, options);
    agent.Info().M_scValue = c.scValue;
    agent.SetSlots(c.slots);
    agent.WriteServerInfo();
    agent.Enrolled();
    agent.Server().SetBehaviour("127.0.0.3", "usbreport", Reply(c.reportStatus));
    // The root certificate the server hands out now: the CA behind the failing certificates.
    const std::string otherCa = ReadHostFile(agent.Server().OtherCaCertificate());
    agent.Server().SetBehaviour("", "client-data/server-certificates/VADuziVE.crt", Reply(200, otherCa));

    const Agent::Outcome o = agent.Send("usbreport");
    EXPECT_EQ(o.Result(), c.want) << o.run.out << o.run.err;

    const auto fetches = agent.RequestsFor("client-data/server-certificates/VADuziVE.crt", "GET");
    EXPECT_EQ(fetches.size(), c.wantRefetched ? 1u : 0u) << agent.AgentLog();
    EXPECT_EQ(agent.Box().ReadFile(kServerRoot), c.wantRefetched ? otherCa : agent.Ca());
    // Reset at start-up; relaxed in memory by the recovery only.
    EXPECT_EQ(o.fields.at("InsecureSkipVerify"), c.wantRefetched ? "true" : "false");
    EXPECT_EQ(agent.RequestsFor("usbreport", "POST").size(), c.wantPosts);
    const std::string log = agent.AgentLog();
    EXPECT_EQ(Count(log, "Removing the local QV certificate file"), c.wantRefetched ? 1 : 0);
    // One repeat after recovery at most: no third pass.
    EXPECT_EQ(Count(log, "Entered HttpSender.Send()"), c.wantRefetched ? 2 : 1);

    EXPECT_EQ(o.fields.at("qvCertErrorCode"), c.wantCertCode);
    const nlohmann::json stored = agent.StoredJson(kConf + "ServerInfo.json");
    EXPECT_EQ(stored.value("qvCertErrorCode", ""), c.wantCertCode);
    // The relaxed verification lives in memory only.
    EXPECT_NE(stored.value("InsecureSkipVerify", ""), "true");
  }
}

// ---- Downloads

const std::string kRemote = "client-data/packages/usbpolicy.bin";
const std::string kLocal = kDir + "/data/usbpolicy.bin";
const std::string kLm = "Tue, 15 Dec 2026 10:00:00 GMT";

std::string Body1000() {
  std::string body;
  for (int i = 0; body.size() < 1000; ++i) body += static_cast<char>('a' + i % 26);
  return body;
}

struct ResumeCase {
  const char* name;
  size_t partial;         // bytes of the body already in the partial file
  std::string storedLm;   // the Last-Modified remembered for the partial file
  std::string wantRange;  // the GET's Range header
  std::string wantSize;   // the access-log line's size
  bool wantKept;          // the partial file's bytes kept in the result
};

TEST_F(CommsSystemTest, DownloadResumesOrDiscardsThePartialFile) {
  const ResumeCase cases[] = {
      {"unchanged: resumed from byte 100", 100, kLm, "bytes=100-999", "100-999/1000", true},
      // Discarded, then asked for from its (new, empty) start.
      {"changed Last-Modified: the partial file is discarded", 100, "Mon, 14 Dec 2026 09:00:00 GMT", "bytes=0-999",
       "0-999/1000", false},
      {"a partial file as long as the resource is fetched again", 1000, kLm, "", "1000", false},
  };
  const std::string body = Body1000();
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(COMMS_PROBE_BIN);
    agent.WriteServerInfo();
    agent.Enrolled();
    agent.Server().SetResource(kRemote, body, kLm);
    // The partial file's first bytes differ from the body's: a resumed download keeps them.
    agent.Box().WriteFile(kLocal + ".tmp", std::string(c.partial, '#'));
    agent.Box().WriteFile(kLastModified, "{\n\t\"" + kRemote + ".tmp\": \"" + c.storedLm + "\"\n}");

    const Agent::Outcome o = agent.Receive(kRemote, kLocal);
    EXPECT_EQ(o.Result(), "No Error 0") << o.run.out << o.run.err;

    const auto gets = agent.RequestsFor(kRemote, "GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(Header(gets[0], "Range"), c.wantRange);
    const std::string want = c.wantKept ? std::string(c.partial, '#') + body.substr(c.partial) : body;
    EXPECT_EQ(agent.Box().ReadFile(kLocal), want);
    EXPECT_FALSE(agent.Box().Exists(kLocal + ".tmp"));

    const auto lines = AccessLines(agent.AccessLog(), "GET " + kRemote);
    ASSERT_EQ(lines.size(), 1u) << agent.AccessLog();
    EXPECT_EQ(lines[0].Size, c.wantSize);
    // The finished download forgets the partial file's Last-Modified.
    const nlohmann::json stored = agent.StoredJson(kLastModified);
    EXPECT_FALSE(stored.contains(kRemote + ".tmp")) << stored.dump();
    EXPECT_EQ(stored.value(kRemote, ""), kLm) << stored.dump();
  }
}

TEST_F(CommsSystemTest, DownloadUnmodifiedIs205AndLeavesLastModifiedAsItWas) {
  Agent agent(COMMS_PROBE_BIN);
  agent.WriteServerInfo();
  agent.Enrolled();
  agent.Server().SetResource(kRemote, Body1000(), kLm);
  const std::string stored = "{\n\t\"" + kRemote + "\": \"" + kLm + "\"\n}";
  agent.Box().WriteFile(kLastModified, stored);

  const Agent::Outcome o = agent.Receive(kRemote, kLocal, 1);
  EXPECT_EQ(o.Result(), "HTTP Get Status Code - 304 Unmodified 205") << o.run.out << o.run.err;
  const auto gets = agent.RequestsFor(kRemote, "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(Header(gets[0], "If-Modified-Since"), kLm);
  EXPECT_FALSE(agent.Box().Exists(kLocal));
  EXPECT_EQ(agent.Box().ReadFile(kLastModified), stored);
  EXPECT_EQ(o.fields.at("serverlastaccessname"), "127.0.0.2");
  const auto lines = AccessLines(agent.AccessLog(), "GET " + kRemote);
  ASSERT_EQ(lines.size(), 1u) << agent.AccessLog();
  EXPECT_EQ(lines[0].Size, "");
  EXPECT_NE(lines[0].Remarks.find("Content UnModified " + kLocal), std::string::npos) << lines[0].Remarks;
}

TEST_F(CommsSystemTest, SecondDownloadOfTheSameFileWaitsAndTakesTheFirstOutcome) {
  Agent agent(COMMS_PROBE_BIN);
  agent.WriteServerInfo();
  agent.Enrolled();
  const std::string body = Body1000();
  Behaviour held;
  held.Body = body;
  held.LastModified = kLm;
  // The first download stops halfway, holding its lock, until the second one waits for it.
  held.StallAfterBytes = body.size() / 2;
  held.StallUntilReleased = "second waits";
  agent.Server().SetBehaviour("", kRemote, held);

  Process first = agent.SpawnProbe({"receive", kRemote, kLocal, "0"});
  ASSERT_TRUE(agent.Server().WaitForRequests(1, std::chrono::seconds(30)));
  // The first has its lock (it asked the server); the second finds it taken.
  for (int i = 0; i < 1500 && agent.RequestsFor(kRemote, "GET").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(agent.RequestsFor(kRemote, "GET").size(), 1u);
  Process secondProcess = agent.SpawnProbe({"receive", kRemote, kLocal, "0"});
  for (int i = 0; i < 3000 && Count(agent.AgentLog(), "File is already being downloaded.") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  agent.Server().Release("second waits");
  const RunResult firstRun = first.Wait(std::chrono::seconds(60));
  Agent::Outcome second{secondProcess.Wait(std::chrono::seconds(60)), {}};
  second.fields = ParseFields(second.run.out);

  EXPECT_EQ(ParseFields(firstRun.out)["result"], "No Error 0") << firstRun.out << firstRun.err << agent.AgentLog();
  EXPECT_EQ(second.Result(), "No Error 0") << second.run.out << second.run.err;
  // One download went to the server; the second process only waited for the lock.
  EXPECT_EQ(agent.RequestsFor(kRemote, "GET").size(), 1u);
  EXPECT_EQ(agent.Box().ReadFile(kLocal), body);
  const std::string log = agent.AgentLog();
  EXPECT_EQ(Count(log, "File is already being downloaded."), 1) << log;
  EXPECT_EQ(Count(log, "Other download succeeded. Returning success."), 1) << log;
}

struct SkipDsCase {
  const char* name;
  std::string route;
  std::vector<std::string> wantAddresses;  // where the GET went, on the management server's port
};

TEST_F(CommsSystemTest, SkipDsDownloadsFromTheManagementServerPort) {
  const SkipDsCase cases[] = {
      {"routing off: the management server's addresses", "false", {"127.0.0.2"}},
      {"routing on: the DS addresses", "true", {"127.0.0.4"}},
  };
  for (const SkipDsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(COMMS_PROBE_BIN);
    agent.SetSlots({"", "127.0.0.2", "qvserver-a.test", "", ""});
    agent.SetDsSlots({"", "qvds-b.test", "127.0.0.5", "", ""});
    agent.Info().M_dsEnabled = "yes";
    agent.Info().M_dsRouteEnabled = c.route;
    agent.Info().M_skipDs = "true";
    // As the agent's own file holds it; the direct download puts back what it found.
    agent.Info().M_isReceiveFromServer = "false";
    agent.WriteServerInfo();
    agent.Enrolled();
    agent.Server().SetResource(kRemote, Body1000(), kLm);

    const Agent::Outcome o = agent.Receive(kRemote, kLocal);
    EXPECT_EQ(o.Result(), "No Error 0") << o.run.out << o.run.err;
    EXPECT_EQ(Agent::AddressesOf(agent.RequestsFor(kRemote, "GET")), c.wantAddresses) << agent.AgentLog();
    EXPECT_EQ(agent.Box().ReadFile(kLocal), Body1000());
    EXPECT_EQ(o.fields.at("enabledistributionserver"), "yes");
    EXPECT_EQ(o.fields.at("isreceivefromserver"), "false");
    const auto lines = AccessLines(agent.AccessLog(), "GET " + kRemote);
    ASSERT_EQ(lines.size(), 1u) << agent.AccessLog();
    EXPECT_EQ(lines[0].Port, agent.Port());
    // One flush, ending with the note about the direct download.
    const std::string access = agent.AccessLog();
    const std::string note =
        " Receive And Write Data Directly From the QV Server, irrespective of whether DS is Enabled or Not";
    EXPECT_EQ(Count(access, note), 1) << access;
    EXPECT_EQ(access.rfind(note) + note.size(), access.find_last_not_of('\n') + 1) << access;
  }
}

// ---- The proxy check

struct ProxyCase {
  const char* name;
  int addressCheckStatus;  // the management server's answer to the probe
  std::string want;        // M_isProxyNeeded afterwards, in memory
};

TEST_F(CommsSystemTest, ProxyCheckAfterAFailedSendThroughTinyproxy) {
  const ProxyCase cases[] = {
      {"the probe gets 404: no proxy needed", 404, "no"},
      {"the probe gets 200 everywhere: the proxy is needed", 200, "yes"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(COMMS_PROBE_BIN);
    const std::string conf = agent.Box().Scratch() + "/tinyproxy.conf";
    const std::string proxyLog = agent.Box().Scratch() + "/tinyproxy.log";
    agent.Box().WriteFile(conf,
                          "Port 8888\nListen 127.0.0.1\nTimeout 60\nMaxClients 10\nLogLevel Info\n"
                          "LogFile \"" +
                              proxyLog + "\"\nAllow 127.0.0.1\n");
    Process proxy = agent.Box().Spawn({"tinyproxy", "-d", "-c", conf});
    for (int i = 0; i < 100 && agent.Box().Run({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8888"}).status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(proxy.Running()) << proxy.Wait(std::chrono::seconds(1)).err;

    agent.SetSlots({"", "127.0.0.2", "qvserver-a.test", "", ""});
    agent.Info().M_proxyEnabled = "yes";
    agent.Info().M_proxyServerName = "127.0.0.1:8888";
    agent.Info().M_isProxyNeeded = "yes";
    agent.WriteServerInfo();
    agent.Enrolled();
    agent.Server().SetBehaviour("", "usbreport", Reply(500));
    agent.Server().SetBehaviour("", "client-data/ipaddrchk.xml", Reply(c.addressCheckStatus));

    const Agent::Outcome o = agent.Send("usbreport");
    EXPECT_EQ(o.Result(), "HTTP Post Status Code - Not 200 OK 202") << o.run.out << o.run.err;
    EXPECT_EQ(o.fields.at("isProxyNeeded"), c.want);
    // The outcome stays in memory: the files keep what they held.
    for (const char* file : {"ServerInfo.json", "DupServerInfo.json"})
      EXPECT_EQ(agent.StoredJson(kConf + file).value("isProxyNeeded", ""), "yes") << file;

    // The reports went through the proxy (a tunnel each), the probe went direct: the probe's
    // requests reached the server, but no tunnel more than the reports' was opened.
    const auto posts = agent.RequestsFor("usbreport", "POST");
    EXPECT_EQ(posts.size(), 2u);
    const auto probes = agent.RequestsFor("client-data/ipaddrchk.xml", "GET");
    EXPECT_EQ(probes.size(), c.addressCheckStatus == 404 ? 1u : 2u);
    const std::string tunnels = agent.Box().ReadFile(proxyLog);
    EXPECT_EQ(Count(tunnels, "): CONNECT "), 2) << tunnels;
  }
}

}  // namespace
}  // namespace qvtest
