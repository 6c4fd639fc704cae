// Builds the test PKI with OpenSSL's X509 API; see certificates.h.
#include "tools/emulator/certificates.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace qvtools::emulator {
namespace {

using qvutils::crypto::BigNum;
using qvutils::crypto::BioPtr;
using qvutils::crypto::EvpPkey;
using qvutils::crypto::OpenSslFree;
using qvutils::crypto::X509Ptr;
using qvutils::crypto::X509ReqPtr;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpenSslFree<ASN1_INTEGER, ASN1_INTEGER_free>>;

// Profile times are signed second counts from now, so the offsets below are multiples of this:
// -kDay is yesterday and 365 * kDay is a year ahead.
constexpr long kDay = 24 * 60 * 60;

// Callers turn the OpenSSL result into a bool themselves, because success is not one value across
// its API: most setters return 1, X509_sign a size, constructors a pointer.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

EvpPkey newKey() {
  EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EC P-256 key generation");
  return key;
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out here before the
// caller's BioPtr frees it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string certificatePem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM certificate");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  return bioText(bio.get());
}

// Filled by position in the functions below, so the order of the fields matters; a list that stops
// early leaves Organization at its default. Each extension is an OpenSSL NID with its value in the
// syntax of OpenSSL's configuration files.
struct Profile {
  std::string CommonName;
  long NotBefore = -kDay;      // seconds from now
  long NotAfter = 365 * kDay;  // seconds from now
  std::vector<std::pair<int, std::string>> Extensions;
  std::string Organization = "qv test PKI";  // empty: the subject is the CN alone
};

// A certificate for subjectKey with the profile's subject (O "qv test PKI" unless the profile
// leaves it out, then the CN), signed by issuer; self-signed (by subjectKey) when issuer is null.
X509Ptr makeCertificate(EVP_PKEY* subjectKey, const Profile& profile, const Identity* issuer) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");

  // 63 random bits keep the serial positive and within eight DER bytes, as the sign bit of the
  // eighth stays clear.
  BigNum serial(BN_new());
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  Asn1IntegerPtr serialInteger(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  check(serialInteger && X509_set_serialNumber(cert.get(), serialInteger.get()) == 1, "serial");

  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.NotBefore) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.NotAfter) != nullptr, "not after");

  // This points at the name inside the certificate: adding entries changes the certificate
  // directly, and the pointer must not be freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!profile.Organization.empty())
    check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(profile.Organization.c_str()), -1, -1,
                                     0) == 1,
          "subject");
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.CommonName.data()),
                                   static_cast<int>(profile.CommonName.size()), -1, 0) == 1,
        "subject");
  // A self-signed certificate is its own issuer, so the subject has to be complete before its name
  // is copied as the issuer's.
  X509* issuerCert = issuer ? issuer->Certificate.get() : cert.get();
  EVP_PKEY* signingKey = issuer ? issuer->Key.get() : subjectKey;
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) == 1, "issuer");
  // The key has to be in place before the extensions are made, since "hash" below computes the
  // subject key identifier from it.
  check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code the two certificates it reads from: the subject's for "hash", the
  // issuer's for "keyid".
  X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions = profile.Extensions;
  extensions.emplace_back(NID_subject_key_identifier, "hash");
  // "keyid:always" copies the issuer's subject key identifier and fails if there is none; issuers
  // made here have one from the line above.
  if (issuer) extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
  for (const auto& [nid, value] : extensions) {
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(extension && X509_add_ext(cert.get(), extension.get(), -1) == 1, "extension");
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it.
  check(X509_sign(cert.get(), signingKey, EVP_sha256()) > 0, "signature");
  return cert;
}

// The key is moved into the identity at the end, after the certificate and the PEM text have been
// made from it. A null issuer gives a self-signed identity.
Identity issue(EvpPkey key, const Profile& profile, const Identity* issuer) {
  Identity identity;
  identity.Certificate = makeCertificate(key.get(), profile, issuer);
  identity.CertificatePem = certificatePem(identity.Certificate.get());
  identity.KeyPem = keyPem(key.get());
  identity.Key = std::move(key);
  return identity;
}

Profile clientProfile(std::string commonName) {
  return {std::move(commonName),
          -kDay,
          365 * kDay,
          {{NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature"},
           {NID_ext_key_usage, "clientAuth"}}};
}

Profile caProfile(const std::string& name) {
  return {name,
          -kDay,
          3650 * kDay,
          {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}}};
}

std::string altNames(const std::vector<std::string>& addresses, bool withIps) {
  std::string names = "DNS:localhost";
  for (const std::string& address : addresses) {
    // Large enough for both address families; inet_pton is called for its verdict and the parsed
    // bytes are not used.
    unsigned char buffer[sizeof(in6_addr)];
    const bool numeric =
        inet_pton(AF_INET, address.c_str(), buffer) == 1 || inet_pton(AF_INET6, address.c_str(), buffer) == 1;
    if (numeric && withIps) names += ",IP:" + address;
    if (!numeric && address != "localhost") names += ",DNS:" + address;
  }
  return names;
}

// Expired, NoIpSan and WrongKeyUsage each change one thing from the Trusted profile, so that a
// client's refusal has a single cause. UnknownAuthority gets the same profile as Trusted and
// differs in its issuer, which MakeTestPki picks.
Profile serverProfile(CertificateKind kind, const std::vector<std::string>& addresses) {
  Profile profile{"qv-test-server",
                  -kDay,
                  365 * kDay,
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature"},
                   {NID_ext_key_usage, kind == CertificateKind::WrongKeyUsage ? "clientAuth" : "serverAuth"},
                   {NID_subject_alt_name, altNames(addresses, kind != CertificateKind::NoIpSan)}}};
  // Moves the whole validity window into the past, from 30 days ago to one day ago.
  if (kind == CertificateKind::Expired) {
    profile.NotBefore = -30 * kDay;
    profile.NotAfter = -kDay;
  }
  return profile;
}

}  // namespace

TestPki MakeTestPki(const std::vector<std::string>& addresses) {
  TestPki pki;
  // The CAs come first because the client and server certificates below are signed with their
  // keys.
  pki.Ca = issue(newKey(), caProfile("qv test CA"), nullptr);
  pki.OtherCa = issue(newKey(), caProfile("qv untrusted CA"), nullptr);
  pki.Client = issue(newKey(), clientProfile("qv-test-client"), &pki.Ca);
  // Emulator::State::serverIdentity looks kinds up with at(), so a new CertificateKind has to be
  // added to this list too.
  for (CertificateKind kind : {CertificateKind::Trusted, CertificateKind::UnknownAuthority, CertificateKind::Expired,
                               CertificateKind::NoIpSan, CertificateKind::WrongKeyUsage}) {
    const Identity& issuer = kind == CertificateKind::UnknownAuthority ? pki.OtherCa : pki.Ca;
    pki.Server.emplace(kind, issue(newKey(), serverProfile(kind, addresses), &issuer));
  }
  return pki;
}

SignedRequest SignClientRequest(const std::string& csrPem, const Identity& ca) {
  SignedRequest signedRequest;
  // The BIO reads csrPem in place without copying it.
  BioPtr in(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
  X509ReqPtr request(in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!request) {
    signedRequest.Failure = "no PEM certificate request";
    return signedRequest;
  }
  // The key still belongs to the request, which therefore has to outlive the signing below.
  // Verifying the request with its own key shows that the sender holds the private half.
  EVP_PKEY* publicKey = X509_REQ_get0_pubkey(request.get());
  if (publicKey == nullptr || X509_REQ_verify(request.get(), publicKey) != 1) {
    signedRequest.Failure = "the request's signature does not verify";
    return signedRequest;
  }
  const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  // Starting at -1 searches from the first entry, so with several common names the first one
  // counts.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  const X509_NAME_ENTRY* entry = index < 0 ? nullptr : X509_NAME_get_entry(subject, index);
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the request used to UTF-8 in a newly allocated buffer, which
  // both paths below free. A missing entry becomes -1 and an empty name 0, and both are refused.
  const int length = entry ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) : -1;
  if (length <= 0) {
    OPENSSL_free(utf8);
    signedRequest.Failure = "the request names no common name";
    return signedRequest;
  }
  signedRequest.CommonName.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  Profile profile = clientProfile(signedRequest.CommonName);
  profile.Organization.clear();
  signedRequest.CertificatePem = certificatePem(makeCertificate(publicKey, profile, &ca).get());
  return signedRequest;
}

// Unlike the functions above, this gives an empty string when OpenSSL fails and does not throw.
std::string SubjectText(const X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) return "";
  return bioText(bio.get());
}

}  // namespace qvtools::emulator
