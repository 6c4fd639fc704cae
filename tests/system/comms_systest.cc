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
#include "qvutils/certificate.h"
#include "qvutils/crypto/authprops.h"
#include "qvutils/crypto/crypto.h"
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

// One agent on one machine: the sandbox with the agent tree, the emulator in its network.
class Agent {
 public:
  explicit Agent(qvtools::emulator::Options options = {}) {
    OverlayAgentPaths(m_sb);
    MakeAgentDirectory(m_sb, kDir);
    WriteAgentSettings(m_sb, qvutils::kAgentSettingsFile, kDir);
    InstallMasterKeyTable(m_sb, kDir);
    m_sb.WriteFile("/etc/hosts", kHosts);
    // The probe runs under the reporter's name, as an agent program whose locks others wait for.
    m_probe = m_sb.Scratch() + "/qvusbreport";
    m_sb.Symlink(COMMS_PROBE_BIN, m_probe);

    options.Addresses = kAddresses;
    std::string error;
    m_sb.InNetwork([&] { m_emulator = Emulator::Start(options, &error); });
    if (!m_emulator) throw std::runtime_error("emulator: " + error);
    m_ca = ReadHostFile(m_emulator->CaCertificate());
    m_emulator->SetResource("/client-data/server-certificates/VADuziVE.crt", m_ca);

    m_info.M_qvServerProtocol = "https";
    m_info.M_qvServerPort = kClosedPort;
    m_info.M_qvServerSecurePort = std::to_string(m_emulator->Port());
    m_info.M_dsPort = kClosedPort;
    m_info.M_dsSecurePort = kClosedPort;
    m_info.M_qvCustomerId = "4711";
    m_info.M_qvInstallTime = kInstallTime;
    m_info.M_dsEnabled = "no";
    m_info.M_resumeDownload = "1";
    m_info.M_scValue = "1";
    m_info.M_connectionReceiveTimeout = "10";
    SetSlots({"", "127.0.0.2", "qvserver-a.test", "qvserver-flat.test", "qvserver.test"});
    const auto values = qvtools::emulator::MakeAuthValues(kToken);
    m_info.M_value1 = values.Value1;
    m_info.M_value2 = values.Value2;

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
    const auto values = qvtools::emulator::MakeAuthValues(kToken);
    qvutils::crypto::AuthPropsDetails props{kResourceId, values.Value1, values.Value2};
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
    Outcome o{m_sb.Run(argv, {.timeout = std::chrono::seconds(90)}), {}};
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
    std::string names;
    Box().Run({"/bin/sh", "-c", "ls " + kDir + "/logs/"}, {}).out.swap(names);
    for (const std::string& name : Lines(names))
      if (name.rfind(prefix, 0) == 0 && name.find(".lock") == std::string::npos)
        return m_sb.ReadFile(kDir + "/logs/" + name);
    return "";
  }
  std::string AccessLog() { return LogFile("httpaccess"); }
  std::string AgentLog() { return LogFile("qvusb"); }

  // The requests for path (without its leading "/"), in arrival order.
  std::vector<ReceivedRequest> RequestsFor(const std::string& path, const std::string& method = "") {
    std::vector<ReceivedRequest> out;
    for (const auto& r : m_emulator->Requests()) {
      std::string p = r.Path;
      if (!p.empty() && p[0] == '/') p.erase(0, 1);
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
  void SetUp() override {
    QV_REQUIRE_SANDBOX();
    // The emulator makes the auth values with the same master-key setting the agent has.
    qvutils::crypto::SetMasterKeyTablePathForTesting(QV_MASTER_KEY_TABLE);
  }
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
};

TEST_F(CommsSystemTest, SendFailsOverInSlotOrder) {
  const std::string k404 = "HTTP Get Status Code - 404 Not found 211";
  const SendCase cases[] = {
      {"200 on slot 2 after an empty slot: slots 3 and 4 untried",
       {"127.0.0.2", "", "qvserver-a.test", "127.0.0.4", "qvserver.test"},
       {{"127.0.0.3", 200}},
       "No Error 0",
       {"127.0.0.2", "qvserver-a.test"},
       "qvserver-a.test",
       {},
       1},
      {"a repeated slot is requested once",
       {"127.0.0.2", "127.0.0.2", "127.0.0.4", "qvserver-flat.test", "qvserver.test"},
       {{"127.0.0.5", 200}},
       "No Error 0",
       {"127.0.0.2", "127.0.0.4", "qvserver-flat.test"},
       "qvserver-flat.test",
       {},
       1},
      {"401 deletes auth-props, 403 the key, then 200",
       {"127.0.0.2", "qvserver-a.test", "127.0.0.4", "", ""},
       {{"127.0.0.2", 401}, {"127.0.0.3", 403}, {"127.0.0.4", 200}},
       "No Error 0",
       {"127.0.0.2", "qvserver-a.test", "127.0.0.4"},
       "127.0.0.4",
       {kAuthProps, kKeyFile},
       2},
      {"404 stops at once",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       {{"127.0.0.2", 404}},
       k404,
       {"127.0.0.2"},
       "127.0.0.2",
       {},
       0},
      {"all failing, one address unreachable",
       {kDeadAddress, "127.0.0.2", "qvserver-a.test", "127.0.0.4", "qvserver.test"},
       {{"127.0.0.4", 503}},
       "HTTP Post Status Code - Not 200 OK 202",
       {kDeadAddress, "127.0.0.2", "qvserver-a.test", "127.0.0.4", "qvserver.test"},
       kDeadAddress,
       {},
       0},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    agent.SetSlots(c.slots);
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
      EXPECT_EQ(r.ClientCertificateSubject, "CN=qv-test-client");
      EXPECT_EQ(Header(r, "Authorization").rfind("Basic ", 0), 0u);
    }
    for (const std::string& file : {kAuthProps, kKeyFile}) {
      const bool gone = std::find(c.wantGone.begin(), c.wantGone.end(), file) != c.wantGone.end();
      EXPECT_EQ(agent.Box().Exists(file), !gone) << file;
    }
    const std::string agentLog = agent.AgentLog();
    EXPECT_EQ(Count(agentLog, "Empty ServerName or Same as previous. Looking for next ServerName."), c.wantSkips);

    EXPECT_EQ(o.fields["serverlastaccessname"], c.wantLastAccess);
    for (const char* file : {"ServerInfo.json", "DupServerInfo.json"})
      EXPECT_EQ(agent.StoredJson(kConf + file).value("serverlastaccessname", "<absent>"), c.wantLastAccess) << file;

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

}  // namespace
}  // namespace qvtest
