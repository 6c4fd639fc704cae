// The TLS side of a request: TLS 1.2 at least, the client key pair decrypted and read from its
// stored files, the SSL_CTX callback that gives each TLS context the connection's roots and key
// pair, and the certificate failures in the x509 text the request loops look for.
#include "qvutils/http/internal/tlssetup.h"

#include <arpa/inet.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qvutils::http {

namespace {

std::string openSslError(std::string_view what) {
  std::string out(what);
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

crypto::BioPtr memoryBio(std::string_view text) {
  return crypto::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

CURLcode onSslContext(CURL*, void* sslContext, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  auto* settings = static_cast<TlsSettings*>(data);
  // Also set on the handle (RequireModernTls); here it holds whatever curl made of that.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CONNECT_ERROR;
  }
  if (settings->Roots && settings->Roots->Store) {
    // set1 takes its own reference: the pool stays shared and read-only.
    SSL_CTX_set1_cert_store(ctx, settings->Roots->Store.get());
  }
  const ClientKeyPair& pair = settings->Pair;
  if (pair.Key && pair.Cert) {
    if (SSL_CTX_use_certificate(ctx, pair.Cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, pair.Key.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
    for (const auto& extra : pair.Chain) {
      if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) ERR_clear_error();
    }
  }
  return CURLE_OK;
}

}  // namespace

void PeerNames(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      // The bytes are the peer's: an IP name of another length is no address, and reading 16
      // bytes of a shorter one would run past it.
      const int length = ASN1_STRING_length(s);
      if (length != 4 && length != 16) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = length == 4 ? AF_INET : AF_INET6;
      if (inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) ips.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
}

namespace {

// The server's own certificate, from the chain curl collected during the handshake.
crypto::X509Ptr peerCertificate(CURL* easy) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return {};
  for (curl_slist* at = info->certinfo[0]; at; at = at->next) {
    std::string_view entry(at->data);
    if (entry.substr(0, 5) != "Cert:") continue;
    crypto::BioPtr bio = memoryBio(entry.substr(5));
    return crypto::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  return {};
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The agent's own key is an EC key in PEM. A decoder asked for that alone is set up several times
// faster than PEM_read_bio_PrivateKey's, which is made ready for every key type and structure;
// a key of any other form is read by that general one after this gives none.
crypto::EvpPkey readEcPrivateKey(std::string_view pem) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, crypto::OpenSslFree<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t left = pem.size();
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &data, &left) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  ERR_clear_error();  // a key of another form is no failure yet
  return crypto::EvpPkey(key);
}

}  // namespace

errors::Result<ClientKeyPair> LoadClientKeyPair(std::string_view encryptedKey, std::string_view encryptedCert,
                                                std::string_view saltKey) {
  const auto failure = [](std::string text) { return errors::Error{std::move(text), -1}; };
  const crypto::SecretText keyPem = crypto::DecryptWithSalt(encryptedKey, saltKey);
  const crypto::SecretText certPem = crypto::DecryptWithSalt(encryptedCert, saltKey);
  if (keyPem.empty() || certPem.empty()) return failure("tls: failed to decrypt the client key or certificate");
  ClientKeyPair pair;
  pair.Key = readEcPrivateKey(keyPem.view());
  if (!pair.Key) {
    crypto::BioPtr keyBio = memoryBio(keyPem.view());
    pair.Key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  }
  if (!pair.Key) return failure(openSslError("tls: failed to find any PEM data in key input"));
  crypto::BioPtr certBio = memoryBio(certPem.view());
  pair.Cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!pair.Cert) return failure(openSslError("tls: failed to find any PEM data in certificate input"));
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) pair.Chain.emplace_back(extra);
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (X509_check_private_key(pair.Cert.get(), pair.Key.get()) != 1) {
    return failure(openSslError("tls: private key does not match public key"));
  }
  return {std::move(pair)};
}

void RequireModernTls(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

void ApplyTls(CURL* easy, TlsSettings& settings, bool insecureSkipVerify) {
  if (settings.Roots && settings.Roots->Store) {
    // The pool already holds the system's roots; curl need not read the bundle as well.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &settings);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, insecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, insecureSkipVerify ? 0L : 2L);
  if (!insecureSkipVerify) curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
}

std::string VerifyResultText(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_INVALID_PURPOSE:
      return "x509: certificate specifies an incompatible key usage";
    default:
      return std::string("x509: certificate verification failed: ") + X509_verify_cert_error_string(verifyResult);
  }
}

std::string HostMismatchText(const std::string& host, const std::vector<std::string>& dnsNames,
                             const std::vector<std::string>& ipNames) {
  if (isIpAddress(host)) {
    if (ipNames.empty())
      return "x509: cannot validate certificate for " + host + " because it doesn't contain any IP SANs";
    return "x509: certificate is valid for " + joined(ipNames) + ", not " + host;
  }
  if (dnsNames.empty()) return "x509: certificate is not valid for any names, but wanted to match " + host;
  return "x509: certificate is valid for " + joined(dnsNames) + ", not " + host;
}

std::string CertificateErrorText(CURL* easy, CURLcode result, const std::string& host) {
  if (result != CURLE_PEER_FAILED_VERIFICATION) return {};
  long verifyResult = X509_V_OK;
  // curl's own host-name check leaves the result unset or "unspecified"; any other value is the
  // TLS library's verdict on the chain.
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult) == CURLE_OK && verifyResult != X509_V_OK &&
      verifyResult != X509_V_ERR_UNSPECIFIED) {
    return VerifyResultText(verifyResult);
  }
  // The chain verified, so the host name did not match the certificate's names.
  std::vector<std::string> dns, ips;
  if (crypto::X509Ptr cert = peerCertificate(easy)) PeerNames(cert.get(), dns, ips);
  return HostMismatchText(host, dns, ips);
}

}  // namespace qvutils::http
