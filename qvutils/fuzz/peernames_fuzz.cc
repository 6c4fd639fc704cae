// Feeds arbitrary bytes, as the DER certificate a server shows in the TLS handshake, to the
// listing of its names that the host-name mismatch text is made from. Every IP name listed must
// be an address text, and the text must name the host asked for.
#include <arpa/inet.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvutils/crypto/handles.h"
#include "qvutils/http/internal/tlssetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  qvutils::crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert) return 0;
  std::vector<std::string> dns, ips;
  qvutils::http::PeerNames(cert.get(), dns, ips);
  for (const std::string& ip : ips) {
    unsigned char address[16];
    if (inet_pton(AF_INET, ip.c_str(), address) != 1 && inet_pton(AF_INET6, ip.c_str(), address) != 1) __builtin_trap();
  }
  for (const char* host : {"127.0.0.2", "qv.example.net"}) {
    if (qvutils::http::HostMismatchText(host, dns, ips).find(host) == std::string::npos) __builtin_trap();
  }
  return 0;
}
