// The server side's servlets; see serverside.h. Encryption goes through the agent's crypto package,
// so what the emulator sends is exactly what the agent can read, and the other way round.
#include "tools/emulator/serverside.h"

#include <openssl/rand.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "qvutils/crypto/crypto.h"

namespace qvtools::emulator {
namespace {

namespace crypto = qvutils::crypto;

constexpr const char* kRootCertificateName = "/server-certificates/VADuziVE.crt";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "/client-data/server-certificates/VADuziVE.crt" or the same with one customer-id segment after
// "/client-data".
bool isRootCertificatePath(const std::string& path) {
  const std::string prefix = "/client-data";
  if (!startsWith(path, prefix) || !endsWith(path, kRootCertificateName)) return false;
  if (path.size() < prefix.size() + std::strlen(kRootCertificateName)) return false;
  const std::string middle =
      path.substr(prefix.size(), path.size() - prefix.size() - std::strlen(kRootCertificateName));
  return middle.empty() || (middle.size() > 1 && middle[0] == '/' && middle.find('/', 1) == std::string::npos);
}

// A text of the given length usable as a key: lower-case hex of random bytes (ASCII, so the agent's
// byte-per-character copy of the key changes nothing).
std::string randomKeyText(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : raw) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

// Encrypts text under password (without salt) as the agent's AES layer does.
std::string encryptUnder(crypto::ProtectedBuffer password, const std::string& text) {
  crypto::AESEncryptor aes;
  aes.Initialize(std::move(password), "");
  return aes.Encrypt(text);
}

}  // namespace

std::pair<std::string, std::string> MakeAuthValues(const std::string& token,
                                                   const std::filesystem::path& masterKeyTable) {
  if (!masterKeyTable.empty()) crypto::SetMasterKeyTablePathForTesting(masterKeyTable.string());
  crypto::ProtectedBuffer masterKey = crypto::FetchMasterKey();
  const std::string dynamicKey = randomKeyText(16);
  if (masterKey.empty() || dynamicKey.empty() || token.empty()) return {};
  qvutils::errors::Result<crypto::ProtectedBuffer> keyBuffer = crypto::Alloc(dynamicKey.size());
  if (!keyBuffer.Ok()) return {};
  std::memcpy(keyBuffer->data(), dynamicKey.data(), dynamicKey.size());
  std::string value2 = encryptUnder(std::move(masterKey), dynamicKey);
  std::string value1 = encryptUnder(std::move(*keyBuffer), token);
  if (value1.empty() || value2.empty()) return {};
  return {std::move(value1), std::move(value2)};
}

ServerResource ClassifyServerPath(const std::string& path) {
  if (path == "/servlets/agentAuthPropsRequest") return ServerResource::AuthProps;
  if (path == "/ClientCSRSigningServlet") return ServerResource::CsrSigning;
  if (path == "/client-data/ipaddrchk.xml") return ServerResource::AddressCheck;
  if (path == "/usbreport") return ServerResource::UsbReport;
  if (isRootCertificatePath(path)) return ServerResource::RootCertificate;
  return ServerResource::Other;
}

// The certificate resources are how an agent gets the trust it needs before it can check anything,
// and the address check only tells whether a server answers: both stay open.
bool NeedsCredentials(ServerResource resource) {
  return resource != ServerResource::RootCertificate && resource != ServerResource::AddressCheck;
}

// An agent enrols and fetches its token before it has a certificate.
bool NeedsClientCertificate(ServerResource resource) {
  return resource == ServerResource::UsbReport || resource == ServerResource::Other;
}

std::string AuthPropsBody(const std::string& resourceId, const std::pair<std::string, std::string>& values) {
  return nlohmann::json{{"resourceId", resourceId}, {"Value1", values.first}, {"Value2", values.second}}.dump();
}

Enrolment Enrol(const std::string& body, const std::string& installTime, int64_t resourceId, const Identity& ca) {
  Enrolment enrolment;
  const crypto::SecretText plain = crypto::DecryptWithSalt(body, installTime);
  if (plain.empty()) {
    enrolment.Body = "the request does not decrypt\n";
    return enrolment;
  }
  const nlohmann::json request = nlohmann::json::parse(plain.view(), nullptr, false);
  const auto csr = request.is_object() ? request.find("CSR") : request.end();
  if (!request.is_object() || csr == request.end() || !csr->is_string()) {
    enrolment.Body = "the request is not a JSON object with a \"CSR\" text\n";
    return enrolment;
  }
  SignedRequest signedRequest = SignClientRequest(csr->get<std::string>(), ca);
  if (!signedRequest.Failure.empty()) {
    enrolment.Body = signedRequest.Failure + "\n";
    return enrolment;
  }
  const std::string answer =
      nlohmann::json{{"ResourceID", resourceId}, {"ClientCertificate", signedRequest.CertificatePem}}.dump();
  enrolment.Body = crypto::EncryptWithSalt(answer, installTime);
  if (enrolment.Body.empty()) {
    enrolment.Status = 500;
    enrolment.Body = "the answer could not be encrypted\n";
    return enrolment;
  }
  enrolment.Status = 200;
  enrolment.Signed = {signedRequest.CommonName, std::string(plain.view()), signedRequest.CertificatePem};
  return enrolment;
}

}  // namespace qvtools::emulator
