// Test support of the request loops: one temporary agent directory for the test program (with
// the master-key setting), and a fixture that starts the server emulator over HTTPS on
// 127.0.0.2 to 127.0.0.6, trusts its CA through the agent's root-certificate file, gives the agent
// a client certificate and auth properties (so no request enrols), and makes a server
// information whose addresses and ports the tests then rearrange.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvutils/comms/certificate.h"
#include "qvutils/comms/connectionsettings.h"
#include "qvutils/comms/requests.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/store/loggerdetails.h"
#include "qvutils/store/serverinfofiles.h"
#include "qvutils/testing/crypto_test_support.h"
#include "qvutils/testing/test_support.h"
#include "tools/emulator/emulator.h"

namespace qvutils::testing {

class CommsAgentDirectory : public AgentDirectory {
 public:
  CommsAgentDirectory() : AgentDirectory({"conf", "data/certificates", "data/locks", "logs"}) {}
  void SetUp() override {
    AgentDirectory::SetUp();
    crypto::testing::InstallMasterKeyTable(Path());
  }
};

inline const std::array<std::string, 5> kAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
// Nothing listens there: a request on the wrong port of a pair gets no answer.
inline const std::string kDeadPort = "1";
inline const std::string kInstallTime = "1700000000";
inline const std::string kLogName = "commsnet";

inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What the operations flushed to the HTTP access log (of the directory the logs go to).
inline std::string HttpAccessLogText() { return FileText(logger::AgentDirectory() + "/logs/httpaccess0.log"); }

class CommsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProxyCheckForTesting();
    ResetCertificateRefetchForTesting();
    logger::SetAccessLogEnabled(true);
    logger::ClearAccessLogBuffers();
    for (const std::string& path : {Paths().LastModifiedFile, Paths().AuthPropsFile, Paths().PrivateKeyFile,
                                    Paths().ClientCertificateFile, Paths().CertificatesDir + "VADuziVE.crt"}) {
      std::filesystem::remove(path);
    }
    std::filesystem::remove_all(AgentDirectory::Path() + "/logs");
    std::filesystem::create_directories(AgentDirectory::Path() + "/logs");
    // The common log and the access log go to the agent directory.
    logger::SetLoggerDetailsReader(&ReadLoggerDetailsFile);
    logger::StartLoggingToFile(kLogName, AgentDirectory::Path(), false, "");
    logger::SetCommonLogger(kLogName);

    qvtools::emulator::Options options;
    options.Addresses.assign(kAddresses.begin(), kAddresses.end());
    options.OnRequest = [this](const qvtools::emulator::ReceivedRequest& r) {
      if (m_onRequest) m_onRequest(r);
    };
    std::string error;
    m_emulator = qvtools::emulator::Emulator::Start(options, &error);
    ASSERT_TRUE(m_emulator) << error;
    m_port = std::to_string(m_emulator->Port());

    m_caPem = FileText(m_emulator->CaCertificate().string());
    WriteFile(ServerRootCertificate(), m_caPem);
    WriteFile(Paths().PrivateKeyFile, crypto::EncryptWithSalt(FileText(m_emulator->ClientKey().string()), kInstallTime),
              0600);
    WriteFile(Paths().ClientCertificateFile,
              crypto::EncryptWithSalt(FileText(m_emulator->ClientCertificate().string()), kInstallTime), 0600);
    const auto [value1, value2] = qvtools::emulator::MakeAuthValues("comms-token", "");
    WriteFile(Paths().AuthPropsFile,
              "{\"resourceId\":\"4711\",\"Value1\":\"" + value1 + "\",\"Value2\":\"" + value2 + "\"}", 0600);
    SystemDetailsRecord().M_qvAgentResourceId = "4711";
    SystemDetailsRecord().M_uniqueValue = "u1";

    m_info = agentdetails::ServerInfo{};
    m_info.M_qvServerProtocol = "https";
    m_info.M_dsServerProtocol = "https";
    m_info.M_qvServerIpAddr = kAddresses[0];
    m_info.M_qvServerPort = kDeadPort;
    m_info.M_qvServerSecurePort = m_port;
    m_info.M_dsPort = kDeadPort;
    m_info.M_dsSecurePort = m_port;
    m_info.M_dsEnabled = "no";
    m_info.M_dsRouteEnabled = "false";
    m_info.M_isReceiveFromServer = "false";
    m_info.M_proxyEnabled = "no";
    m_info.M_qvInstallTime = kInstallTime;
    m_info.M_qvCustomerId = "42";
    m_info.M_scValue = "0";
    m_info.M_inSecureSkipVerify = "false";
    m_info.M_resumeDownload = "1";
    Install();
  }
  void TearDown() override {
    if (m_emulator) m_emulator->Stop();
    m_emulator.reset();
    m_onRequest = nullptr;
    SetCurrentServerInfo(agentdetails::ServerInfo{});
    logger::EndLoggingToFile(kLogName);
  }
  // A fresh start for one case of a table that needs a clean agent and emulator.
  void Reset() {
    TearDown();
    SetUp();
  }

  // m_info becomes the current server information and the content of both server-info files.
  void Install() {
    UpdateServerInfoJson(Paths().ServerInfoFile, m_info);
    UpdateServerInfoJson(Paths().DupServerInfoFile, m_info);
    SetCurrentServerInfo(m_info);
  }

  void SetSlots(bool ds, const std::array<std::string, 5>& slots) {
    const auto& fields = ds ? agentdetails::DSAddressFields : agentdetails::ServerAddressFields;
    for (size_t i = 0; i < slots.size(); ++i) m_info.*fields[i] = slots[i];
  }

  static std::string ServerRootCertificate() { return Paths().CertificatesDir + "VADuziVE-Server.crt"; }
  static agentdetails::ServerInfo Current() { return CurrentServerInfoCopy(); }
  static agentdetails::ServerInfo Stored() {
    agentdetails::ServerInfo stored;
    (void)ReadJsonFileNoPrint(Paths().ServerInfoFile, stored);
    return stored;
  }

  // The addresses that received method requests for path (with or without its leading "/").
  std::vector<std::string> AddressesOf(const std::string& method, std::string path) const {
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    std::vector<std::string> out;
    for (const auto& r : m_emulator->Requests()) {
      if (r.Method == method && r.Path == path) out.push_back(r.Address);
    }
    return out;
  }

  std::unique_ptr<qvtools::emulator::Emulator> m_emulator;
  std::function<void(const qvtools::emulator::ReceivedRequest&)> m_onRequest;
  std::string m_port;
  std::string m_caPem;
  agentdetails::ServerInfo m_info;
};

}  // namespace qvutils::testing
