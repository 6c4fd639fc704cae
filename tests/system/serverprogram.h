// The management-server emulator as a program in the sandbox: the test starts qvserver-emulator
// with its server side inside the sandbox's network (so it listens where the sandbox's programs
// connect), waits until it listens, and reads the requests it recorded as JSON lines. It needs
// neither the emulator's headers nor its HTTP library, so a build without them (the 32-bit one)
// can run its own agent programs against the program of another build.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/system/sandbox.h"

namespace qvtest {

// One request as the emulator recorded it.
struct RecordedRequest {
  std::string Address, Method, Path, Query, Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order received
  std::string ClientCertificateSubject;
  bool ClientCertificateVerified = false;
  bool Tls = false;

  // The value of header name (case-insensitive), "" when there is none.
  [[nodiscard]] std::string Header(const std::string& name) const;
  // The path without its leading "/".
  [[nodiscard]] std::string Resource() const;
};

// Parses the emulator's record, one JSON object a line; an unfinished last line is left out (the
// program may be writing it). Throws on a line that is not a recorded request.
[[nodiscard]] std::vector<RecordedRequest> ParseRecord(const std::string& text);

// The server side of the emulator program.
struct ServerProgramOptions {
  std::string Program;                 // qvserver-emulator, as the sandbox sees it
  std::vector<std::string> Addresses;  // it listens on each, on one port
  std::vector<std::string> CertificateNames;
  std::string InstallTime, AuthToken, ResourceId;
};

class ServerProgram {
 public:
  // Starts the program in sb's network, its files (certificates, record, output) in a directory of
  // sb's scratch, and waits until it listens on every address. Throws when it does not.
  ServerProgram(Sandbox& sb, const ServerProgramOptions& options);
  ~ServerProgram();
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  [[nodiscard]] const std::string& Port() const { return m_port; }
  // The test CA's certificate (PEM) that signs the server's and the agents' certificates.
  [[nodiscard]] std::string CaCertificate() const;
  // The server's copy of the agent's master-key setting.
  [[nodiscard]] const std::string& MasterKeyTable() const { return m_keyTable; }
  // {value1, value2} of ServerInfo.json for the token, as the program prints them.
  [[nodiscard]] std::pair<std::string, std::string> AuthValues() const;

  // The requests recorded so far, in arrival order; with path (no leading "/"), only those for it.
  [[nodiscard]] std::vector<RecordedRequest> Requests(const std::string& path = "",
                                                      const std::string& method = "") const;
  // Ends the program (SIGTERM) and returns what it printed; later calls return the same.
  RunResult Stop();

 private:
  Sandbox& m_sb;
  ServerProgramOptions m_options;
  std::string m_dir;  // in the scratch directory: certificates, record, output
  std::string m_keyTable;
  std::string m_port;
  Process m_process;
  bool m_stopped = false;
  RunResult m_result;
};

}  // namespace qvtest
