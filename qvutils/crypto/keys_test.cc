#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qvutils/crypto/crypto.h"
#include "qvutils/store/run.h"
#include "qvutils/store/serverinfofiles.h"
#include "qvutils/testing/crypto_test_support.h"
#include "qvutils/testing/test_support.h"

namespace qvutils::crypto {
namespace {

using qvutils::testing::FileText;
using qvutils::testing::LogCapture;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

errors::Result<CommandOutput> RunOpenssl(const std::vector<std::string>& args) {
  return RunCommandExtn("openssl", args);
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallMasterKeyTable(m_dir.Path());
    agentdetails::ServerInfo info;
    info.M_qvInstallTime = "1700000000";
    SetCurrentServerInfo(info);
  }
  void TearDown() override {
    SetMasterKeyTablePathForTesting("");
    SetCurrentServerInfo({});
  }
  TempDir m_dir;
};

TEST_F(KeysTest, MadeKeyIsStoredEncryptedAndLoadsBack) {
  LogCapture log;
  errors::Result<NewKey> made = MakePKey();
  ASSERT_TRUE(made.Ok()) << made.error().Message;
  ASSERT_TRUE(made->Key);
  EXPECT_EQ(EVP_PKEY_get_base_id(made->Key.get()), EVP_PKEY_EC);
  EXPECT_EQ(made->EncryptedPem.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The stored text is the SEC 1 PEM under the install-time salt key; openssl reads it.
  SecretText pem = DecryptWithSalt(made->EncryptedPem, "1700000000");
  EXPECT_THAT(std::string(pem.view()), StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  WriteFile(m_dir / "key.pem", std::string(pem.view()), 0600);
  const auto ec = RunOpenssl({"ec", "-in", m_dir / "key.pem", "-check", "-text", "-noout"});
  ASSERT_TRUE(ec.Ok()) << ec.error().Message;
  EXPECT_THAT(ec->Stdout, HasSubstr("prime256v1"));
  EXPECT_THAT(ec->Stderr, HasSubstr("EC Key valid."));

  WriteFile(m_dir / "certpk.crt", made->EncryptedPem, 0600);
  errors::Result<EvpPkey> loaded = LoadKeyFromFile(m_dir / "certpk.crt");
  ASSERT_TRUE(loaded.Ok()) << loaded.error().Message;
  EXPECT_EQ(EVP_PKEY_eq(loaded->get(), made->Key.get()), 1);
  EXPECT_THAT(log.Lines(), Contains("Creating new private key"));
  EXPECT_THAT(log.Lines(), Contains("Loading PKey from the local file"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(KeysTest, LoadKeyFromFileFailures) {
  errors::Result<NewKey> made = MakePKey();
  ASSERT_TRUE(made.Ok());
  const std::string notAKey =
      EncryptWithSalt("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "1700000000");
  struct Case {
    const char* label;
    const char* content;  // nullptr: no file
    std::string text;
    std::string message;  // "": any OpenSSL reason
  };
  const Case cases[] = {
      {"no file", nullptr, "", "open " + (m_dir / "certpk.crt") + ": No such file or directory"},
      {"not hex", "", "not hex at all", "PEM Private key decode failed"},
      {"encrypted under another install time", "", EncryptWithSalt("x", "1600000000"), "PEM Private key decode failed"},
      {"decrypts to text without a PEM block", "", EncryptWithSalt("just text", "1700000000"),
       "PEM Private key decode failed"},
      {"a PEM block that is not a key", "", notAKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(m_dir / "certpk.crt");
    if (c.content) WriteFile(m_dir / "certpk.crt", c.text, 0600);
    errors::Result<EvpPkey> got = LoadKeyFromFile(m_dir / "certpk.crt");
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Code, -1);
    if (c.message.empty()) {
      EXPECT_FALSE(got.error().Message.empty());
    } else {
      EXPECT_EQ(got.error().Message, c.message);
    }
  }
}

TEST_F(KeysTest, WithoutTheMasterKeyNoKeyIsMadeOrLoaded) {
  errors::Result<NewKey> stored = MakePKey();
  ASSERT_TRUE(stored.Ok());
  WriteFile(m_dir / "certpk.crt", stored->EncryptedPem, 0600);
  SetMasterKeyTablePathForTesting(m_dir / "no-such-setting.json");
  errors::Result<NewKey> made = MakePKey();
  EXPECT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), (errors::Error{"Unable to encrypt the private key", -1}));
  errors::Result<EvpPkey> loaded = LoadKeyFromFile(m_dir / "certpk.crt");
  EXPECT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), (errors::Error{"PEM Private key decode failed", -1}));
}

TEST(MakeCSR, OpensslAcceptsItWithTheComputerName) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  errors::Result<EvpPkey> key = newECDSAKey();
  ASSERT_TRUE(key.Ok());
  LogCapture log;
  errors::Result<std::string> csr = MakeCSR(host, key->get());
  ASSERT_TRUE(csr.Ok()) << csr.error().Message;
  EXPECT_THAT((*csr), StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_THAT(log.Lines(), Contains("Creating new CSR request"));

  TempDir dir;
  WriteFile(dir / "req.pem", *csr);
  const auto verify = RunOpenssl({"req", "-verify", "-noout", "-in", dir / "req.pem"});
  ASSERT_TRUE(verify.Ok()) << verify.error().Message;
  EXPECT_THAT(verify->Stdout + verify->Stderr, HasSubstr("verify OK"));
  const auto text = RunOpenssl({"req", "-noout", "-subject", "-text", "-in", dir / "req.pem"});
  ASSERT_TRUE(text.Ok()) << text.error().Message;
  EXPECT_THAT(text->Stdout, ::testing::EndsWith("\nsubject=CN = " + std::string(host)));
  EXPECT_THAT(text->Stdout, HasSubstr("ecdsa-with-SHA256"));

  // The request carries the key's public half.
  WriteFile(dir / "pub.pem", [&] {
    BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key->get()), 1);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }());
  const auto pub = RunOpenssl({"req", "-noout", "-pubkey", "-in", dir / "req.pem"});
  EXPECT_EQ(pub->Stdout + "\n", FileText(dir / "pub.pem"));

  errors::Result<std::string> none = MakeCSR(host, nullptr);
  EXPECT_EQ(none.error().Code, -1);
  EXPECT_FALSE(none.has_value());
}

// A self-signed CA made by the openssl command line, and whether a certificate verifies against
// the pool.
std::string MakeCa(const TempDir& dir, const std::string& name) {
  const auto made = RunCommandExtn(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                  "-subj", "/CN=" + name, "-keyout", dir / (name + ".key"), "-out", dir / (name + ".pem")});
  EXPECT_TRUE(made.Ok()) << made.error().Message;
  return FileText(dir / (name + ".pem"));
}

bool Verifies(const CertPool& pool, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!cert || !ctx || X509_STORE_CTX_init(ctx.get(), pool.Store.get(), cert.get(), nullptr) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(LoadCACertFromFile, AddsBothFilesToTheSystemRoots) {
  TempDir dir;
  const std::string rootA = MakeCa(dir, "Root A"), rootB = MakeCa(dir, "Root B"), ds = MakeCa(dir, "DS Root");
  const std::string stranger = MakeCa(dir, "Stranger");
  // Two certificates in one file, with text and a key block around them.
  WriteFile(dir / "root.pem", "comment\n" + rootA + FileText(dir / "Root A.key") + rootB);
  WriteFile(dir / "ds.pem", ds);

  LogCapture log;
  errors::Result<std::shared_ptr<const CertPool>> got = LoadCACertFromFile(dir / "root.pem", dir / "ds.pem");
  ASSERT_TRUE(got.Ok());
  ASSERT_TRUE(got.value_or(nullptr) && got.value_or(nullptr)->Store);
  EXPECT_TRUE(Verifies(*got.value_or(nullptr), rootA));
  EXPECT_TRUE(Verifies(*got.value_or(nullptr), rootB));
  EXPECT_TRUE(Verifies(*got.value_or(nullptr), ds));
  EXPECT_FALSE(Verifies(*got.value_or(nullptr), stranger));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Entered crypto.LoadCACertFromFile()", "Exiting crypto.LoadCACertFromFile()"}));

  const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  if (std::filesystem::exists(systemBundle)) {
    EXPECT_TRUE(Verifies(*got.value_or(nullptr), FileText(systemBundle))) << "the first system root";
  }
}

TEST(LoadCACertFromFile, UnreadableFilesAreLoggedNotFailures) {
  TempDir dir;
  LogCapture log;
  errors::Result<std::shared_ptr<const CertPool>> got = LoadCACertFromFile(dir / "missing.pem", dir.Path());
  ASSERT_TRUE(got.Ok());
  ASSERT_TRUE(got.value_or(nullptr) && got.value_or(nullptr)->Store);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "Entered crypto.LoadCACertFromFile()",
                "Error in Reading Server Root CA : open " + (dir / "missing.pem") + ": No such file or directory",
                "Error in Reading DS Server Root CA : read " + dir.Path() + ": Is a directory",
                "Exiting crypto.LoadCACertFromFile()"}));
}

// A system's certificate places for one test: SSL_CERT_DIR and SSL_CERT_FILE, which OpenSSL reads
// in place of its defaults.
struct SystemPlaces {
  SystemPlaces(const std::string& dir, const std::string& bundle)
      : m_dir("SSL_CERT_DIR", dir), m_file("SSL_CERT_FILE", bundle) {}
  qvutils::testing::ScopedEnv m_dir, m_file;
};

// Links named by subject hash, as the system's certificate directory holds them.
void Rehash(const std::string& dir) {
  const auto rehash = RunOpenssl({"rehash", dir});
  ASSERT_TRUE(rehash.Ok()) << rehash.error().Message;
}

size_t StoredObjects(const CertPool& pool) {
  X509_STORE_lock(pool.Store.get());
  const size_t n = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(pool.Store.get())));
  X509_STORE_unlock(pool.Store.get());
  return n;
}

// The system's roots come from the hashed directory when a chain needs them, the bundle file
// only when the directory has no such root; the agent's two files count beside them.
TEST(LoadCACertFromFile, SystemRootsAreReadWhenAChainNeedsThem) {
  TempDir dir;
  const std::string inDirectory = MakeCa(dir, "Directory CA"), inBundle = MakeCa(dir, "Bundle CA");
  const std::string serverRoot = MakeCa(dir, "Server Root"), dsRoot = MakeCa(dir, "DS Root");
  const std::string stranger = MakeCa(dir, "Stranger");
  WriteFile(dir / "certs/directory.pem", inDirectory);
  Rehash(dir / "certs");
  WriteFile(dir / "bundle.crt", inBundle);
  WriteFile(dir / "root.pem", serverRoot);
  WriteFile(dir / "ds.pem", dsRoot);
  SystemPlaces places(dir / "certs", dir / "bundle.crt");

  errors::Result<std::shared_ptr<const CertPool>> got = LoadCACertFromFile(dir / "root.pem", dir / "ds.pem");
  ASSERT_TRUE(got.Ok());
  ASSERT_TRUE(got.value_or(nullptr) && got.value_or(nullptr)->Store);
  EXPECT_EQ(StoredObjects(*got.value_or(nullptr)), 2u) << "only the agent's files are read up front";
  struct Case {
    const char* name;
    const std::string& pem;
    bool verifies;
  };
  const Case cases[] = {
      {"root in the directory", inDirectory, true}, {"the server's root file", serverRoot, true},
      {"the DS root file", dsRoot, true},           {"a root nowhere", stranger, false},
      {"root in the bundle alone", inBundle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verifies(*got.value_or(nullptr), c.pem), c.verifies);
  }
}

// A directory without hashed names (never rehashed, or absent) finds nothing: the bundle serves.
TEST(LoadCACertFromFile, DirectoryWithoutHashedNamesFallsBackToTheBundle) {
  TempDir dir;
  const std::string system = MakeCa(dir, "System CA"), stranger = MakeCa(dir, "Stranger");
  WriteFile(dir / "certs/system.pem", system);  // not linked by hash
  WriteFile(dir / "bundle.crt", "# the system's bundle\n" + system);
  for (const std::string& certDir : {dir / "certs", dir / "absent"}) {
    SCOPED_TRACE(certDir);
    SystemPlaces places(certDir, dir / "bundle.crt");
    errors::Result<std::shared_ptr<const CertPool>> got = LoadCACertFromFile(dir / "missing.pem", dir / "missing.pem");
    ASSERT_TRUE(got.value_or(nullptr) && got.value_or(nullptr)->Store);
    EXPECT_TRUE(Verifies(*got.value_or(nullptr), system));
    EXPECT_FALSE(Verifies(*got.value_or(nullptr), stranger));
  }
}

// Other systems keep their roots elsewhere: the known places are searched in order, the first
// bundle and the first hashed directory present serve, and SSL_CERT_FILE / SSL_CERT_DIR come first.
TEST(LoadCACertFromFile, SystemRootsOfOtherDistributions) {
  TempDir dir;
  const std::string first = MakeCa(dir, "First"), second = MakeCa(dir, "Second"), fromEnv = MakeCa(dir, "From Env");
  WriteFile(dir / "env.pem", fromEnv);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const std::string*>> bundles;  // place below the root, its root
    const char* hashedDirectory;                                      // holds "First" when set
    bool fromEnvironment;                                             // SSL_CERT_FILE names env.pem
    std::vector<const std::string*> trusted, untrusted;
  };
  const Case cases[] = {
      {"RHEL", {{"/etc/pki/tls/certs/ca-bundle.crt", &first}}, nullptr, false, {&first}, {&second}},
      {"Fedora, extracted only",
       {{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", &first}},
       nullptr,
       false,
       {&first},
       {&second}},
      {"SuSE", {{"/var/lib/ca-certificates/ca-bundle.pem", &first}}, nullptr, false, {&first}, {&second}},
      {"Alpine", {{"/etc/ssl/cert.pem", &first}}, nullptr, false, {&first}, {&second}},
      {"Arch", {{"/etc/ca-certificates/extracted/tls-ca-bundle.pem", &first}}, nullptr, false, {&first}, {&second}},
      {"the first bundle only",
       {{"/etc/ssl/certs/ca-certificates.crt", &first}, {"/etc/ssl/cert.pem", &second}},
       nullptr,
       false,
       {&first},
       {&second}},
      {"RHEL 9 hashed directory", {}, "/etc/pki/ca-trust/extracted/pem/directory-hash", false, {&first}, {&second}},
      {"directory and a bundle",
       {{"/etc/ssl/ca-bundle.pem", &second}},
       "/etc/ssl/certs",
       false,
       {&first, &second},
       {&fromEnv}},
      {"SSL_CERT_FILE before the places",
       {{"/etc/ssl/certs/ca-certificates.crt", &first}},
       nullptr,
       true,
       {&fromEnv},
       {&first}},
      {"nothing there", {}, nullptr, false, {}, {&first, &second}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir / ("system" + std::to_string(n++));
    std::filesystem::create_directories(root);
    for (const auto& [place, pem] : c.bundles) WriteFile(root + place, "# bundle\n" + *pem);
    if (c.hashedDirectory != nullptr) {
      WriteFile(root + c.hashedDirectory + "/first.pem", first);
      Rehash(root + c.hashedDirectory);
    }
    qvutils::testing::ScopedEnv file("SSL_CERT_FILE", c.fromEnvironment ? (dir / "env.pem").c_str() : nullptr);
    qvutils::testing::ScopedEnv directory("SSL_CERT_DIR", nullptr);
    errors::Result<std::shared_ptr<const CertPool>> got =
        LoadCACertFromFile(dir / "missing.pem", dir / "missing.pem", KnownSystemRootPlaces(root));
    ASSERT_TRUE(got.value_or(nullptr) && got.value_or(nullptr)->Store);
    for (const std::string* pem : c.trusted) EXPECT_TRUE(Verifies(*got.value_or(nullptr), *pem)) << *pem;
    for (const std::string* pem : c.untrusted) EXPECT_FALSE(Verifies(*got.value_or(nullptr), *pem)) << *pem;
  }
}

}  // namespace
}  // namespace qvutils::crypto
