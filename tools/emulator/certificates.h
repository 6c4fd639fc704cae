// The emulator's test PKI, made fresh at every start: a test CA, a second CA nobody trusts, a
// client identity signed by the test CA, and one server certificate per CertificateKind (the good
// one and each way a server certificate can fail to verify). EC P-256 keys throughout. The test CA
// also signs the client certificates that agents enrol for.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qvutils/crypto/handles.h"
#include "tools/emulator/emulator.h"

namespace qvtools::emulator {

struct Identity {
  qvutils::crypto::X509Ptr Certificate;
  qvutils::crypto::EvpPkey Key;
  std::string CertificatePem;
  std::string KeyPem;  // PKCS #8, unencrypted
};

struct TestPki {
  Identity Ca;       // the test CA that clients are given
  Identity OtherCa;  // signs the UnknownAuthority server certificate
  Identity Client;   // CN "qv-test-client", client-authentication use
  std::map<CertificateKind, Identity> Server;
};

// Server certificates name every address (an IP SAN for a numeric address, a DNS SAN otherwise)
// plus DNS "localhost"; NoIpSan keeps only the DNS names. Throws std::runtime_error when OpenSSL
// fails.
[[nodiscard]] TestPki MakeTestPki(const std::vector<std::string>& addresses);

// A client certificate for a PEM certificate request whose self-signature verifies: the request's
// common name as the whole subject, its public key, client-authentication use, valid for a year,
// a random serial, signed by ca. Failure is set (and nothing signed) for a request that does not
// parse, does not verify or names no common name; throws std::runtime_error when OpenSSL fails.
struct SignedRequest {
  std::string CommonName;
  std::string CertificatePem;
  std::string Failure;
};
[[nodiscard]] SignedRequest SignClientRequest(const std::string& csrPem, const Identity& ca);

// The subject of a certificate in RFC 2253 form ("CN=qv-test-client").
[[nodiscard]] std::string SubjectText(const X509* certificate);

}  // namespace qvtools::emulator
