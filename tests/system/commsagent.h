// An agent with its management server for system tests: the agent tree of commstree.h and the
// server emulator running in this process, listening on 127.0.0.2 to 127.0.0.6 inside the
// sandbox's network; the test runs an agent program there, scripts the emulator's answers and
// reads what it received and what the program logged. Also the agent that the emulator
// PROGRAM serves (serverprogram.h), header-only for the tests that the 32-bit build runs too.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/commstree.h"
#include "tests/system/sandbox.h"
#include "tests/system/serverprogram.h"
#include "tools/emulator/emulator.h"

namespace qvtest {
using qvtools::emulator::Behaviour;
using qvtools::emulator::CertificateKind;
using qvtools::emulator::Emulator;
using qvtools::emulator::ReceivedRequest;
using qvtools::emulator::Reply;

// The whole management server: its servlets, certificates, address check and report resource,
// checking the agent's basic auth against kToken.
qvtools::emulator::Options ServerOptions();

// One agent on one machine: the sandbox with the agent tree, the emulator in its network.
class Agent {
 public:
  // program is the agent program the tests run, linked as "qvusbreport" in the scratch directory.
  explicit Agent(const std::string& program, qvtools::emulator::Options options = ServerOptions());

  Sandbox& Box() { return m_sb; }
  // The agent program as the sandbox runs it (".../qvusbreport").
  const std::string& Program() const { return m_probe; }
  Emulator& Server() { return *m_emulator; }
  ad::ServerInfo& Info() { return m_info; }
  const std::string& Ca() const { return m_ca; }
  std::string Port() const { return std::to_string(m_emulator->Port()); }

  void SetSlots(const std::vector<std::string>& slots) { qvtest::SetSlots(m_info, slots); }
  void SetDsSlots(const std::vector<std::string>& slots) { qvtest::SetDsSlots(m_info, slots); }

  // Both server-information files from Info().
  void WriteServerInfo() { qvtest::WriteServerInfo(m_sb, m_info); }
  void WriteSystemDetails(const ad::SystemDetails& details) { qvtest::WriteSystemDetails(m_sb, details); }
  nlohmann::json StoredJson(const std::string& path) { return nlohmann::json::parse(m_sb.ReadFile(path)); }

  // An agent that enrolled before: its key and client certificate (the emulator's own client
  // identity, stored encrypted as the agent keeps them), its auth-props and resource id.
  void Enrolled();

  struct Outcome {
    RunResult run;
    Fields fields;
    std::string Result() const {
      auto it = fields.find("result");
      return it == fields.end() ? "<no result>" : it->second;
    }
  };

  Outcome Probe(const std::vector<std::string>& args);
  Process SpawnProbe(const std::vector<std::string>& args);
  Outcome Send(const std::string& resource, const std::string& body = "{\"usb\":\"block\"}", int selector = 1);
  Outcome Receive(const std::string& remote, const std::string& local, int mode = 0);

  // The text of the named log file below logs/ ("" when there is none).
  std::string LogFile(const std::string& prefix) { return AgentLogFile(m_sb, prefix); }
  std::string AccessLog() { return LogFile("httpaccess"); }
  std::string AgentLog() { return LogFile("qvusb"); }

  // The requests for path (given without leading "/"; the agent may send several), in arrival order.
  std::vector<ReceivedRequest> RequestsFor(const std::string& path, const std::string& method = "");
  static std::vector<std::string> AddressesOf(const std::vector<ReceivedRequest>& requests);

 private:
  Sandbox m_sb;
  std::unique_ptr<Emulator> m_emulator;
  std::string m_probe;
  std::string m_ca;
  ad::ServerInfo m_info;
};

// An agent whose server is the emulator program: the reporter linked into the agent tree, every
// identity value and its resource id set, the server's root certificate stored, but no key,
// client certificate or auth-props yet.
class ProgramServedAgent {
 public:
  ProgramServedAgent(const std::string& reporter, const std::string& emulatorProgram)
      : m_program(PrepareCommsTree(m_sb, reporter)),
        m_server(m_sb, {emulatorProgram, kAddresses, kCertificateNames, kInstallTime, kToken, kResourceId}) {
    const auto [value1, value2] = m_server.AuthValues();
    m_info = CommsServerInfo(m_server.Port(), value1, value2);
    ad::SystemDetails details = CommsSystemDetails();
    details.M_qvAgentResourceId = kResourceId;
    WriteSystemDetails(m_sb, details);
    m_sb.WriteFile(kServerRoot, m_server.CaCertificate());
  }

  Sandbox& Box() { return m_sb; }
  ServerProgram& Server() { return m_server; }
  ad::ServerInfo& Info() { return m_info; }
  const std::string& Program() const { return m_program; }
  std::string AgentLog() { return AgentLogFile(m_sb, "qvusb"); }

  // Runs argv (a command that runs the reporter) with the current server information.
  RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    WriteServerInfo(m_sb, m_info);
    RunOptions options;
    options.timeout = std::chrono::seconds(90);
    options.env = env;
    return m_sb.Run(argv, options);
  }

 private:
  Sandbox m_sb;
  std::string m_program;
  ServerProgram m_server;
  ad::ServerInfo m_info;
};

// The value of the request's header name (case-insensitive), "" when it has none.
std::string Header(const ReceivedRequest& r, const std::string& name);

}  // namespace qvtest
