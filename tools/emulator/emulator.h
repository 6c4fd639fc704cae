// A management-server emulator for tests and the demo: HTTP or HTTPS on one or more loopback
// addresses sharing one port, a test CA and certificates made at start, optional client-certificate
// and basic-auth checks, scripted answers per address and path, and a record of every request.
// With a ServerSide it is the whole management server an agent talks to: the auth-props and
// CSR-signing servlets, the root-certificate resources, the address check and the report resource.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvtools::emulator {

struct ReceivedRequest {
  std::string Address;  // the local address the request came in on
  std::string Method;
  std::string Path;                                 // decoded, without the query
  std::string Query;                                // as sent, without the "?"
  std::multimap<std::string, std::string> Headers;  // names as the client wrote them
  std::string Body;
  std::string ClientCertificateSubject;    // RFC 2253 ("CN=qv-test-client"), empty when none was shown
  bool ClientCertificateVerified = false;  // the one shown is signed by the test CA and valid
  bool Tls = false;
};

// The server certificate an address shows: the good one, or one that fails verification.
enum class CertificateKind {
  Trusted,           // signed by the test CA, IP SANs for every address and DNS "localhost"
  UnknownAuthority,  // the same names, signed by a second CA that no client is given
  Expired,           // signed by the test CA, validity ended yesterday
  NoIpSan,           // signed by the test CA, DNS "localhost" only
  WrongKeyUsage,     // signed by the test CA, extended key usage client authentication only
};

struct Behaviour {
  int Status = 200;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string LastModified;           // sent, and 304 when If-Modified-Since equals it
  bool NoAnswer = false;              // accept the request, never answer (until Stop)
  std::string HoldUntilReleased;      // accept the request, answer nothing (no status either)
                                      // until Release(this name), then answer as scripted
  size_t StallAfterBytes = SIZE_MAX;  // send that much of the body, then hold the connection silent
  std::string StallUntilReleased;     // with StallAfterBytes: the stall ends at Release(this name)
                                      // and the rest follows; empty: it lasts until Stop
  size_t DropAfterBytes = SIZE_MAX;   // send that much of the body, then close the connection at
                                      // once (the announced length never arrives)
  size_t BytesPerSecond = 0;          // a slow body; 0: full speed
  bool AcceptRanges = true;           // serve "Range" with 206; false: whole body, "Accept-Ranges: none"
};

// The common case in one call: this status and body, nothing else scripted.
[[nodiscard]] inline Behaviour Reply(int status, std::string body = "") {
  Behaviour b;
  b.Status = status;
  b.Body = std::move(body);
  return b;
}

// The management server's own resources, on every address (paths with or without the leading "/"):
//   "servlets/agentAuthPropsRequest"  {"resourceId", "Value1", "Value2"} for AuthToken
//   "ClientCSRSigningServlet"         POST of the agent's encrypted CSR record: signs the CSR with
//                                     the test CA, answers {"ResourceID", "ClientCertificate"}
//                                     encrypted; 400 for anything malformed
//   "client-data/server-certificates/VADuziVE.crt" and "client-data/<customer id>/server-certificates/
//   VADuziVE.crt"                     the test CA's PEM
//   "client-data/ipaddrchk.xml"       404: the agent's probes count that as reached
//   "usbreport"                       200
// Every other path is 404 unless scripted. Credentials: basic auth user "1" with the token as
// DecryptAuthToken gives it to the agent, on everything but the certificate resources and the
// address check (401 otherwise). Access checks come first, then the scripted behaviours (so a
// test can make any resource answer anything on any address), then these resources.
struct ServerSide {
  std::string InstallTime;               // salt key of the encrypted enrolment messages
  std::filesystem::path MasterKeyTable;  // the agent's master-key setting; empty: the process's current one
  std::string AuthToken;                 // must not be empty
  std::string ResourceId;                // decimal, or empty for a server that names none
  // 403 for a request without a client certificate from the test CA, on every path except the
  // two servlets, the certificate resources and the address check.
  bool RequireClientCertificateForResources = false;
};

// One client certificate the CSR servlet issued.
struct SignedCertificate {
  std::string CommonName;      // from the CSR
  std::string RequestJson;     // the decrypted request record, as the agent sent it
  std::string CertificatePem;  // what went back
};

// Value1 and Value2 of the agent's authentication properties for token: a fresh dynamic key
// encrypted with the master key, and token encrypted with that dynamic key, both without salt, so
// that DecryptAuthToken(master key, Value1, Value2, "") gives token back (escaped as the agent's
// query escaping does). A non-empty masterKeyTable points the process's crypto at that setting
// first. Both empty when the setting is unusable.
[[nodiscard]] std::pair<std::string, std::string> MakeAuthValues(const std::string& token,
                                                                 const std::filesystem::path& masterKeyTable);

struct Options {
  std::vector<std::string> Addresses{"127.0.0.1"};
  uint16_t Port = 0;  // 0: a free port, the same on every address
  bool Tls = true;
  bool RequireClientCertificate = false;         // one signed by the test CA; without it the handshake fails
  std::string BasicAuthUser, BasicAuthPassword;  // empty user: no check; wrong credentials: 401 (not with Server)
  std::filesystem::path Dir;  // where the PEM files go; empty: a temporary directory removed at the end
  std::map<std::string, CertificateKind> Certificates;  // per address; others show Trusted
  // Host names the server certificates carry besides the addresses (names a hosts file maps to
  // them), so that a client asking by name verifies the certificate.
  std::vector<std::string> CertificateNames;
  std::function<void(const ReceivedRequest&)> OnRequest;  // called for each request as it arrives
  std::optional<ServerSide> Server;                       // none: scripted answers only
};

class Emulator {
 public:
  // Listens on every address before returning; null with *error set when it cannot.
  [[nodiscard]] static std::unique_ptr<Emulator> Start(Options options, std::string* error = nullptr);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  [[nodiscard]] uint16_t Port() const;
  [[nodiscard]] const std::vector<std::string>& Addresses() const;
  [[nodiscard]] std::filesystem::path CaCertificate() const;       // the test CA's PEM
  [[nodiscard]] std::filesystem::path OtherCaCertificate() const;  // the CA behind UnknownAuthority
  [[nodiscard]] std::filesystem::path ClientCertificate() const;   // CN "qv-test-client", signed by the test CA
  [[nodiscard]] std::filesystem::path ClientKey() const;           // its key (mode 0600)
  [[nodiscard]] std::string BaseUrl(const std::string& address = "") const;  // "https://127.0.0.1:port"

  // Takes effect for connections made afterwards.
  void SetCertificate(const std::string& address, CertificateKind kind);
  // The answer for a path ("" = any path) on an address ("" = every address). The most specific
  // entry wins: address and path, then address alone, then path alone, then the catch-all.
  // Paths are matched exactly, with or without their leading "/", a run of "/" counting as one.
  // Unscripted paths get 404, or the server side's answer.
  void SetBehaviour(const std::string& address, const std::string& path, Behaviour behaviour);
  // A 200 answer with body (and Last-Modified when given) for path on every address, to every
  // method. Bodies go out as "application/octet-stream", or "application/x-gzip" for a ".gz" path,
  // unless the behaviour's headers name a Content-Type.
  void SetResource(const std::string& path, std::string body, std::string lastModified = "");

  // The Value1/Value2 the auth-props servlet hands out (made once at start); empty without Server.
  [[nodiscard]] std::pair<std::string, std::string> AuthValues() const;
  // The certificates the CSR servlet issued, oldest first.
  [[nodiscard]] std::vector<SignedCertificate> SignedCertificates() const;

  [[nodiscard]] std::vector<ReceivedRequest> Requests() const;
  // Waits until the record holds at least count requests; false when the time runs out first.
  [[nodiscard]] bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  // Ends the stalls of the behaviours whose StallUntilReleased is name, now and later.
  void Release(const std::string& name);
  // Releases held connections and stops listening; the destructor calls it too. Each address
  // serves up to 16 requests at once, held ones (NoAnswer, stalls, slow bodies) included.
  void Stop();

  struct State;

 private:
  explicit Emulator(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

[[nodiscard]] const char* CertificateKindName(CertificateKind kind);  // "trusted", "unknown-authority", ...
[[nodiscard]] bool ParseCertificateKind(const std::string& name, CertificateKind* kind);

}  // namespace qvtools::emulator
