// The client-certificate unit: the agent's private key (made once, kept encrypted), the
// certificate signing request sent to the server when the agent enrols, and the signed
// certificate taken from the server's answer and kept encrypted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qvutils/base/jsonrecord.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/errors/errors.h"

namespace qvutils {

// The enrolment request; every empty text and a zero resource id are left out of the JSON.
struct CsrJson {
  std::string M_CSR;
  std::string M_ComputerName;
  std::string M_DomainName;
  std::string M_CustomerId;
  std::string M_UniqueValue;
  int64_t M_ResourceId = 0;
};
QV_JSON_RECORD(CsrJson, QV_JSON_FIELD(M_CSR, "CSR", json::OmitEmpty),
               QV_JSON_FIELD(M_ComputerName, "ComputerName", json::OmitEmpty),
               QV_JSON_FIELD(M_DomainName, "DomainName", json::OmitEmpty),
               QV_JSON_FIELD(M_CustomerId, "CustomerId", json::OmitEmpty),
               QV_JSON_FIELD(M_UniqueValue, "uniqueValue", json::OmitEmpty),
               QV_JSON_FIELD(M_ResourceId, "ResourceId", json::OmitEmpty))

// The server's answer to it (decrypted).
struct CertJson {
  int64_t M_ResourceID = 0;
  std::string M_ClientCertificate;
};
QV_JSON_RECORD(CertJson, QV_JSON_FIELD(M_ResourceID, "ResourceID"),
               QV_JSON_FIELD(M_ClientCertificate, "ClientCertificate"))

// The CsrJson of this computer, tab-indented and encrypted with the install-time salt key.
[[nodiscard]] std::string GenerateCsrData();

// The PEM "CERTIFICATE REQUEST" of this computer's key (made when there is none).
[[nodiscard]] errors::Result<std::string> generateCsrBytes();

// The key stored at path, or a new one written there (encrypted) when there is none.
[[nodiscard]] errors::Result<crypto::EvpPkey> loadOrMakePKey(const std::string& path);

// Reads the decrypted answer into cert; the parse or decode failure is the message (code -1).
[[nodiscard]] errors::Error ParseCertAnswer(std::string_view decrypted, CertJson& cert);

// Decrypts and reads the answer, takes its resource id, stores the certificate encrypted.
[[nodiscard]] errors::Error ExtractClientCert(const std::string& answer);

}  // namespace qvutils
