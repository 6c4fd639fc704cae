// Feeds arbitrary bytes, as the certificate-signing servlet's answer after decryption, to the
// reader of that answer. The first byte is a switch, the rest is the answer. Every answer is read
// into a CertJson; what reads is written again and must read back the same. With the switch's
// low bit set the answer also goes the whole way enrolment takes it: encrypted with the install
// time as the server sends it, through ExtractClientCert into the certificate file, and from the
// files into the key pair a request's TLS settings load. The agent's key is the emulator's test
// client key, so a certificate the test CA issued for it loads as a pair.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "qvutils/comms/clientcert.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/fuzz/scratchdir.h"
#include "qvutils/http/internal/tlssetup.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/serverinfofiles.h"
#include "qvutils/testing/crypto_test_support.h"

namespace {

namespace crypto = qvutils::crypto;
namespace json = qvutils::json;
using qvutils::Paths;

constexpr const char* kInstallTime = "1700000000";
constexpr const char* kResourceIdBefore = "4711";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A temporary agent directory with the master key, the install time and the stored key.
void setUpAgentOnce() {
  static const bool done = [] {
    const std::string& dir = qvutils::fuzz::ScratchDirectory("qvcertanswerfuzz");
    if (!qvutils::JoinLibraryPaths(dir)) __builtin_trap();
    std::filesystem::create_directories(dir + "/data/certificates");
    crypto::testing::InstallMasterKeyTable(dir);
    qvutils::agentdetails::ServerInfo info;
    info.M_qvInstallTime = kInstallTime;
    qvutils::SetCurrentServerInfo(info);
    const std::string key = crypto::EncryptWithSalt(fileText(QV_CERTANSWER_CLIENT_KEY), kInstallTime);
    if (key.empty() || !qvutils::WriteToFile(Paths().PrivateKeyFile, key, 0600).Ok()) __builtin_trap();
    return true;
  }();
  (void)done;
}

void wholeEnrolment(std::string_view answer, bool parsed, const qvutils::CertJson& cert) {
  setUpAgentOnce();
  qvutils::SystemDetailsRecord().M_qvAgentResourceId = kResourceIdBefore;
  const std::string encrypted = crypto::EncryptWithSalt(answer, kInstallTime);
  const qvutils::errors::Error extracted = qvutils::ExtractClientCert(encrypted);
  // The same text reaches the same reader after the decryption.
  if (extracted.Ok() != parsed) __builtin_trap();
  if (!parsed) return;
  const std::string expectedId = cert.M_ResourceID != 0 ? std::to_string(cert.M_ResourceID) : kResourceIdBefore;
  if (qvutils::SystemDetailsRecord().M_qvAgentResourceId != expectedId) __builtin_trap();
  const auto pair = qvutils::http::LoadClientKeyPair(fileText(Paths().PrivateKeyFile),
                                                     fileText(Paths().ClientCertificateFile), kInstallTime);
  if (pair.Ok() != (pair.Ok() && pair->Key && pair->Cert)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  qvutils::CertJson cert;
  const bool parsed = qvutils::ParseCertAnswer(answer, cert).Ok();
  if (parsed) {
    qvutils::CertJson again;
    if (!qvutils::ParseCertAnswer(json::Encode(cert, "", "\t"), again).Ok() || !(again == cert)) __builtin_trap();
  }
  if (data[0] & 1) wholeEnrolment(answer, parsed, cert);
  return 0;
}
