// The agent's enrolment material: the P-256 key kept encrypted in "certpk.crt", the signing
// request built from it and this computer's identity, and the signed certificate the server
// answers with, kept encrypted in "clientcert.crt". Both files hold credentials, so they are
// written with owner-only bits, whoever created them before.
#include "qvutils/comms/clientcert.h"

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/store/serverinfofiles.h"

namespace qvutils {

namespace {

using logger::CommonLogger;

std::string installTime() {
  return WithCurrentServerInfo([](const agentdetails::ServerInfo& info) { return info.M_qvInstallTime; });
}

// A credential file is replaced whole by a new owner-only file: the content is never readable
// with the bits an older writer (or an administrator) left on the old one, and a failure (a full
// disk, a crash) part-way leaves the old file as it was instead of an empty key or certificate.
errors::Error writeCredentialFile(const std::string& path, const std::string& text) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) (void)CreateDirectoryIfNeeded(dir, 0700);
  return WriteToFile(path, text, 0600);
}

// A resource id as the server and SystemDetails.json write it: decimal digits with an optional
// sign, nothing else. Anything else reads as 0 (unknown).
int64_t resourceIdNumber(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return value;
}

}  // namespace

errors::Result<crypto::EvpPkey> loadOrMakePKey(const std::string& path) {
  if (IsPathExists(path)) return crypto::LoadKeyFromFile(path);
  errors::Result<crypto::NewKey> made = crypto::MakePKey();
  if (!made) return made.error();
  // Unwritten, the key still serves this request; the next one makes another.
  (void)writeCredentialFile(path, made->EncryptedPem);
  return {std::move(made->Key)};
}

errors::Result<std::string> generateCsrBytes() {
  const std::string& keyFile = Paths().PrivateKeyFile;
  errors::Result<crypto::EvpPkey> key = loadOrMakePKey(keyFile);
  if (!key) {
    CommonLogger().Println("Unable to genarate private keys, error: ", key.error());
    // Without the master key every key file reads as damaged: it stays.
    if (!IsPathExists(keyFile) || !crypto::CheckMasterKey().Ok()) return key.error();
    // A key file that cannot be decrypted or parsed (another install time, damage) is replaced.
    RemoveDirectoryWithContents(keyFile);
    key = loadOrMakePKey(keyFile);
    if (!key) {
      CommonLogger().Println("Unable to genarate private keys, error: ", key.error());
      return key.error();
    }
  }
  errors::Result<std::string> csr = crypto::MakeCSR(SystemDetailsRecord().M_localMachineName, key->get());
  if (!csr) CommonLogger().Println("Unable to genarate CSR, error: ", csr.error());
  return csr;
}

std::string GenerateCsrData() {
  return errors::Recover("qvutils.GenerateCsrData()", []() -> std::string {
    CommonLogger().Println("Entered qvutils.GenerateCsrData()");
    // On failure the CSR is empty and its key is left out; the server refuses such a request.
    errors::Result<std::string> csr = generateCsrBytes();
    const agentdetails::SystemDetails& details = SystemDetailsRecord();
    const agentdetails::ServerInfo info = CurrentServerInfoCopy();
    CsrJson request;
    if (csr) request.M_CSR = std::move(*csr);
    request.M_ComputerName = details.M_localMachineName;
    request.M_DomainName = info.M_domainNetbiosName;
    request.M_CustomerId = info.M_qvCustomerId;
    request.M_UniqueValue = details.M_uniqueValue;
    if (!details.M_qvAgentResourceId.empty()) request.M_ResourceId = resourceIdNumber(details.M_qvAgentResourceId);
    std::string encrypted = crypto::EncryptWithSalt(JsonMarshalIndent(request, "", "\t"), info.M_qvInstallTime);
    CommonLogger().Println("Exiting qvutils.GenerateCsrData()");
    return encrypted;
  });
}

errors::Error ParseCertAnswer(std::string_view decrypted, CertJson& cert) {
  json::Document doc;
  if (errors::Error parsed = json::Parse(decrypted, doc); !parsed.Ok()) return parsed;
  return json::Decode(doc, cert);
}

errors::Error ExtractClientCert(const std::string& answer) {
  // A fault stores no certificate: not a success for the caller.
  return errors::RecoverWith("qvutils.ExtractClientCert()", errors::UnknownPanic, [&]() -> errors::Error {
    CommonLogger().Println("Entered qvutils.ExtractClientCert()");
    const std::string saltKey = installTime();
    crypto::SecretText decrypted = crypto::DecryptWithSalt(answer, saltKey);
    CertJson cert;
    const errors::Error parsed = ParseCertAnswer(decrypted.view(), cert);
    if (!parsed.Ok()) {
      CommonLogger().Println("Unable to UnMarshal Json :", parsed.Message);
      return parsed;
    }
    if (cert.M_ResourceID != 0) {
      // Known from now on for this process only; SystemDetails.json is not rewritten.
      SystemDetailsRecord().M_qvAgentResourceId = std::to_string(cert.M_ResourceID);
      CommonLogger().Println("Got Resource ID:", cert.M_ResourceID);
    }
    std::string& pem = cert.M_ClientCertificate;
    while (!pem.empty() && (pem.back() == '\r' || pem.back() == '\n')) pem.pop_back();
    std::string encrypted = crypto::EncryptWithSalt(pem, saltKey);
    errors::Error written = encrypted.empty() && !pem.empty()
                                ? errors::Error{"Unable to encrypt the client certificate", -1}
                                : writeCredentialFile(Paths().ClientCertificateFile, encrypted);
    if (!written.Ok()) {
      CommonLogger().Println("Unable to Write client certificate to file :", written);
    } else {
      CommonLogger().Println("Exiting qvutils.ExtractClientCert()");
    }
    return written;
  });
}

}  // namespace qvutils
