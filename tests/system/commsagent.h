// An agent with its management server for system tests: the sandbox with a real agent tree
// (ServerInfo.json and its duplicate, SystemDetails.json, the master-key setting, certificates),
// names from the sandbox's /etc/hosts, and the server emulator listening on 127.0.0.2 to
// 127.0.0.6 inside the sandbox's network; the test runs an agent program there and reads what
// the emulator received and what the program logged.
#pragma once

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/agentsettings.h"
#include "qvutils/crypto/authprops.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/crypto/test_support.h"
#include "qvutils/json.h"
#include "tests/system/agenttree.h"
#include "tests/system/sandbox.h"
#include "tools/emulator/emulator.h"

namespace qvtest {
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

inline Fields ParseFields(const std::string& out) {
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

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The whole management server: its servlets, certificates, address check and report resource,
// checking the agent's basic auth against kToken.
inline qvtools::emulator::Options ServerOptions() {
  qvtools::emulator::Options options;
  options.Server = qvtools::emulator::ServerSide{kInstallTime, "", kToken, kResourceId, false};
  return options;
}

// One agent on one machine: the sandbox with the agent tree, the emulator in its network.
class Agent {
 public:
  // program is the agent program the tests run, linked as "qvusbreport" in the scratch directory.
  explicit Agent(const std::string& program, qvtools::emulator::Options options = ServerOptions()) {
    OverlayAgentPaths(m_sb);
    MakeAgentDirectory(m_sb, kDir);
    WriteAgentSettings(m_sb, qvutils::kAgentSettingsFile, kDir);
    InstallMasterKeyTable(m_sb, kDir);
    m_sb.WriteFile("/etc/hosts", kHosts);
    // The probe runs under the reporter's name, as an agent program whose locks others wait for.
    m_probe = m_sb.Scratch() + "/qvusbreport";
    m_sb.Symlink(program, m_probe);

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
  // The agent program as the sandbox runs it (".../qvusbreport").
  const std::string& Program() const { return m_probe; }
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

inline std::string Base64(const std::string& text) {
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

inline std::string Header(const ReceivedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// One line of "httpaccess" cut into its columns (fixed widths, blanks between), trimmed.
struct AccessLine {
  std::string Server, Port, Request, Status, Size, Remarks;
};
inline std::vector<AccessLine> AccessLines(const std::string& log, const std::string& requestPrefix) {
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

}  // namespace qvtest
