// The emulator program in the sandbox; see serverprogram.h.
#include "tests/system/serverprogram.h"

#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/system/agenttree.h"
#include "tests/system/commstree.h"

namespace qvtest {

// Runs the emulator as a child process in the sandbox and follows it through files in its own
// directory. The constructor lays out that directory, spawns the program and polls its output file
// until there is a line for each address, from which it takes the port. Requests reads the record
// file afresh on every call and hands it to ParseRecord, so it works while the program is still
// writing. Stop, which the destructor also calls, ends the program once and keeps the result for
// later calls.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// For an empty path or one of slashes alone the search gives npos, which min turns into the size,
// so substr returns "" instead of throwing. Every leading slash goes: "//a/b" gives "a/b".
std::string RecordedRequest::Resource() const {
  return Path.substr(std::min(Path.find_first_not_of('/'), Path.size()));
}

std::vector<RecordedRequest> ParseRecord(const std::string& text) {
  std::vector<RecordedRequest> out;
  size_t at = 0;
  // Here at is the start of the current line and end its newline. The loop ends when no newline is
  // left, so a half-written tail is not handed to the JSON parser, which would throw on it.
  for (size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
    const nlohmann::json j = nlohmann::json::parse(text.substr(at, end - at));
    RecordedRequest r;
    r.Address = j.at("address").get<std::string>();
    r.Method = j.at("method").get<std::string>();
    r.Path = j.at("path").get<std::string>();
    r.Query = j.at("query").get<std::string>();
    r.Body = j.at("body").get<std::string>();
    // Headers are an array of [name, value] pairs rather than an object, so repeated names and
    // their order survive.
    for (const auto& h : j.at("headers"))
      r.Headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    r.ClientCertificateSubject = j.at("clientCertificateSubject").get<std::string>();
    r.ClientCertificateVerified = j.at("clientCertificateVerified").get<bool>();
    r.Tls = j.at("tls").get<bool>();
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// The emulator is a program of this build: in a sandbox over another system's root file system it
// runs on the host's files (its own files are in the scratch directory, which both see).
RunOptions onHost() {
  RunOptions options;
  options.hostFiles = true;
  return options;
}

}  // namespace

// Keeps a reference to sb, so the sandbox must outlive this object.
ServerProgram::ServerProgram(Sandbox& sb, const ServerProgramOptions& options)
    : m_sb(sb), m_options(options), m_dir(sb.Scratch() + "/server") {
  m_sb.MakeDir(m_dir);
  m_sb.MakeDir(m_dir + "/conf");
  // The server's own copy of the agent's master-key setting, 0600 as the crypto code demands.
  InstallMasterKeyTable(m_sb, m_dir);
  m_keyTable = m_dir + "/conf/MasterKeyTable.json";

  // Standard output goes to a file the test can read while the program runs; exec keeps the
  // process the handle signals.
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   "exec \"$0\" \"$@\" >" + m_dir + "/out",
                                   options.Program,
                                   "--server-side",
                                   "--install-time",
                                   options.InstallTime,
                                   "--master-key-table",
                                   m_keyTable,
                                   "--auth-token",
                                   options.AuthToken,
                                   "--dir",
                                   m_dir,
                                   "--record",
                                   m_dir + "/record.jsonl"};
  // The shell takes the argument after its script as $0 and the rest as "$@", so options appended
  // here reach the program as separate words, without any quoting.
  if (!options.ResourceId.empty()) argv.insert(argv.end(), {"--resource-id", options.ResourceId});
  for (const std::string& a : options.Addresses) argv.insert(argv.end(), {"--address", a});
  for (const std::string& n : options.CertificateNames) argv.insert(argv.end(), {"--certificate-name", n});
  m_process = m_sb.Spawn(argv, onHost());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::vector<std::string> lines = Lines(ReadHostFile(m_dir + "/out"));
    // With no addresses this holds at the first look, without waiting for output.
    if (lines.size() >= options.Addresses.size()) {
      for (const std::string& line : lines) {
        // The last colon is the one before the port, so an address with colons of its own works:
        // "listening on [::1]:8443" gives "8443".
        const size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos)
          throw std::runtime_error("qvserver-emulator printed " + line);
        m_port = line.substr(colon + 1);
      }
      break;
    }
    // Checking Running reports an early exit at once instead of after the full 30 seconds.
    if (!m_process.Running() || std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run for an object whose constructor throws, so the program is
      // ended here; this also collects the status and error text for the message.
      const RunResult r = Stop();
      throw std::runtime_error("qvserver-emulator did not listen (status " + std::to_string(r.status) + "): " + r.err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServerProgram::~ServerProgram() { Stop(); }

std::string ServerProgram::CaCertificate() const { return ReadHostFile(m_dir + "/ca.pem"); }

std::pair<std::string, std::string> ServerProgram::AuthValues() const {
  // A second, short run of the program with the server's token and key table, so it does not
  // depend on the server still running.
  const RunResult r = m_sb.Run(
      {m_options.Program, "--print-auth-values", "--auth-token", m_options.AuthToken, "--master-key-table", m_keyTable},
      onHost());
  if (r.status != 0) throw std::runtime_error("qvserver-emulator --print-auth-values: " + r.err);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  return {j.at("value1").get<std::string>(), j.at("value2").get<std::string>()};
}

std::vector<RecordedRequest> ServerProgram::Requests(const std::string& path, const std::string& method) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : ParseRecord(ReadHostFile(m_dir + "/record.jsonl")))
    if ((path.empty() || r.Resource() == path) && (method.empty() || r.Method == method)) out.push_back(std::move(r));
  return out;
}

RunResult ServerProgram::Stop() {
  // Keeps a second call, such as the destructor's after a test's own, from signalling a process
  // that was already waited for.
  if (m_stopped) return m_result;
  m_stopped = true;
  m_process.Signal(SIGTERM);
  // Wait kills it when it does not end in time.
  m_result = m_process.Wait(std::chrono::seconds(10));
  return m_result;
}

}  // namespace qvtest
