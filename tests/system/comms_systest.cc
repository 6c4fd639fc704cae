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
#include "qvutils/agentsettings.h"
#include "qvutils/crypto/authprops.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/crypto/test_support.h"
#include "qvutils/json.h"
#include "qvutils/serverinfofiles.h"
#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"
#include "tools/emulator/emulator.h"

namespace qvtest {
namespace {

using qvtools::emulator::Behaviour;
using qvtools::emulator::CertificateKind;
using qvtools::emulator::Emulator;
using qvtools::emulator::ReceivedRequest;
using qvtools::emulator::Reply;
namespace ad = qvutils::agentdetails;

const std::string kDir = qvutils::kDefaultAgentDirectory;
const std::string kConf = kDir + "/conf/";
const std::string kCerts = kDir + "/data/certificates/";
const std::string kAuthProps = kDir + "/data/auth-props.json";
const std::string kKeyFile = kCerts + "certpk.crt";
const std::string kClientCert = kCerts + "clientcert.crt";
const std::string kServerRoot = kCerts + "VADuziVE-Server.crt";
const std::string kLastModified = kDir + "/data/LastModified.json";
const std::string kInstallTime = "1700000123";
const std::string kToken = "agent-token-4711";
const std::string kResourceId = "31337";

// The emulator's addresses; the names below resolve to some of them in the sandbox only.
const std::vector<std::string> kAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
const std::string kHosts =
    "127.0.0.1\tlocalhost\n"
    "127.0.0.3\tqvserver-a.test\n"
    "127.0.0.5\tqvserver-flat.test\n"
    "127.0.0.6\tqvserver.test\n"
    "127.0.0.4\tqvds-b.test\n";
// Where nothing listens: a port of no service, an address of no server.
const std::string kClosedPort = "1";
const std::string kDeadAddress = "127.0.0.9";

using Fields = std::map<std::string, std::string>;

Fields ParseFields(const std::string& out) {
  Fields fields;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      // "name: " with an empty value loses its blank to nothing, so take "name:" too.
      if (!line.empty() && line.back() == ':') fields[line.substr(0, line.size() - 1)] = "";
      continue;
    }
    fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The whole management server: its servlets, certificates, address check and report resource,
// checking the agent's basic auth against kToken.
qvtools::emulator::Options ServerOptions() {
  qvtools::emulator::Options options;
  options.Server = qvtools::emulator::ServerSide{kInstallTime, "", kToken, kResourceId, false};
  return options;
}

// One agent on one machine: the sandbox with the agent tree, the emulator in its network.
class Agent {
 public:
  explicit Agent(qvtools::emulator::Options options = ServerOptions()) {
    OverlayAgentPaths(m_sb);
    MakeAgentDirectory(m_sb, kDir);
    WriteAgentSettings(m_sb, qvutils::kAgentSettingsFile, kDir);
    InstallMasterKeyTable(m_sb, kDir);
    m_sb.WriteFile("/etc/hosts", kHosts);
    // The probe runs under the reporter's name, as an agent program whose locks others wait for.
    m_probe = m_sb.Scratch() + "/qvusbreport";
    m_sb.Symlink(COMMS_PROBE_BIN, m_probe);

    // The server's copy of the agent's master-key setting, kept 0600 as the crypto code demands.
    const std::string keyTable = qvutils::crypto::testing::InstallMasterKeyTable(m_sb.Scratch() + "/server");
    if (options.Server) options.Server->MasterKeyTable = keyTable;
    options.Addresses = kAddresses;
    options.CertificateNames = {"qvserver-a.test", "qvserver-flat.test", "qvserver.test", "qvds-b.test"};
    std::string error;
    m_sb.InNetwork([&] { m_emulator = Emulator::Start(options, &error); });
    if (!m_emulator) throw std::runtime_error("emulator: " + error);
    m_ca = ReadHostFile(m_emulator->CaCertificate());

    m_info.M_qvServerProtocol = "https";
    m_info.M_qvServerPort = kClosedPort;
    m_info.M_qvServerSecurePort = std::to_string(m_emulator->Port());
    m_info.M_dsServerProtocol = "https";
    m_info.M_dsPort = kClosedPort;
    m_info.M_dsSecurePort = kClosedPort;
    m_info.M_qvCustomerId = "4711";
    m_info.M_qvInstallTime = kInstallTime;
    m_info.M_dsEnabled = "no";
    m_info.M_resumeDownload = "1";
    m_info.M_scValue = "1";
    m_info.M_connectionReceiveTimeout = "10";
    SetSlots({"", "127.0.0.2", "qvserver-a.test", "qvserver-flat.test", "qvserver.test"});
    // The values the agent's install left: the same token as the server's auth-props hold.
    const auto [value1, value2] = qvtools::emulator::MakeAuthValues(kToken, keyTable);
    m_info.M_value1 = value1;
    m_info.M_value2 = value2;

    ad::SystemDetails details;
    details.M_localMachineName = "qv test host";
    details.M_uniqueValue = "uv-8c1e";
    WriteSystemDetails(details);
    m_sb.WriteFile(kServerRoot, m_ca);
  }

  Sandbox& Box() { return m_sb; }
  Emulator& Server() { return *m_emulator; }
  ad::ServerInfo& Info() { return m_info; }
  const std::string& Ca() const { return m_ca; }
  std::string Port() const { return std::to_string(m_emulator->Port()); }

  void SetSlots(const std::vector<std::string>& slots) {
    for (size_t i = 0; i < ad::ServerAddressFields.size(); ++i) m_info.*ad::ServerAddressFields[i] = slots.at(i);
  }
  void SetDsSlots(const std::vector<std::string>& slots) {
    for (size_t i = 0; i < ad::DSAddressFields.size(); ++i) m_info.*ad::DSAddressFields[i] = slots.at(i);
  }

  // Both server-information files from Info().
  void WriteServerInfo() {
    const std::string text = qvutils::JsonMarshalIndent(m_info, "", "\t");
    m_sb.WriteFile(kConf + "ServerInfo.json", text, 0600);
    m_sb.WriteFile(kConf + "DupServerInfo.json", text, 0600);
  }
  void WriteSystemDetails(const ad::SystemDetails& details) {
    m_sb.WriteFile(kConf + "SystemDetails.json", qvutils::JsonMarshalIndent(details, "", "\t"), 0600);
  }
  nlohmann::json StoredJson(const std::string& path) { return nlohmann::json::parse(m_sb.ReadFile(path)); }

  // An agent that enrolled before: its key and client certificate (the emulator's own client
  // identity, stored encrypted as the agent keeps them), its auth-props and resource id.
  void Enrolled() {
    ad::SystemDetails details;
    details.M_localMachineName = "qv test host";
    details.M_uniqueValue = "uv-8c1e";
    details.M_qvAgentResourceId = kResourceId;
    WriteSystemDetails(details);
    m_sb.WriteFile(kKeyFile, qvutils::crypto::EncryptWithSalt(ReadHostFile(m_emulator->ClientKey()), kInstallTime),
                   0600);
    m_sb.WriteFile(kClientCert,
                   qvutils::crypto::EncryptWithSalt(ReadHostFile(m_emulator->ClientCertificate()), kInstallTime), 0600);
    const auto [value1, value2] = m_emulator->AuthValues();
    qvutils::crypto::AuthPropsDetails props{kResourceId, value1, value2};
    m_sb.WriteFile(kAuthProps, qvutils::JsonMarshalIndent(props, "", "\t"), 0600);
  }

  struct Outcome {
    RunResult run;
    Fields fields;
    std::string Result() const {
      auto it = fields.find("result");
      return it == fields.end() ? "<no result>" : it->second;
    }
  };

  Outcome Probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {m_probe};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = std::chrono::seconds(90);
    Outcome o{m_sb.Run(argv, options), {}};
    o.fields = ParseFields(o.run.out);
    EXPECT_EQ(o.run.status, 0) << o.run.out << o.run.err;
    return o;
  }
  Process SpawnProbe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {m_probe};
    argv.insert(argv.end(), args.begin(), args.end());
    return m_sb.Spawn(argv);
  }
  Outcome Send(const std::string& resource, const std::string& body = "{\"usb\":\"block\"}", int selector = 1) {
    m_sb.WriteFile(m_sb.Scratch() + "/body", body);
    return Probe({"send", resource, std::to_string(selector), m_sb.Scratch() + "/body"});
  }
  Outcome Receive(const std::string& remote, const std::string& local, int mode = 0) {
    return Probe({"receive", remote, local, std::to_string(mode)});
  }

  // The text of the named log file below logs/ ("" when there is none).
  std::string LogFile(const std::string& prefix) {
    for (const std::string& name : Lines(m_sb.Run({"/bin/ls", kDir + "/logs/"}).out))
      if (name.rfind(prefix, 0) == 0 && name.find(".lock") == std::string::npos)
        return m_sb.ReadFile(kDir + "/logs/" + name);
    return "";
  }
  std::string AccessLog() { return LogFile("httpaccess"); }
  std::string AgentLog() { return LogFile("qvusb"); }

  // The requests for path (given without leading "/"; the agent may send several), in arrival order.
  std::vector<ReceivedRequest> RequestsFor(const std::string& path, const std::string& method = "") {
    std::vector<ReceivedRequest> out;
    for (const auto& r : m_emulator->Requests()) {
      std::string p = r.Path;
      p.erase(0, p.find_first_not_of('/'));
      if (p == path && (method.empty() || r.Method == method)) out.push_back(r);
    }
    return out;
  }
  static std::vector<std::string> AddressesOf(const std::vector<ReceivedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.Address);
    return out;
  }

 private:
  Sandbox m_sb;
  std::unique_ptr<Emulator> m_emulator;
  std::string m_probe;
  std::string m_ca;
  ad::ServerInfo m_info;
};

std::string Base64(const std::string& text) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? digits[n & 63] : '=';
  }
  return out;
}

std::string Header(const ReceivedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// One line of "httpaccess" cut into its columns (fixed widths, blanks between), trimmed.
struct AccessLine {
  std::string Server, Port, Request, Status, Size, Remarks;
};
std::vector<AccessLine> AccessLines(const std::string& log, const std::string& requestPrefix) {
  // DATE TIME PROCESS SERVER_NAME PORT PROTOCOL PROXY DS IF_MODIFIED_SINCE REQUEST_URI STATUS
  // CONTENT_TYPE SIZE LATENCY, then the remarks.
  static const size_t widths[] = {12, 10, 24, 29, 7, 11, 10, 10, 20, 195, 33, 20, 23, 17};
  std::vector<AccessLine> out;
  for (const std::string& line : Lines(log)) {
    std::vector<std::string> cols;
    size_t at = 0;
    for (size_t w : widths) {
      std::string col = at < line.size() ? line.substr(at, w) : "";
      col.erase(col.find_last_not_of(' ') + 1);
      cols.push_back(col);
      at += w + 1;
    }
    if (cols[9].rfind(requestPrefix, 0) != 0) continue;
    out.push_back({cols[3], cols[4], cols[9], cols[10], cols[12], at < line.size() ? line.substr(at) : ""});
  }
  return out;
}

class CommsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_SANDBOX(); }
};

// ---- Send

// The address a slot's text reaches: names as the sandbox's /etc/hosts maps them.
std::string Resolve(const std::string& slot) {
  static const std::map<std::string, std::string> names = {
      {"qvserver-a.test", "127.0.0.3"}, {"qvserver-flat.test", "127.0.0.5"},
      {"qvserver.test", "127.0.0.6"},   {"qvds-b.test", "127.0.0.4"}};
  auto it = names.find(slot);
  return it == names.end() ? slot : it->second;
}

struct SendCase {
  const char* name;
  std::vector<std::string> slots;
  std::map<std::string, int> status;    // per address; the others answer 500
  std::string want;                     // the probe's result line
  std::vector<std::string> wantTried;   // slot texts requested, in order
  std::string wantLastAccess;           // in memory and in both files
  std::vector<std::string> wantGone;    // credential files deleted
  int wantSkips;                        // "Empty ServerName or Same as previous" lines
  std::vector<std::string> dsSlots;     // routed through the DS when given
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
    Agent agent;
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
  Agent agent;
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
  std::string wantCertCode;      // in memory and in ServerInfo.json
  int reportStatus;              // the report's answer on 127.0.0.3
  bool wantRefetched;            // VADuziVE-Server.crt fetched again, verification relaxed
  size_t wantPosts;
};

TEST_F(CommsSystemTest, CertificateRecovery) {
  const std::map<std::string, CertificateKind> allUnknown = {
      {"127.0.0.2", CertificateKind::UnknownAuthority}, {"127.0.0.3", CertificateKind::UnknownAuthority},
      {"127.0.0.4", CertificateKind::UnknownAuthority}, {"127.0.0.5", CertificateKind::UnknownAuthority},
      {"127.0.0.6", CertificateKind::UnknownAuthority}};
  const std::vector<std::string> five = {"127.0.0.2", "qvserver-a.test", "127.0.0.4", "qvserver-flat.test",
                                         "qvserver.test"};
  const RecoveryCase cases[] = {
      {"sc_value 0: fetched again, relaxed, one repeat", "0", five, allUnknown, "No Error 0", "", 200, true, 1},
      {"sc_value 1: the code is stored, nothing fetched", "1", five, allUnknown,
       "HTTP Post Status Code - Not 200 OK 202", "92002", 200, false, 0},
      {"a certificate failure then a 500: no recovery", "0", {"127.0.0.2", "qvserver-a.test", "", "", ""},
       {{"127.0.0.2", CertificateKind::UnknownAuthority}}, "HTTP Post Status Code - Not 200 OK 202", "", 500, false, 1},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvtools::emulator::Options options = ServerOptions();
    options.Certificates = c.certificates;
    Agent agent(options);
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
  size_t partial;            // bytes of the body already in the partial file
  std::string storedLm;      // the Last-Modified remembered for the partial file
  std::string wantRange;     // the GET's Range header
  std::string wantSize;      // the access-log line's size
  bool wantKept;             // the partial file's bytes kept in the result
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
    Agent agent;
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
  Agent agent;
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
  Agent agent;
  agent.WriteServerInfo();
  agent.Enrolled();
  const std::string body = Body1000();
  Behaviour slow;
  slow.Body = body;
  slow.LastModified = kLm;
  slow.BytesPerSecond = 400;  // the first download holds the lock for a few seconds
  agent.Server().SetBehaviour("", kRemote, slow);

  Process first = agent.SpawnProbe({"receive", kRemote, kLocal, "0"});
  ASSERT_TRUE(agent.Server().WaitForRequests(1, std::chrono::seconds(30)));
  // The first has its lock (it asked the server); the second finds it taken.
  for (int i = 0; i < 300 && agent.RequestsFor(kRemote, "GET").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(agent.RequestsFor(kRemote, "GET").size(), 1u);
  const Agent::Outcome second = agent.Receive(kRemote, kLocal);
  const RunResult firstRun = first.Wait(std::chrono::seconds(60));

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
    Agent agent;
    agent.SetSlots({"", "127.0.0.2", "qvserver-a.test", "", ""});
    agent.SetDsSlots({"", "qvds-b.test", "127.0.0.5", "", ""});
    agent.Info().M_dsEnabled = "yes";
    agent.Info().M_dsRouteEnabled = c.route;
    agent.Info().M_skipDs = "true";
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
    Agent agent;
    const std::string conf = agent.Box().Scratch() + "/tinyproxy.conf";
    const std::string proxyLog = agent.Box().Scratch() + "/tinyproxy.log";
    agent.Box().WriteFile(conf, "Port 8888\nListen 127.0.0.1\nTimeout 60\nMaxClients 10\nLogLevel Info\n"
                                "LogFile \"" + proxyLog + "\"\nAllow 127.0.0.1\n");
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
