// qvserver-emulator: the management-server emulator as a program, for the demo and for trying the
// agent by hand. It prints "listening on <address>:<port>" for each address, then serves until
// SIGTERM or SIGINT. The options are in kUsage below (also printed by --help).
//
// The whole server side for an agent whose ServerInfo.json has installtime 1700000000, on the
// agent's five addresses, with the agent's master-key setting:
//
//   qvserver-emulator --address 127.0.0.2 ... --address 127.0.0.6 --port 8443 --dir /tmp/pki
//       --server-side --install-time 1700000000 --master-key-table <agentdir>/conf/MasterKeyTable.json
//       --auth-token demo-token --resource-id 1234 --record /tmp/requests.jsonl
//
// (one command line).
//
// and the "value1"/"value2" for that ServerInfo.json:
//
//   qvserver-emulator --print-auth-values --auth-token demo-token --master-key-table <file>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tools/emulator/emulator.h"

namespace {

using qvtools::emulator::CertificateKind;
using qvtools::emulator::Emulator;
using qvtools::emulator::Options;
using qvtools::emulator::ReceivedRequest;
using qvtools::emulator::ServerSide;

// One --resource option as parsed. File names the file to read, not its bytes, and LastModified
// stays empty when the option has no comma.
struct Resource {
  std::string Path, File, LastModified;
};

constexpr const char* kUsage = R"(usage: qvserver-emulator [OPTION]...
       qvserver-emulator --print-auth-values --auth-token TOKEN --master-key-table FILE

  --address A            listen on A (repeatable; default 127.0.0.1), all on one port
  --port N               that port (default: a free one)
  --http                 plain HTTP instead of HTTPS
  --require-client-cert  refuse TLS clients without a certificate from the test CA
  --basic-auth USER:PASS answer 401 to requests without these credentials (not with --server-side)
  --dir D                write ca.pem, other-ca.pem, client.pem, client-key.pem, server.pem and
                         server-key.pem there (default: a temporary directory removed at exit)
  --resource PATH=FILE[,LASTMODIFIED]
                         serve FILE's bytes at PATH to every method, with that Last-Modified
                         (repeatable)
  --certificate A=KIND   address A shows a certificate of KIND: trusted, unknown-authority,
                         expired, no-ip-san, wrong-key-usage (repeatable)
  --certificate-name N   the server certificates also name host N, e.g. a name a hosts file
                         maps to one of the addresses (repeatable)
  --status A,PATH=CODE   answer CODE (e.g. 200, 304, 401, 403, 404, 500) to PATH on address A;
                         an empty A means every address, an empty PATH every path (repeatable)
  --no-answer A,PATH     take requests for PATH on address A and never answer them (repeatable)
  --record FILE          append each received request to FILE as one JSON line

The management server's own resources (--server-side):
  --server-side          serve the auth-props servlet ("servlets/agentAuthPropsRequest"), the
                         CSR-signing servlet ("ClientCSRSigningServlet", signs with the test CA),
                         the test CA at "client-data/[CUSTOMER/]server-certificates/VADuziVE.crt",
                         404 at "client-data/ipaddrchk.xml" and 200 at "usbreport"; every request
                         except the certificate resources and ipaddrchk.xml needs basic auth
                         user "1" with the auth token
  --install-time T       the agent's "installtime", the salt key of the enrolment messages
  --master-key-table F   the agent's master-key setting (required with --server-side)
  --auth-token TOKEN     the token the agent gets (required with --server-side)
  --resource-id N        the resource id the servlets name (default: none)
  --require-client-cert-for-resources
                         403 for any other resource requested without a client certificate
                         from the test CA
  --print-auth-values    print {"value1": ..., "value2": ...} for the token (the values of the
                         agent's ServerInfo.json) and exit
  --help                 print this text and exit

Scripted answers (--status, --no-answer) come before the server side's resources; paths not
given anywhere are answered 404.
)";

// Returns 2 so that main can end with "return usage(...)". Status 1 is kept for a master-key
// setting that cannot be used and for an emulator that does not start.
int usage(const std::string& why) {
  std::cerr << "qvserver-emulator: " << why << "\n" << kUsage;
  return 2;
}

// "A,PATH" into address and path.
bool splitAddressAndPath(const std::string& text, std::string* address, std::string* path) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  *address = text.substr(0, comma);
  *path = text.substr(comma + 1);
  return true;
}

// One --status or --no-answer option, held back until the emulator exists, since SetBehaviour is
// called on a started one.
struct Scripted {
  std::string Address, Path;
  qvtools::emulator::Behaviour Behaviour;
};

nlohmann::json toJson(const ReceivedRequest& r) {
  // An array of [name, value] pairs, not an object, so that a header name occurring twice keeps
  // both entries, in their order.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : r.Headers) headers.push_back({name, value});
  return {{"address", r.Address},
          {"method", r.Method},
          {"path", r.Path},
          {"query", r.Query},
          {"headers", headers},
          {"body", r.Body},
          {"clientCertificateSubject", r.ClientCertificateSubject},
          {"clientCertificateVerified", r.ClientCertificateVerified},
          {"tls", r.Tls}};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Drops whatever addresses Options starts with, so that the list holds just what --address
  // gives. The default is put in after the loop if the list is still empty.
  options.Addresses.clear();
  std::vector<Resource> resources;
  std::vector<Scripted> scripted;
  std::string recordPath;
  bool serverSide = false, printAuthValues = false, serverFlagGiven = false;
  ServerSide server;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it. At the end of the command line it returns
    // false, so the branch's condition fails and the chain runs down to the "unknown or incomplete
    // argument" answer. The next argument is taken as it stands, even one that starts with "--".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--http") {
      options.Tls = false;
    } else if (arg == "--require-client-cert") {
      options.RequireClientCertificate = true;
    } else if (arg == "--address" && value(&v)) {
      options.Addresses.push_back(v);
    } else if (arg == "--port" && value(&v)) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(v.c_str(), &end, 10);
      // *end catches trailing text such as "8443x". An empty value needs its own test, because
      // strtoul then leaves end on the terminator and returns 0. The range test must come before
      // the cast, which would turn 65537 into 1.
      if (v.empty() || *end != '\0' || port > 65535) return usage("bad port " + v);
      options.Port = static_cast<uint16_t>(port);
    } else if (arg == "--basic-auth" && value(&v)) {
      // The first colon splits, so a password may hold colons: "demo:a:b" is user "demo" with
      // password "a:b". An empty password is accepted, an empty user is not.
      const size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0) return usage("--basic-auth takes USER:PASS");
      options.BasicAuthUser = v.substr(0, colon);
      options.BasicAuthPassword = v.substr(colon + 1);
    } else if (arg == "--dir" && value(&v)) {
      options.Dir = v;
    } else if (arg == "--resource" && value(&v)) {
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return usage("--resource takes PATH=FILE[,LASTMODIFIED]");
      Resource r{v.substr(0, eq), v.substr(eq + 1), ""};
      const size_t comma = r.File.find(',');  // a Last-Modified date has commas of its own
      if (comma != std::string::npos) {
        // Must come before the resize, which cuts the date off the string it is copied from.
        r.LastModified = r.File.substr(comma + 1);
        r.File.resize(comma);
      }
      resources.push_back(r);
    } else if (arg == "--certificate" && value(&v)) {
      const size_t eq = v.find('=');
      CertificateKind kind;
      // Without "=" the test stops before the parse. kind has no value of its own, so it may be
      // read only after ParseCertificateKind has returned true.
      if (eq == std::string::npos || !qvtools::emulator::ParseCertificateKind(v.substr(eq + 1), &kind))
        return usage("--certificate takes ADDRESS=KIND");
      options.Certificates[v.substr(0, eq)] = kind;
    } else if (arg == "--certificate-name" && value(&v)) {
      options.CertificateNames.push_back(v);
    } else if (arg == "--record" && value(&v)) {
      recordPath = v;
    } else if (arg == "--status" && value(&v)) {
      Scripted s;
      const size_t eq = v.rfind('=');
      char* end = nullptr;
      const long code = eq == std::string::npos ? 0 : std::strtol(v.c_str() + eq + 1, &end, 10);
      // The test for a missing "=" must stay first: end is still null in that case and *end would
      // be read through it. An end that has not moved means no digits ("A,/x="), and a character
      // left at end means trailing text ("404x").
      if (eq == std::string::npos || !splitAddressAndPath(v.substr(0, eq), &s.Address, &s.Path) ||
          end == v.c_str() + eq + 1 || *end != '\0' || code < 100 || code > 599)
        return usage("--status takes ADDRESS,PATH=CODE with CODE from 100 to 599");
      s.Behaviour = qvtools::emulator::Reply(static_cast<int>(code));
      scripted.push_back(s);
    } else if (arg == "--no-answer" && value(&v)) {
      Scripted s;
      if (!splitAddressAndPath(v, &s.Address, &s.Path)) return usage("--no-answer takes ADDRESS,PATH");
      s.Behaviour.NoAnswer = true;
      scripted.push_back(s);
    } else if (arg == "--server-side") {
      serverSide = true;
    } else if (arg == "--print-auth-values") {
      printAuthValues = true;
    } else if (arg == "--install-time" && value(&v)) {
      server.InstallTime = v;
      // Remembers that an option was given that means something only with --server-side. The token
      // and the master-key table do not set it, as --print-auth-values takes them too; they are
      // checked by being non-empty.
      serverFlagGiven = true;
    } else if (arg == "--master-key-table" && value(&v)) {
      server.MasterKeyTable = v;
    } else if (arg == "--auth-token" && value(&v)) {
      server.AuthToken = v;
    } else if (arg == "--resource-id" && value(&v)) {
      server.ResourceId = v;
      serverFlagGiven = true;
    } else if (arg == "--require-client-cert-for-resources") {
      server.RequireClientCertificateForResources = true;
      serverFlagGiven = true;
    } else if (arg == "--help") {
      // Acts as soon as it is reached, so a bad option further left is reported instead.
      std::cout << kUsage;
      return 0;
    } else {
      return usage("unknown or incomplete argument " + arg);
    }
  }
  if (options.Addresses.empty()) options.Addresses.push_back("127.0.0.1");
  // Comes before the --server-side checks, so the token and table are accepted here without that
  // option, and nothing is opened or listened on.
  if (printAuthValues) {
    if (server.AuthToken.empty() || server.MasterKeyTable.empty())
      return usage("--print-auth-values needs --auth-token and --master-key-table");
    // The two values belong together: value2 holds a random key, encrypted under the master key,
    // and value1 holds the token encrypted under that random key. Each run draws a new key, so
    // values from different runs must not be mixed.
    const auto [value1, value2] = qvtools::emulator::MakeAuthValues(server.AuthToken, server.MasterKeyTable);
    if (value1.empty()) {
      std::cerr << "qvserver-emulator: the master-key setting " << server.MasterKeyTable
                << " is unusable (unreadable, readable by group or others, or damaged)\n";
      return 1;
    }
    std::cout << nlohmann::json{{"value1", value1}, {"value2", value2}}.dump() << std::endl;
    return 0;
  }
  if (serverSide) {
    if (server.AuthToken.empty() || server.MasterKeyTable.empty())
      return usage("--server-side needs --auth-token and --master-key-table");
    // Set only after the whole command line is read, so the server options may come in any order.
    options.Server = server;
  } else if (serverFlagGiven || !server.AuthToken.empty() || !server.MasterKeyTable.empty()) {
    return usage("the server-side options need --server-side");
  }

  std::mutex recordMutex;  // guards record
  // Declared before the emulator, and so destroyed after it: the OnRequest callback refers to both
  // the stream and the mutex.
  std::ofstream record;
  if (!recordPath.empty()) {
    record.open(recordPath, std::ios::app | std::ios::binary);
    if (!record) return usage("cannot open " + recordPath);
    options.OnRequest = [&](const ReceivedRequest& r) {
      // An indent of -1 keeps the record on one line, with line breaks in a body escaped. The
      // replace handler matters for bodies that are not valid UTF-8, on which dump would otherwise
      // throw; their bad bytes become U+FFFD, so the recorded text is not byte-exact. The line is
      // built before the lock is taken, to hold it briefly.
      const std::string line = toJson(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::lock_guard<std::mutex> lock(recordMutex);
      // Flushed per request, so that the file can be read while the emulator is still serving.
      record << line << '\n' << std::flush;
    };
  }

  // The signals are taken by sigwait below, never by a handler in a server thread.
  sigset_t signals;
  // Must happen before Emulator::Start, because a new thread inherits the signal mask of its
  // creator. A thread with SIGTERM unblocked could take it with the default action, which ends the
  // process without Stop(). A signal that arrives during the start stays pending until sigwait.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Read before the start, so that an unreadable file ends the program before it listens. Each
  // resource adds one entry or ends the program, which keeps bodies[i] in step with resources[i].
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const Resource& r : resources) {
    std::ifstream in(r.File, std::ios::binary);
    if (!in) return usage("cannot read " + r.File);
    std::ostringstream content;
    // For an empty file this inserts nothing and sets content's failbit; str() still returns the
    // empty body.
    content << in.rdbuf();
    bodies.emplace_back(r.Path, content.str());
  }

  std::string error;
  std::unique_ptr<Emulator> emulator = Emulator::Start(options, &error);
  if (!emulator) {
    std::cerr << "qvserver-emulator: " << error << "\n";
    return 1;
  }
  for (size_t i = 0; i < resources.size(); ++i)
    emulator->SetResource(resources[i].Path, bodies[i].second, resources[i].LastModified);
  for (const Scripted& s : scripted) emulator->SetBehaviour(s.Address, s.Path, s.Behaviour);
  // Printed after the resources and scripted answers are set, so a script that waits for these
  // lines finds them in place. The port is asked of the emulator because it may have picked a free
  // one, and endl flushes the line through a pipe at once.
  for (const std::string& address : emulator->Addresses())
    std::cout << "listening on " << address << ":" << emulator->Port() << std::endl;

  int signal = 0;
  // Both signals stay blocked after this returns, so a second one does not cut Stop() short.
  sigwait(&signals, &signal);
  emulator->Stop();
  return 0;
}
