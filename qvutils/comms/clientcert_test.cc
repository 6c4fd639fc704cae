// The enrolment material without a server: the encrypted signing request (checked by the
// openssl command line), the replacement of a key that no longer decrypts, and the reading of
// the server's certificate answer into the encrypted, owner-only certificate file.
#include "qvutils/comms/clientcert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qvutils/base/jsonrecord.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/run.h"
#include "qvutils/store/serverinfofiles.h"
#include "qvutils/testing/crypto_test_support.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using ::testing::Contains;
using testing::FileText;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ModeOf;
using ::testing::StartsWith;
using testing::WriteFile;

// Registered during static initialisation, because googletest wants its environments before
// RUN_ALL_TESTS. Googletest owns the object and deletes it, so nothing here may delete the
// pointer.
const auto* const kAgentDirectory =
    ::testing::AddGlobalTestEnvironment(new testing::AgentDirectory({"conf", "data/certificates"}));

// The salt key both sides must share: SetUp puts it in the server information, and the tests
// encrypt their answers with it.
constexpr const char* kInstallTime = "1700000000";

// Changes the salt key only. Files already written keep their old encryption and stop being
// readable, which the key replacement test relies on.
void setInstallTime(const std::string& installTime) {
  WithCurrentServerInfo([&](agentdetails::ServerInfo& info) { info.M_qvInstallTime = installTime; });
}

// Decrypts with the install time now in memory, not kInstallTime, so it still works after
// setInstallTime. The text is copied out before the temporary that owns the view is destroyed.
std::string decrypted(const std::string& hex) {
  return std::string(crypto::DecryptWithSalt(hex, CurrentServerInfoCopy().M_qvInstallTime).view());
}

// The memory BIO reads pem in place without copying it, which is fine as the BIO ends with this
// function. Text that does not parse gives a null pointer, so callers assert the result first.
crypto::X509ReqPtr parseCsr(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return crypto::X509ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

// The key the stored key file holds now, under the current install time.
crypto::EvpPkey storedKey() {
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is recorded
  // here and an empty key returned for the caller to assert on.
  errors::Result<crypto::EvpPkey> key = crypto::LoadKeyFromFile(Paths().PrivateKeyFile);
  EXPECT_TRUE(key.Ok()) << key.error().Message;
  return key ? std::move(*key) : crypto::EvpPkey{};
}

// The server information and system details are shared by the whole process, so each test starts
// from a full known identity and leaves empty records behind.
class ClientCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::testing::InstallMasterKeyTable(testing::AgentDirectory::Path());
    agentdetails::ServerInfo info;
    info.M_qvInstallTime = kInstallTime;
    info.M_domainNetbiosName = "CORP";
    info.M_qvCustomerId = "C-17";
    SetCurrentServerInfo(info);
    agentdetails::SystemDetails details;
    details.M_localMachineName = "qv host 7";
    details.M_uniqueValue = "u-1";
    details.M_qvAgentResourceId = "4711";
    SystemDetailsRecord() = details;
    // With no key file left, the first loadOrMakePKey of a test makes a key instead of loading one
    // from an earlier test.
    removeFiles();
  }
  void TearDown() override {
    removeFiles();
    crypto::SetMasterKeyTablePathForTesting("");
    SetCurrentServerInfo({});
    SystemDetailsRecord() = {};
  }
  static void removeFiles() {
    // Removing a file that does not exist is not an error for std::filesystem::remove, so this may
    // run before anything was written.
    std::filesystem::remove(Paths().PrivateKeyFile);
    std::filesystem::remove(Paths().ClientCertificateFile);
  }
  // Runs openssl's own check of the request's signature; returns its subject line.
  static std::string opensslVerifiedSubject(const std::string& csrPem) {
    const std::string file = testing::AgentDirectory::Path() + "/request.csr";
    WriteFile(file, csrPem);
    // The name format is fixed because openssl's default spacing around "=" differs between
    // releases, and the caller compares the whole subject line. The verdict is looked for in both
    // output streams, so it does not matter which one openssl prints it on.
    const auto out =
        RunCommandExtn("openssl", {"req", "-in", file, "-verify", "-noout", "-subject", "-nameopt", "RFC2253"});
    std::filesystem::remove(file);
    EXPECT_TRUE(out.Ok()) << out.error().Message;
    EXPECT_THAT(out->Stdout + out->Stderr, HasSubstr("verify OK"));
    return out->Stdout;
  }
};

// Each case goes from the identity in memory through GenerateCsrData, then back through decryption
// and JSON parsing. The CSR differs on each run, so it is taken out and checked by its subject and
// key, while the remaining fields are compared exactly.
TEST_F(ClientCertTest, CsrDataIsTheTabIndentedRequestOfThisComputerEncryptedWithTheInstallTime) {
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* name;
    std::string domain, customer, unique, resourceId;
    Json rest;  // the request after "CSR", keys in the order written
  };
  // For "47x1" the number parser stops at the "x" before the end of the text, so the id reads as
  // 0, and a zero id is left out of the JSON. "-3" is consumed whole and stays.
  const Case cases[] = {
      {"whole identity", "CORP", "C-17", "u-1", "4711",
       Json{{"ComputerName", "qv host 7"},
            {"DomainName", "CORP"},
            {"CustomerId", "C-17"},
            {"uniqueValue", "u-1"},
            {"ResourceId", 4711}}},
      {"empty texts and no resource id are left out", "", "", "", "", Json{{"ComputerName", "qv host 7"}}},
      {"a resource id that is not a number is left out", "CORP", "", "", "47x1",
       Json{{"ComputerName", "qv host 7"}, {"DomainName", "CORP"}}},
      {"a negative resource id is a number", "", "", "", "-3", Json{{"ComputerName", "qv host 7"}, {"ResourceId", -3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must make its own key, so the stored key compared below is the one that signed
    // this request.
    removeFiles();
    WithCurrentServerInfo([&](agentdetails::ServerInfo& info) {
      info.M_domainNetbiosName = c.domain;
      info.M_qvCustomerId = c.customer;
    });
    SystemDetailsRecord().M_uniqueValue = c.unique;
    SystemDetailsRecord().M_qvAgentResourceId = c.resourceId;

    const std::string encrypted = GenerateCsrData();
    ASSERT_FALSE(encrypted.empty());
    const std::string text = decrypted(encrypted);
    EXPECT_THAT(text, StartsWith("{\n\t\"CSR\": \"-----BEGIN CERTIFICATE REQUEST-----\\n"));
    EXPECT_NE(text.back(), '\n');
    Json doc = Json::parse(text);
    ASSERT_TRUE(doc.contains("CSR"));
    const std::string csr = doc["CSR"].get<std::string>();
    doc.erase("CSR");
    // ordered_json keeps its members in sequence and compares them that way, so this also fails
    // when the fields are written in another order.
    EXPECT_EQ(doc, c.rest);

    // A real request for the computer name, signed by the key now stored (0600).
    EXPECT_EQ(opensslVerifiedSubject(csr), "subject=CN=qv host 7");
    crypto::X509ReqPtr request = parseCsr(csr);
    ASSERT_TRUE(request);
    crypto::EvpPkey key = storedKey();
    ASSERT_TRUE(key);
    // EVP_PKEY_eq gives 1 only for equal keys; 0 and the negative results all mean no match. The
    // request still owns the public key it hands out, so it must outlive this call.
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key.get()), 1);
    EXPECT_EQ(ModeOf(Paths().PrivateKeyFile), 0600u);
  }
}

// Follows the retry in generateCsrBytes: the key file exists but does not load, the master key is
// in order, so the file is removed and a second loadOrMakePKey writes a new key.
TEST_F(ClientCertTest, KeyFileOfAnotherInstallTimeIsReplacedBeforeTheCsr) {
  testing::Umask noMask(0);  // the new file's bits come from the code alone
  errors::Result<crypto::EvpPkey> first = loadOrMakePKey(Paths().PrivateKeyFile);
  ASSERT_TRUE(first.Ok()) << first.error().Message;
  const std::string oldFile = FileText(Paths().PrivateKeyFile);
  EXPECT_EQ(ModeOf(Paths().PrivateKeyFile), 0600u);

  setInstallTime("1800000000");
  ASSERT_FALSE(crypto::LoadKeyFromFile(Paths().PrivateKeyFile).Ok());  // the old key is unusable now

  LogCapture log;
  const std::string text = decrypted(GenerateCsrData());
  // The two spaces at the end are intended: one belongs to the logged text, the other is put
  // between arguments by Println.
  EXPECT_THAT(log.Lines(), Contains(StartsWith("Unable to genarate private keys, error:  ")));
  EXPECT_NE(FileText(Paths().PrivateKeyFile), oldFile);
  EXPECT_EQ(ModeOf(Paths().PrivateKeyFile), 0600u);
  crypto::EvpPkey replaced = storedKey();
  ASSERT_TRUE(replaced);
  // The first key is still held in memory, so this proves that a new key was made and not the old
  // one encrypted again under the new install time.
  EXPECT_NE(EVP_PKEY_eq(replaced.get(), first->get()), 1);
  crypto::X509ReqPtr request = parseCsr(nlohmann::json::parse(text)["CSR"].get<std::string>());
  ASSERT_TRUE(request);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), replaced.get()), 1);
}

// An accepted answer replaces the certificate file and may change the resource id in memory. A
// refused one must change neither, as ExtractClientCert returns on the parse failure before it
// touches them.
TEST_F(ClientCertTest, ExtractClientCertStoresTheCertificateOrRefusesTheAnswer) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  struct Case {
    const char* name;
    std::string answerPlain;  // encrypted with the install time before it is handed over
    bool encrypt;
    bool ok;
    std::string storedCertificate;  // decrypted content of the file afterwards (ok cases)
    std::string resourceIdAfter;
  };
  // The doubled backslashes leave JSON escapes in the answer, since a bare line break is not
  // allowed inside a JSON string. The first certificate ends in CR LF LF CR after parsing, and all
  // four are stripped while the inner line breaks stay.
  const Case cases[] = {
      {"trailing CR and LF removed, ResourceID 0 keeps the id",
       R"({"ResourceID": 0, "ClientCertificate": ")" +
           std::string("-----BEGIN CERTIFICATE-----\\nMIIB\\n"
                       "-----END CERTIFICATE-----\\r\\n\\n\\r") +
           "\"}",
       true, true, pem, "4711"},
      {"a resource id replaces the one in memory",
       R"({"ResourceID": 9001, "ClientCertificate": ")" +
           std::string("-----BEGIN CERTIFICATE-----\\nMIIB\\n"
                       "-----END CERTIFICATE-----") +
           "\"}",
       true, true, pem, "9001"},
      {"no resource id", R"({"ClientCertificate": "x\n"})", true, true, "x", "4711"},
      {"truncated JSON", R"({"ResourceID": 12, "ClientCert)", true, false, "", "4711"},
      {"resource id of the wrong type", R"({"ResourceID": "12", "ClientCertificate": "x"})", true, false, "", "4711"},
      {"answer not encrypted", R"({"ResourceID": 12, "ClientCertificate": "x"})", false, false, "", "4711"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since the one with id 9001 would otherwise leak into the next.
    SystemDetailsRecord().M_qvAgentResourceId = "4711";
    // An older certificate left readable by others: the new content must not inherit its bits.
    WriteFile(Paths().ClientCertificateFile, "old", 0644);
    const std::string answer = c.encrypt ? crypto::EncryptWithSalt(c.answerPlain, kInstallTime) : c.answerPlain;
    LogCapture log;

    const errors::Error result = ExtractClientCert(answer);

    EXPECT_EQ(SystemDetailsRecord().M_qvAgentResourceId, c.resourceIdAfter);
    if (c.ok) {
      EXPECT_EQ(result, errors::NoError);
      EXPECT_EQ(decrypted(FileText(Paths().ClientCertificateFile)), c.storedCertificate);
      EXPECT_EQ(ModeOf(Paths().ClientCertificateFile), 0600u);
      EXPECT_THAT(log.Lines(), Contains("Exiting qvutils.ExtractClientCert()"));
    } else {
      // The parser's own text for what was decrypted (nothing, when the answer was not encrypted).
      json::Document doc;
      // The expected message comes from running the same parser and decoder over the same text, so
      // the test does not depend on their wording. Truncated JSON fails in Parse; the quoted "12"
      // parses and fails only in Decode.
      const std::string parsed = decrypted(answer);
      const errors::Error parsedStatus = json::Parse(parsed, doc);
      std::string expected = parsedStatus.Ok() ? std::string() : parsedStatus.Message;
      if (expected.empty()) {
        CertJson record;
        const errors::Error decoded = json::Decode(doc, record);
        expected = decoded.Ok() ? std::string() : decoded.Message;
      }
      // Guards the table: a refused case whose text both parses and decodes would leave nothing to
      // compare with.
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(result, (errors::Error{expected, -1}));
      EXPECT_THAT(log.Lines(), Contains("Unable to UnMarshal Json : " + expected));
      EXPECT_EQ(FileText(Paths().ClientCertificateFile), "old");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Paths().SystemDetailsFile));  // the id lives in memory only
}

// A certificate write that fails part-way (a full disk, a crash) leaves the old certificate
// whole, and no partial file beside it.
TEST_F(ClientCertTest, FailedCertificateWriteKeepsTheOldOne) {
  const std::string old =
      crypto::EncryptWithSalt("-----BEGIN CERTIFICATE-----\nOLD\n-----END CERTIFICATE-----", kInstallTime);
  WriteFile(Paths().ClientCertificateFile, old, 0600);
  const std::string answer = crypto::EncryptWithSalt(
      R"({"ResourceID": 12, "ClientCertificate": "-----BEGIN CERTIFICATE-----\nNEW\n-----END CERTIFICATE-----"})",
      kInstallTime);
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed while writing" : "write fails");
    // The encrypted certificate is longer than the 16 bytes allowed. Going over a file size limit
    // raises SIGXFSZ, which kills the process by default; when the signal is ignored, the write
    // fails instead and ExtractClientCert reports it, giving status 1.
    const int status = testing::WithFileSizeLimit(16, !crash, [&] { return ExtractClientCert(answer).Ok() ? 0 : 1; });
    EXPECT_EQ(status, crash ? 128 + SIGXFSZ : 1);
    EXPECT_EQ(FileText(Paths().ClientCertificateFile), old);
    EXPECT_EQ(ModeOf(Paths().ClientCertificateFile), 0600u);
    // A crash leaves its temporary file at most; the next write takes it away.
    if (!crash) {
      EXPECT_FALSE(std::filesystem::exists(Paths().ClientCertificateFile + "_temp"));
    }
  }
  // Without the limit the same answer is stored, which shows that the limit caused the failures
  // above. It also runs after the killed write, so a temporary file left by that must neither
  // block this one nor remain.
  ASSERT_EQ(ExtractClientCert(answer), errors::NoError);
  EXPECT_EQ(decrypted(FileText(Paths().ClientCertificateFile)),
            "-----BEGIN CERTIFICATE-----\nNEW\n-----END CERTIFICATE-----");
  EXPECT_FALSE(std::filesystem::exists(Paths().ClientCertificateFile + "_temp"));
}

}  // namespace
}  // namespace qvutils
