// The certificate-failure texts, the peer's names behind a host mismatch, the client key pair
// read from the forms its stored files can take, and the lowest TLS version a connection speaks.
#include "qvutils/http/internal/tlssetup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qvutils/crypto/handles.h"
#include "qvutils/http/connection.h"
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

// A TLS server on a loopback port that speaks one TLS version only and answers every request
// with 200 "ok", one connection at a time, until it is destroyed. Up to TLS 1.2 its one cipher has
// RSA key exchange: with no signature in the handshake, a client at OpenSSL's default security
// level would still take it over TLS 1.0 or 1.1, so only the client's minimum version refuses it.
class OneVersionPeer {
 public:
  OneVersionPeer(int version, const std::string& certFile, const std::string& keyFile)
      : m_ctx(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_set_security_level(m_ctx, 0);
    SSL_CTX_set_min_proto_version(m_ctx, version);
    SSL_CTX_set_max_proto_version(m_ctx, version);
    SSL_CTX_set_cipher_list(m_ctx, "AES128-SHA");
    m_ready = SSL_CTX_use_certificate_file(m_ctx, certFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(m_ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    m_ready = m_ready && bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              listen(m_listen, 4) == 0 && getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    m_port = ntohs(address.sin_port);
    if (m_ready) m_thread = std::thread([this] { serve(); });
  }
  ~OneVersionPeer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    close(m_listen);
    SSL_CTX_free(m_ctx);
  }
  OneVersionPeer(const OneVersionPeer&) = delete;
  OneVersionPeer& operator=(const OneVersionPeer&) = delete;

  bool Ready() const { return m_ready; }
  std::string Port() const { return std::to_string(m_port); }
  int Handshakes() const { return m_handshakes; }

 private:
  void serve() {
    while (!m_stop) {
      pollfd waiting{m_listen, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const timeval bound{5, 0};  // a client that goes quiet never holds the test
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      SSL* ssl = SSL_new(m_ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++m_handshakes;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
    }
  }

  SSL_CTX* m_ctx;
  int m_listen = -1;
  int m_port = 0;
  bool m_ready = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_handshakes{0};
  std::thread m_thread;
};

// Every connection speaks TLS 1.2 at least, also with verification relaxed: a server that offers
// only TLS 1.0 or 1.1 gets no request (no response, 213), while TLS 1.2 and 1.3 servers answer.
TEST(TlsVersion, ServersBelowTls12AreRefused) {
  qvutils::testing::TempDir dir;
  const std::string cert = dir / "server.crt", key = dir / "server.key";
  const auto made = RunCommandExtn(
      "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_TRUE(made.Ok()) << made.error().Message << " " << made->Stderr;
  auto roots = std::make_shared<crypto::CertPool>();
  roots->Store.reset(X509_STORE_new());
  ASSERT_EQ(X509_STORE_load_file(roots->Store.get(), cert.c_str()), 1);

  struct Case {
    const char* label;
    int version;
    bool served;
  };
  const Case cases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  for (const Case& c : cases) {
    for (const char* insecure : {"false", "true"}) {
      SCOPED_TRACE(std::string(c.label) + ", InsecureSkipVerify " + insecure);
      OneVersionPeer peer(c.version, cert, key);
      ASSERT_TRUE(peer.Ready());
      ServerSettings info;
      info.M_qvServerProtocol = "https";
      info.M_inSecureSkipVerify = insecure;
      HttpConnection connection(Sources{});
      connection.InitSettings(info, false);
      connection.SetProtocol(info, false);
      connection.SetRootCACertificate(roots);
      const errors::Error result = connection.ReceiveData("127.0.0.1", peer.Port(), "r", 0);
      EXPECT_EQ(connection.IsResponseReceived(), c.served) << result.Message;
      EXPECT_EQ(result.Code, c.served ? 0 : errors::HttpRequestFailed.Code) << result.Message;
      EXPECT_EQ(peer.Handshakes(), c.served ? 1 : 0);
      if (c.served) {
        EXPECT_EQ(connection.GetResponseStatusCode(), 200);
      }
      connection.CloseResponseBody();
    }
  }
}

}  // namespace
}  // namespace qvutils::http
