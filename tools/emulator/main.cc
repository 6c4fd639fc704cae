// qvserver-emulator: the management-server emulator as a program, for the demo and for trying the
// agent by hand. It prints "listening on <address>:<port>" for each address, then serves until
// SIGTERM or SIGINT.
//
//   qvserver-emulator [--address A]... [--port N] [--http] [--require-client-cert]
//                     [--basic-auth USER:PASS] [--dir D] [--resource PATH=FILE[,LASTMODIFIED]]...
//                     [--certificate A=KIND]... [--record FILE]
//
//   --address A            listen on A (repeatable; default 127.0.0.1), all on one port
//   --port N               that port (default: a free one)
//   --http                 plain HTTP instead of HTTPS
//   --require-client-cert  refuse TLS clients without a certificate from the test CA
//   --basic-auth USER:PASS answer 401 to requests without these credentials
//   --dir D                write ca.pem, other-ca.pem, client.pem, client-key.pem, server.pem and
//                          server-key.pem there (default: a temporary directory removed at exit)
//   --resource PATH=FILE[,LASTMODIFIED]
//                          serve FILE's bytes at PATH to every method, with that Last-Modified
//                          (repeatable)
//   --certificate A=KIND   address A shows a certificate of KIND: trusted, unknown-authority,
//                          expired, no-ip-san, wrong-key-usage (repeatable)
//   --record FILE          append each received request to FILE as one JSON line
//
// Paths not given as resources are answered 404.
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

struct Resource {
  std::string Path, File, LastModified;
};

int usage(const std::string& why) {
  std::cerr << "qvserver-emulator: " << why << "\n"
            << "usage: qvserver-emulator [--address A]... [--port N] [--http] [--require-client-cert]\n"
               "                         [--basic-auth USER:PASS] [--dir D] [--resource PATH=FILE[,LASTMODIFIED]]...\n"
               "                         [--certificate A=KIND]... [--record FILE]\n";
  return 2;
}

nlohmann::json toJson(const ReceivedRequest& r) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : r.Headers) headers.push_back({name, value});
  return {{"address", r.Address}, {"method", r.Method},   {"path", r.Path},
          {"query", r.Query},     {"headers", headers},   {"body", r.Body},
          {"clientCertificateSubject", r.ClientCertificateSubject}, {"tls", r.Tls}};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.Addresses.clear();
  std::vector<Resource> resources;
  std::string recordPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
      if (v.empty() || *end != '\0' || port > 65535) return usage("bad port " + v);
      options.Port = static_cast<uint16_t>(port);
    } else if (arg == "--basic-auth" && value(&v)) {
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
        r.LastModified = r.File.substr(comma + 1);
        r.File.resize(comma);
      }
      resources.push_back(r);
    } else if (arg == "--certificate" && value(&v)) {
      const size_t eq = v.find('=');
      CertificateKind kind;
      if (eq == std::string::npos || !qvtools::emulator::ParseCertificateKind(v.substr(eq + 1), &kind))
        return usage("--certificate takes ADDRESS=KIND");
      options.Certificates[v.substr(0, eq)] = kind;
    } else if (arg == "--record" && value(&v)) {
      recordPath = v;
    } else {
      return usage("unknown or incomplete argument " + arg);
    }
  }
  if (options.Addresses.empty()) options.Addresses.push_back("127.0.0.1");

  std::mutex recordMutex;  // guards record
  std::ofstream record;
  if (!recordPath.empty()) {
    record.open(recordPath, std::ios::app | std::ios::binary);
    if (!record) return usage("cannot open " + recordPath);
    options.OnRequest = [&](const ReceivedRequest& r) {
      const std::string line = toJson(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::lock_guard<std::mutex> lock(recordMutex);
      record << line << '\n' << std::flush;
    };
  }

  // The signals are taken by sigwait below, never by a handler in a server thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::pair<std::string, std::string>> bodies;
  for (const Resource& r : resources) {
    std::ifstream in(r.File, std::ios::binary);
    if (!in) return usage("cannot read " + r.File);
    std::ostringstream content;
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
  for (const std::string& address : emulator->Addresses())
    std::cout << "listening on " << address << ":" << emulator->Port() << std::endl;

  int signal = 0;
  sigwait(&signals, &signal);
  emulator->Stop();
  return 0;
}
