#include "qvutils/http/tlssetup.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qvutils/crypto/handles.h"

namespace qvutils::http {
namespace {

// Every text names x509 and the phrase the certificate-error codes look for.
TEST(CertificateTexts, VerifyResults) {
  struct Case {
    long result;
    std::string want;
  };
  const Case cases[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "x509: certificate signed by unknown authority"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "x509: certificate signed by unknown authority"},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "x509: certificate signed by unknown authority"},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "x509: certificate signed by unknown authority"},
      {X509_V_ERR_CERT_HAS_EXPIRED, "x509: certificate has expired or is not yet valid"},
      {X509_V_ERR_CERT_NOT_YET_VALID, "x509: certificate has expired or is not yet valid"},
      {X509_V_ERR_INVALID_PURPOSE, "x509: certificate specifies an incompatible key usage"},
      {X509_V_ERR_CERT_REVOKED, "x509: certificate verification failed: certificate revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(VerifyResultText(c.result), c.want);
  }
}

TEST(CertificateTexts, HostMismatch) {
  struct Case {
    std::string host;
    std::vector<std::string> dns, ips;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.2", {"localhost"}, {}, "x509: cannot validate certificate for 127.0.0.2 because it doesn't contain any IP SANs"},
      {"127.0.0.2", {}, {"127.0.0.1", "::1"}, "x509: certificate is valid for 127.0.0.1, ::1, not 127.0.0.2"},
      {"::2", {}, {}, "x509: cannot validate certificate for ::2 because it doesn't contain any IP SANs"},
      {"qv.example.net", {"a.example.net", "b.example.net"}, {"10.0.0.1"},
       "x509: certificate is valid for a.example.net, b.example.net, not qv.example.net"},
      {"qv.example.net", {}, {"10.0.0.1"}, "x509: certificate is not valid for any names, but wanted to match qv.example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostMismatchText(c.host, c.dns, c.ips), c.want);
  }
}

// The names a server certificate carries, from the fuzz seeds: the emulator's server certificate,
// the same with its IP name re-encoded as 16 bytes or grown to 5 (no address, left out rather
// than read past), and the CA without names.
TEST(CertificateTexts, PeerNames) {
  struct Case {
    const char* file;
    std::vector<std::string> dns, ips;
  };
  const Case cases[] = {
      {"server.der", {"localhost"}, {"127.0.0.1"}},
      {"ipv6-name.der", {"localhost"}, {"::ffff:127.0.0.1"}},
      {"ip-name-of-5-bytes.der", {"localhost"}, {}},
      {"ca-no-names.der", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(std::string(QV_PEERNAMES_CORPUS) + "/" + c.file, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(cert);
    std::vector<std::string> dns, ips;
    PeerNames(cert.get(), dns, ips);
    EXPECT_EQ(dns, c.dns);
    EXPECT_EQ(ips, c.ips);
  }
}

}  // namespace
}  // namespace qvutils::http
