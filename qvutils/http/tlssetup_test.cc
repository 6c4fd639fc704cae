// The certificate-failure texts, the peer's names behind a host mismatch, and the client key
// pair read from the forms its stored files can take.
#include "qvutils/http/internal/tlssetup.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qvutils/crypto/handles.h"
#include "qvutils/store/run.h"
#include "qvutils/testing/crypto_test_support.h"
#include "qvutils/testing/test_support.h"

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
      {"127.0.0.2",
       {"localhost"},
       {},
       "x509: cannot validate certificate for 127.0.0.2 because it doesn't contain any IP SANs"},
      {"127.0.0.2", {}, {"127.0.0.1", "::1"}, "x509: certificate is valid for 127.0.0.1, ::1, not 127.0.0.2"},
      {"::2", {}, {}, "x509: cannot validate certificate for ::2 because it doesn't contain any IP SANs"},
      {"qv.example.net",
       {"a.example.net", "b.example.net"},
       {"10.0.0.1"},
       "x509: certificate is valid for a.example.net, b.example.net, not qv.example.net"},
      {"qv.example.net",
       {},
       {"10.0.0.1"},
       "x509: certificate is not valid for any names, but wanted to match qv.example.net"},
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

// The client key pair from its two stored files: the agent's EC key in either PEM structure and a
// key of another type are paired with their certificate; a key of another certificate, or no key
// at all, gives no pair and the reason.
TEST(LoadClientKeyPair, StoredFormsOfTheKey) {
  qvutils::testing::TempDir dir;
  crypto::testing::InstallMasterKeyTable(dir.Path());
  struct BackToTheAgentsSetting {
    ~BackToTheAgentsSetting() { crypto::SetMasterKeyTablePathForTesting(""); }
  } reset;
  const std::string d = dir.Path();
  auto openssl = [](const std::vector<std::string>& args) {
    const auto out = RunCommandExtn("openssl", args);
    EXPECT_TRUE(out.Ok()) << out.error().Message;
  };
  auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d + "/ec.key"});
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-out", d + "/ecparams.key"});  // parameters first
  openssl({"pkcs8", "-topk8", "-nocrypt", "-in", d + "/ec.key", "-out", d + "/ec8.key"});
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", d + "/rsa.key"});
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d + "/other.key"});
  for (const char* name : {"ec", "ecparams", "rsa"}) {
    openssl({"req", "-x509", "-new", "-key", d + "/" + name + ".key", "-subj", "/CN=qv test agent", "-days", "1",
             "-out", d + "/" + name + ".crt"});
  }
  struct Case {
    const char* label;
    std::string key, cert;
    const char* error;  // empty: a pair
  };
  const Case cases[] = {
      {"EC key, SEC 1", "ec.key", "ec.crt", ""},
      {"EC key, PKCS #8", "ec8.key", "ec.crt", ""},
      {"EC key after its parameters", "ecparams.key", "ecparams.crt", ""},
      {"RSA key", "rsa.key", "rsa.crt", ""},
      {"the key of another certificate", "other.key", "ec.crt", "tls: private key does not match public key"},
      {"no key", "ec.crt", "ec.crt", "tls: failed to find any PEM data in key input"},
  };
  const std::string salt = "1700000000";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string keyPem = text(d + "/" + c.key);
    errors::Result<ClientKeyPair> got = LoadClientKeyPair(crypto::EncryptWithSalt(keyPem, salt),
                                                          crypto::EncryptWithSalt(text(d + "/" + c.cert), salt), salt);
    if (*c.error) {
      EXPECT_EQ(got.error().Message.substr(0, std::string_view(c.error).size()), c.error);
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.error().Message;
    ASSERT_TRUE(got->Key);
    ASSERT_TRUE(got->Cert);
    crypto::BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    crypto::EvpPkey want(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(want);
    EXPECT_EQ(EVP_PKEY_eq(got->Key.get(), want.get()), 1);
    EXPECT_EQ(X509_check_private_key(got->Cert.get(), want.get()), 1);
  }
}

}  // namespace
}  // namespace qvutils::http
