// The agent with the in-process server emulator; see commsagent.h.
#include "tests/system/commsagent.h"

#include <strings.h>

#include <chrono>
#include <stdexcept>

#include "qvutils/crypto/authprops.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/store/json.h"
#include "qvutils/testing/crypto_test_support.h"
#include "tests/system/agenttree.h"

namespace qvtest {

// Sets up one agent machine in a sandbox together with a server emulator that runs in the test's
// own process. The Agent constructor lays out the agent tree, starts the emulator and stores the
// basic details; Enrolled then adds the identity of an agent that registered before. Send and
// Receive go through Probe, which runs the program and parses its output, while RequestsFor,
// AddressesOf and Header look at what the emulator recorded. The server information stays in
// memory as m_info until a test calls WriteServerInfo, so changes to it need that call before the
// program runs.
qvtools::emulator::Options ServerOptions() {
  qvtools::emulator::Options options;
  options.Server = qvtools::emulator::ServerSide{kInstallTime, "", kToken, kResourceId, false};
  return options;
}

Agent::Agent(const std::string& program, qvtools::emulator::Options options) {
  m_probe = PrepareCommsTree(m_sb, program);

  // The server's copy of the agent's master-key setting, kept 0600 as the crypto code demands.
  const std::string keyTable = qvutils::crypto::testing::InstallMasterKeyTable(m_sb.Scratch() + "/server");
  // Only the key table depends on a server side being present; the addresses and certificate names
  // below replace whatever the caller passed in options.
  if (options.Server) options.Server->MasterKeyTable = keyTable;
  options.Addresses = kAddresses;
  options.CertificateNames = kCertificateNames;
  std::string error;
  m_sb.InNetwork([&] { m_emulator = Emulator::Start(options, &error); });
  if (!m_emulator) throw std::runtime_error("emulator: " + error);
  m_ca = ReadHostFile(m_emulator->CaCertificate());

  // The values the agent's install left: the same token as the server's auth-props hold.
  const auto [value1, value2] = qvtools::emulator::MakeAuthValues(kToken, keyTable);
  // The port is known only once the emulator has started, so m_info can't be built earlier.
  m_info = CommsServerInfo(std::to_string(m_emulator->Port()), value1, value2);
  WriteSystemDetails(CommsSystemDetails());
  m_sb.WriteFile(kServerRoot, m_ca);
}

// Replaces the system details as a whole, so anything a test wrote there earlier is lost.
void Agent::Enrolled() {
  ad::SystemDetails details = CommsSystemDetails();
  details.M_qvAgentResourceId = kResourceId;
  WriteSystemDetails(details);
  // The salt is the same kInstallTime that CommsServerInfo and ServerOptions use; change them
  // together.
  m_sb.WriteFile(kKeyFile, qvutils::crypto::EncryptWithSalt(ReadHostFile(m_emulator->ClientKey()), kInstallTime), 0600);
  m_sb.WriteFile(kClientCert,
                 qvutils::crypto::EncryptWithSalt(ReadHostFile(m_emulator->ClientCertificate()), kInstallTime), 0600);
  const auto [value1, value2] = m_emulator->AuthValues();
  qvutils::crypto::AuthPropsDetails props{kResourceId, value1, value2};
  m_sb.WriteFile(kAuthProps, qvutils::JsonMarshalIndent(props, "", "\t"), 0600);
}

Agent::Outcome Agent::Probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {m_probe};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout = std::chrono::seconds(90);
  Outcome o{m_sb.Run(argv, options), {}};
  o.fields = ParseFields(o.run.out);
  // A non-zero exit marks the test as failed but doesn't stop it, so the caller still gets the
  // outcome.
  EXPECT_EQ(o.run.status, 0) << o.run.out << o.run.err;
  return o;
}

Process Agent::SpawnProbe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {m_probe};
  argv.insert(argv.end(), args.begin(), args.end());
  return m_sb.Spawn(argv);
}

Agent::Outcome Agent::Send(const std::string& resource, const std::string& body, int selector) {
  m_sb.WriteFile(m_sb.Scratch() + "/body", body);
  return Probe({"send", resource, std::to_string(selector), m_sb.Scratch() + "/body"});
}

Agent::Outcome Agent::Receive(const std::string& remote, const std::string& local, int mode) {
  return Probe({"receive", remote, local, std::to_string(mode)});
}

std::vector<ReceivedRequest> Agent::RequestsFor(const std::string& path, const std::string& method) {
  std::vector<ReceivedRequest> out;
  for (const auto& r : m_emulator->Requests()) {
    std::string p = r.Path;
    // Drops every leading slash, so "//a/b" compares as "a/b"; a path of slashes alone becomes
    // empty.
    p.erase(0, p.find_first_not_of('/'));
    if (p == path && (method.empty() || r.Method == method)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Agent::AddressesOf(const std::vector<ReceivedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.Address);
  return out;
}

// Takes the first match; a header with an empty value looks the same as a missing one.
std::string Header(const ReceivedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

}  // namespace qvtest
