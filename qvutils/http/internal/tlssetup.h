// The TLS side of a request: the lowest TLS version spoken, the client key pair decrypted from its
// stored form, the settings that libcurl's SSL_CTX callback puts into each new TLS context (the
// connection's root store and the key pair), and the certificate-failure text in the x509 form
// the request loops recognise.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qvutils/crypto/crypto.h"
#include "qvutils/crypto/handles.h"
#include "qvutils/errors/errors.h"

namespace qvutils::http {

struct ClientKeyPair {
  crypto::EvpPkey Key;
  crypto::X509Ptr Cert;
  std::vector<crypto::X509Ptr> Chain;  // further certificates of the certificate file
};

// Decrypts both stored files with the salt key, reads the PEM texts (wiped when done) and checks
// that the key belongs to the certificate. A failure's message says why (code -1).
[[nodiscard]] errors::Result<ClientKeyPair> LoadClientKeyPair(std::string_view encryptedKey,
                                                              std::string_view encryptedCert, std::string_view saltKey);

// What a TLS context of one request gets. Lives as long as the request's transfer.
struct TlsSettings {
  std::shared_ptr<const crypto::CertPool> Roots;  // null: the system's roots
  ClientKeyPair Pair;                             // empty: no client certificate
};

// TLS 1.2 at least for every TLS connection of the handle, to the server (after a redirect too)
// and to an HTTPS proxy. The programs read no OpenSSL configuration, so no system-wide minimum
// applies: this is the one. Also while verification is relaxed.
void RequireModernTls(CURL* easy);

// Installs the SSL_CTX callback with settings on the easy handle (which also holds the TLS 1.2
// minimum), and verification unless insecure. Asks curl for the peer's certificates, which the mismatch text names.
void ApplyTls(CURL* easy, TlsSettings& settings, bool insecureSkipVerify);

// The certificate failure of a finished exchange as "x509: ..." text; empty when the failure
// was not a certificate verification.
[[nodiscard]] std::string CertificateErrorText(CURL* easy, CURLcode result, const std::string& host);

// The texts for a verify result of the TLS library and for a host that the peer certificate does
// not name (host: a name or an IP address; the certificate's DNS and IP names).
[[nodiscard]] std::string VerifyResultText(long verifyResult);
// The DNS and IP names of a certificate's subject alternative names, for the mismatch text. An
// IP name of other than 4 or 16 bytes is not an address and is left out.
void PeerNames(X509* cert, std::vector<std::string>& dnsNames, std::vector<std::string>& ipNames);
[[nodiscard]] std::string HostMismatchText(const std::string& host, const std::vector<std::string>& dnsNames,
                                           const std::vector<std::string>& ipNames);

}  // namespace qvutils::http
