// The credentials of a request against the server emulator's servlets over loopback: enrolment
// from nothing (the emulator signs the request with its CA), the token from the authentication
// properties, the reuse of the stored files, and the auth-props request itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qvutils/comms/authtoken.h"
#include "qvutils/comms/connectionsettings.h"
#include "qvutils/comms/requests.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/serverinfofiles.h"
#include "qvutils/testing/crypto_test_support.h"
#include "qvutils/testing/test_support.h"
#include "tools/emulator/emulator.h"

namespace qvutils {
namespace {

namespace fs = std::filesystem;
using qvtools::emulator::Emulator;
using qvtools::emulator::ReceivedRequest;
using testing::FileText;
using ::testing::HasSubstr;
using testing::ModeOf;
using ::testing::Not;

// GoogleTest takes ownership of the environment and sets it up before the first test, so the
// pointer is not deleted here; it exists to make the registration run during static
// initialization. The agent directory is shared by the tests of the process, so files left by one
// are still there for the next.
const auto* const kAgentDirectory =
    ::testing::AddGlobalTestEnvironment(new testing::AgentDirectory({"conf", "data/certificates", "data/locks"}));

// Both sides have to agree on this value: it goes to the emulator and into the server information,
// and the stored certificate is decrypted with it as the salt.
constexpr const char* kInstallTime = "1700000000";
constexpr const char* kToken = "agent-token-7";
constexpr const char* kResourceId = "5150";
constexpr const char* kAddress = "127.0.0.2";
// The paths as the emulator reports them, with a leading slash and without the query, while the
// requests themselves are written without the slash.
constexpr const char* kAuthPropsPath = "/servlets/agentAuthPropsRequest";
constexpr const char* kCsrPath = "/ClientCSRSigningServlet";

// Header names are compared without regard to case, as HTTP requires, and the first match wins.
// The marker for a missing header keeps it apart from one that was sent with an empty value.
std::string header(const ReceivedRequest& r, const char* name) {
  for (const auto& [key, value] : r.Headers) {
    if (strcasecmp(key.c_str(), name) == 0) return value;
  }
  return "<absent>";
}

std::string basicAuth(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating NUL. "1:agent-token-7" has 15 bytes, so the buffer is 4 * 5 + 1 = 21 bytes.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The returned length leaves out the NUL; without the resize it would stay in the string and no
  // header would compare equal.
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

// The path must match exactly, and the query is held apart from it, so a request is found whatever
// its parameters. The emulator's order is kept.
std::vector<ReceivedRequest> requestsTo(const Emulator& emulator, const std::string& path) {
  std::vector<ReceivedRequest> out;
  for (ReceivedRequest& r : emulator.Requests()) {
    if (r.Path == path) out.push_back(std::move(r));
  }
  return out;
}

// Runs each test against its own emulator, with the client's records filled to match it. The
// server information, the system details and the master key table path belong to the process, not
// to the fixture, so SetUp writes them afresh and TearDown puts them back. Tests then change
// single fields, make a connection with prepare, equip it, and look at what the emulator received
// or at the files left behind.
class AuthTokenNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files of an earlier test would let the code skip the enrolment or the auth-props request.
    // Removing a file that does not exist is no error.
    for (const std::string* file : {&Paths().PrivateKeyFile, &Paths().ClientCertificateFile, &Paths().AuthPropsFile}) {
      fs::remove(*file);
    }
    // Comes first because the emulator's options and MakeAuthValues below both need the table.
    m_masterKeyTable = crypto::testing::InstallMasterKeyTable(testing::AgentDirectory::Path());

    qvtools::emulator::Options options;
    options.Addresses = {kAddress};
    options.Server = qvtools::emulator::ServerSide{kInstallTime, m_masterKeyTable, kToken, kResourceId, true};
    // The hook reads the flag while the auth-props request is being served. After the call
    // fetchAuthProps has already put the old value back, so the temporary "true" could not be seen
    // from the test body.
    options.OnRequest = [this](const ReceivedRequest& r) {
      if (r.Path != kAuthPropsPath) return;
      const std::string during = CurrentServerInfoCopy().M_isReceiveFromServer;
      std::lock_guard lock(m_mutex);
      m_receiveFromServerDuringAuthProps.push_back(during);
    };
    // A failed start leaves its reason in error. The fatal assertion then ends SetUp, and
    // GoogleTest skips the test body but still runs TearDown.
    std::string error;
    m_emulator = Emulator::Start(std::move(options), &error);
    ASSERT_TRUE(m_emulator) << error;
    // Puts the emulator's CA in the directory loadRootCert reads from, so that its TLS certificate
    // can be verified. An earlier test has left a copy there, and copy_file would throw on it
    // without the overwrite option.
    fs::copy_file(m_emulator->CaCertificate(), Paths().CertificatesDir + "VADuziVE-Server.crt",
                  fs::copy_options::overwrite_existing);

    agentdetails::ServerInfo info;
    info.M_qvServerProtocol = "https";
    info.*agentdetails::ServerAddressFields[0] = kAddress;
    // The port is known only once the emulator runs, so the server information has to be filled
    // after Start.
    info.M_qvServerPort = info.M_qvServerSecurePort = port();
    info.M_qvInstallTime = kInstallTime;
    info.M_dsEnabled = "no";
    // Differs from the "true" that fetchAuthProps sets for the length of its request, so both the
    // change and the restoring can be told apart.
    info.M_isReceiveFromServer = "false";
    // These values stand in the server information before any auth-props file exists.
    // SetAuthTokenFromServerInfo takes the credentials of the enrolment and of the auth-props
    // request from there, and they yield the same token as the file fetched later.
    std::tie(info.M_value1, info.M_value2) = qvtools::emulator::MakeAuthValues(kToken, m_masterKeyTable);
    info.M_remoteOfficeName = "Branch One";
    info.M_remoteOfficeId = "7";
    // The ampersand and the space test the escaping: left as it is, the ampersand would end the
    // MSPName value early and start another parameter.
    info.M_qvMspName = "M&S Ltd";
    info.M_qvCustomerId = "C-17";
    info.M_domainNetbiosName = "CORP";
    SetCurrentServerInfo(info);

    // The resource id is left empty, which by itself is enough for loadClientCertificate to enrol.
    agentdetails::SystemDetails details;
    details.M_localMachineName = "qv host 7";
    details.M_uniqueValue = "u-1";
    SystemDetailsRecord() = details;
  }
  void TearDown() override {
    // The hook uses the mutex and the list, which are declared after the emulator and so would be
    // destroyed before it. Ending the emulator here keeps them alive for as long as it runs. After
    // a failed start the pointer is null and this does nothing.
    m_emulator.reset();
    SetCurrentServerInfo({});
    SystemDetailsRecord() = {};
    crypto::SetMasterKeyTablePathForTesting("");
  }

  std::string port() const { return std::to_string(m_emulator->Port()); }
  // A connection made as the request loops make theirs for the management server.
  static void prepare(http::HttpConnection& connection) {
    // The settings come from a copy taken at this moment, so a test changes the server information
    // before it calls prepare.
    const agentdetails::ServerInfo info = CurrentServerInfoCopy();
    SetProtocol(connection, info, false);
    InitSettings(connection, info, false);
  }
  // The report as the agent posts it on an equipped connection, and what the emulator saw of it.
  ReceivedRequest postReport(http::HttpConnection& connection) {
    // Forgets the requests made while the connection was being equipped, so that the count below
    // covers the report alone.
    m_emulator->ClearRequests();
    const errors::Error sent = connection.SendData(kAddress, port(), "usbreport", "{}");
    EXPECT_EQ(sent, errors::NoError);
    EXPECT_EQ(connection.GetResponseStatusCode(), 200);
    connection.CloseResponseBody();
    std::vector<ReceivedRequest> seen = requestsTo(*m_emulator, "/usbreport");
    EXPECT_EQ(seen.size(), 1u);
    // A function that returns a value cannot use the ASSERT macros, so a missing report is
    // recorded as a failure above and an empty request is returned; back() on an empty vector
    // would be undefined.
    return seen.empty() ? ReceivedRequest{} : seen.back();
  }
  std::vector<std::string> receiveFromServerDuringAuthProps() {
    // The list is copied under the lock, so the caller can examine it without holding the mutex.
    std::lock_guard lock(m_mutex);
    return m_receiveFromServerDuringAuthProps;
  }

  std::string m_masterKeyTable;
  std::unique_ptr<Emulator> m_emulator;
  std::mutex m_mutex;
  std::vector<std::string> m_receiveFromServerDuringAuthProps;  // guarded by m_mutex
};

// The lines of wanted, in the order logged (others left out).
std::vector<std::string> linesAmong(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // A line logged twice is kept twice, so comparing with a list that names it once also shows
    // that it was not repeated.
    if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) out.push_back(line);
  }
  return out;
}

TEST_F(AuthTokenNetTest, EnrolsFromNothingThenReusesTheStoredFiles) {
  http::HttpConnection first(ProcessRecords());
  prepare(first);
  {
    testing::LogCapture log;
    ASSERT_EQ(GetAuthTokenAndCertificate(first), errors::NoError);
    // The order carries meaning. The resource id is sent again before the answer is unpacked,
    // because the guard's scope ends with the request. The id is logged inside ExtractClientCert
    // and not a second time after the auth-props request, since the id in the properties then
    // equals the one in memory.
    const std::vector<std::string> steps = {"Exiting loadRootCert",
                                            "Entered qvutils.GenerateCsrData()",
                                            "Exiting qvutils.GenerateCsrData()",
                                            "Exclude Resource Id: true",
                                            "Exclude Resource Id: false",
                                            "Entered qvutils.ExtractClientCert()",
                                            std::string("Got Resource ID: ") + kResourceId,
                                            "Exiting qvutils.ExtractClientCert()",
                                            "Successfully loaded Client Certificate.",
                                            "Successfully got authtoken."};
    EXPECT_EQ(linesAmong(log.Lines(), steps), steps);
  }

  // One real certificate for this computer, asked for without the identity parameters.
  const auto issued = m_emulator->SignedCertificates();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].CommonName, "qv host 7");
  const auto enrolments = requestsTo(*m_emulator, kCsrPath);
  ASSERT_EQ(enrolments.size(), 1u);
  // The parameter is left out while SetExcludeResourceId(true) holds. The report further down
  // carries it again, which shows that the guard switched it back.
  EXPECT_THAT(enrolments[0].Query, Not(HasSubstr("ResourceID")));
  EXPECT_EQ(requestsTo(*m_emulator, kAuthPropsPath).size(), 1u);

  // The files, owner-only; the certificate stored as issued without its line ends.
  for (const std::string* file : {&Paths().PrivateKeyFile, &Paths().ClientCertificateFile, &Paths().AuthPropsFile}) {
    SCOPED_TRACE(*file);
    EXPECT_EQ(ModeOf(*file), 0600u);
  }
  std::string expectedPem = issued[0].CertificatePem;
  while (!expectedPem.empty() && (expectedPem.back() == '\n' || expectedPem.back() == '\r')) expectedPem.pop_back();
  // The file holds the certificate encrypted with the install time as salt, the same value
  // giveClientCertificate hands to the connection for decrypting it.
  EXPECT_EQ(crypto::DecryptWithSalt(FileText(Paths().ClientCertificateFile), kInstallTime).view(), expectedPem);

  // The resource id the server named, in memory only.
  EXPECT_EQ(SystemDetailsRecord().M_qvAgentResourceId, kResourceId);
  EXPECT_FALSE(fs::exists(Paths().SystemDetailsFile));

  // The equipped connection shows the new certificate and the token.
  const ReceivedRequest report = postReport(first);
  EXPECT_EQ(report.ClientCertificateSubject, "CN=qv host 7");
  EXPECT_EQ(header(report, "Authorization"), basicAuth("1", kToken));
  EXPECT_THAT(report.Query, HasSubstr(std::string("ResourceID=") + kResourceId));

  // A second call takes everything from the files: no request at all, nothing rewritten.
  const std::string key = FileText(Paths().PrivateKeyFile);
  const std::string cert = FileText(Paths().ClientCertificateFile);
  const std::string props = FileText(Paths().AuthPropsFile);
  // From here on any request in the list would come from the second call.
  m_emulator->ClearRequests();
  http::HttpConnection second(ProcessRecords());
  prepare(second);
  ASSERT_EQ(GetAuthTokenAndCertificate(second), errors::NoError);
  EXPECT_TRUE(m_emulator->Requests().empty());
  // ClearRequests does not empty the list of signed certificates, so the one still counted is from
  // the first call.
  EXPECT_EQ(m_emulator->SignedCertificates().size(), 1u);
  EXPECT_EQ(FileText(Paths().PrivateKeyFile), key);
  EXPECT_EQ(FileText(Paths().ClientCertificateFile), cert);
  EXPECT_EQ(FileText(Paths().AuthPropsFile), props);
  // The second connection got its certificate and token from the files alone; the report shows
  // that they work and are not merely present.
  const ReceivedRequest again = postReport(second);
  EXPECT_EQ(again.ClientCertificateSubject, "CN=qv host 7");
  EXPECT_EQ(header(again, "Authorization"), basicAuth("1", kToken));
}

// Both files exist here, but the empty resource id still sends loadClientCertificate down the
// enrolment branch. The key has to survive that, while the certificate is replaced by a newly
// signed one.
TEST_F(AuthTokenNetTest, FilesWithoutAKnownResourceIdEnrolAgainWithTheStoredKey) {
  http::HttpConnection first(ProcessRecords());
  prepare(first);
  ASSERT_EQ(GetAuthTokenAndCertificate(first), errors::NoError);
  const std::string key = FileText(Paths().PrivateKeyFile);
  const std::string cert = FileText(Paths().ClientCertificateFile);

  SystemDetailsRecord().M_qvAgentResourceId.clear();  // as at the start of the next run
  http::HttpConnection second(ProcessRecords());
  prepare(second);
  ASSERT_EQ(GetAuthTokenAndCertificate(second), errors::NoError);

  const auto issued = m_emulator->SignedCertificates();
  // One from each call; the emulator's records are not cleared in between.
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(FileText(Paths().PrivateKeyFile), key);
  EXPECT_NE(FileText(Paths().ClientCertificateFile), cert);
  // The enrolment's answer named the id again, so the stored properties were good enough.
  EXPECT_EQ(requestsTo(*m_emulator, kAuthPropsPath).size(), 1u);
  EXPECT_EQ(SystemDetailsRecord().M_qvAgentResourceId, kResourceId);
  // Both requests carry the same public key: the one stored.
  const auto publicKeyOf = [](const std::string& requestJson) {
    const std::string csr = nlohmann::json::parse(requestJson)["CSR"].get<std::string>();
    // BIO_new_mem_buf does not copy the text, so csr has to outlive the BIO. It does, as it is
    // declared first and so destroyed last.
    crypto::BioPtr bio(BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size())));
    crypto::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    // X509_REQ_get_pubkey returns a reference the caller must free, which EvpPkey takes over. A
    // request that cannot be parsed gives an empty key, and the assertion below stops on it before
    // the comparison.
    return request ? crypto::EvpPkey(X509_REQ_get_pubkey(request.get())) : crypto::EvpPkey();
  };
  crypto::EvpPkey before = publicKeyOf(issued[0].RequestJson);
  crypto::EvpPkey after = publicKeyOf(issued[1].RequestJson);
  ASSERT_TRUE(before && after);
  // Compared with 1 and not taken as a truth value, because EVP_PKEY_eq also returns negative
  // numbers, for keys of different types for example.
  EXPECT_EQ(EVP_PKEY_eq(before.get(), after.get()), 1);
  EXPECT_EQ(postReport(second).ClientCertificateSubject, "CN=qv host 7");
}

TEST_F(AuthTokenNetTest, AuthPropsRequestSendsTheFormInKeyOrderAsTheManagementServersOwn) {
  http::HttpConnection connection(ProcessRecords());
  prepare(connection);
  ASSERT_EQ(GetAuthTokenAndCertificate(connection), errors::NoError);

  const auto requests = requestsTo(*m_emulator, kAuthPropsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  // The connection's identity parameters follow the form; the enrolment before it named the id.
  EXPECT_EQ(requests[0].Query,
            std::string("BranchName=Branch+One&Branchid=7&ComputerName=qv+host+7&CustomerId=C-17&DomainName=CORP"
                        "&MSPName=M%26S+Ltd&ResourceID=") +
                kResourceId + "&uniqueValue=u-1");
  // No auth-props file exists yet at this point, so these credentials were derived from the server
  // information.
  EXPECT_EQ(header(requests[0], "Authorization"), basicAuth("1", kToken));
  // The exact list also proves that the hook ran once, so the flag was looked at during the one
  // request.
  EXPECT_EQ(receiveFromServerDuringAuthProps(), std::vector<std::string>{"true"});
  EXPECT_EQ(CurrentServerInfoCopy().M_isReceiveFromServer, "false");
}

TEST_F(AuthTokenNetTest, FailedAuthPropsRequestGives210AndRestoresReceiveFromServer) {
  m_emulator->SetBehaviour("", kAuthPropsPath, qvtools::emulator::Reply(500));
  // Three starting values show that the remembered one is put back, the empty one included, and
  // not a fixed "false". The first round enrols; the later ones find the files and the id and go
  // straight to the failing auth-props request.
  for (const char* before : {"false", "", "yes"}) {
    SCOPED_TRACE(std::string("isreceivefromserver \"") + before + "\"");
    WithCurrentServerInfo([&](agentdetails::ServerInfo& info) { info.M_isReceiveFromServer = before; });
    {
      std::lock_guard lock(m_mutex);
      // The list lives as long as the fixture, so the entries of the round before have to go.
      m_receiveFromServerDuringAuthProps.clear();
    }
    http::HttpConnection connection(ProcessRecords());
    prepare(connection);
    testing::LogCapture log;
    EXPECT_EQ(GetAuthTokenAndCertificate(connection), errors::AuthTokenUnavailable);
    EXPECT_THAT(log.Lines(), ::testing::Contains("Unable to get the Agent Auth Details from Servlet."));
    EXPECT_THAT(log.Lines(), Not(::testing::Contains("Successfully got authtoken.")));
    EXPECT_EQ(CurrentServerInfoCopy().M_isReceiveFromServer, before);
    const std::vector<std::string> during = receiveFromServerDuringAuthProps();
    // Each() also accepts an empty list, so the list is first required to have entries. Their
    // number is left open, because a failing request may be tried more than once.
    ASSERT_FALSE(during.empty());
    EXPECT_THAT(during, ::testing::Each(std::string("true")));
    EXPECT_FALSE(fs::exists(Paths().AuthPropsFile));
  }
}

// A stored token that cannot be read is fetched again at once, in the same run: the request goes
// out with the server's token, not with an empty password.
TEST_F(AuthTokenNetTest, UnreadableTokenFileIsFetchedAgain) {
  {
    // Enrolling once leaves the key, the certificate and the resource id in place. Each case below
    // then reaches the branch that reads the stored properties, which is skipped while the id is
    // empty.
    http::HttpConnection enrol(ProcessRecords());
    prepare(enrol);
    ASSERT_EQ(GetAuthTokenAndCertificate(enrol), errors::NoError);
  }
  struct Case {
    const char* name;
    std::string content;
  };
  // The first content is a proper record whose values give no token; the second cannot be parsed
  // at all. Both have to end with setCredentials returning false, upon which the file is removed
  // and fetched again.
  const Case cases[] = {
      {"values that do not decrypt",
       std::string("{\"resourceId\":\"") + kResourceId + "\",\"Value1\":\"00ff00ff\",\"Value2\":\"0123456789abcdef\"}"},
      {"not JSON", "\x01 not a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also replaces the good file that the case before has fetched.
    testing::WriteFile(Paths().AuthPropsFile, c.content, 0600);
    m_emulator->ClearRequests();
    http::HttpConnection connection(ProcessRecords());
    prepare(connection);
    testing::LogCapture log;

    EXPECT_EQ(GetAuthTokenAndCertificate(connection), errors::NoError);

    EXPECT_EQ(requestsTo(*m_emulator, kAuthPropsPath).size(), 1u);
    // With exceptions switched off, text that is not JSON gives a discarded value, which the next
    // assertion reports as a failure instead of the test ending in an exception.
    const nlohmann::json props = nlohmann::json::parse(FileText(Paths().AuthPropsFile), nullptr, false);
    ASSERT_TRUE(props.is_object());
    // The empty defaults make a missing member a plain mismatch. Equality with the emulator's own
    // values proves that the unreadable file was replaced.
    EXPECT_EQ(std::make_pair(props.value("Value1", ""), props.value("Value2", "")), m_emulator->AuthValues());
    const ReceivedRequest report = postReport(connection);
    EXPECT_EQ(header(report, "Authorization"), basicAuth("1", kToken));
  }
}

// An answer to the signing request over the bound of what is read into memory is refused whole,
// even one that would decrypt to a good certificate: nothing of it is stored.
TEST_F(AuthTokenNetTest, OversizedCertificateAnswerIsRefused) {
  // A complete answer with a real certificate. The spaces appended below are valid white space
  // after a JSON value, so its size is the one reason to refuse it.
  const nlohmann::json answer = {{"ResourceID", 5150},
                                 {"ClientCertificate", FileText(m_emulator->ClientCertificate())}};
  // Hex doubles the length: some 20 MiB on the wire.
  const std::string plain = answer.dump() + std::string(10 * 1024 * 1024 + 512 * 1024, ' ');
  const std::string encrypted = crypto::EncryptWithSalt(plain, kInstallTime);
  // The padding alone is 11,010,048 bytes, or 22,020,096 hex characters, against a bound of
  // 16,777,216. Should the encryption ever give shorter text, the test stops here rather than pass
  // without testing the bound.
  ASSERT_GT(encrypted.size(), 20u * 1024 * 1024);
  m_emulator->SetBehaviour("", kCsrPath, qvtools::emulator::Reply(200, encrypted));
  http::HttpConnection connection(ProcessRecords());
  prepare(connection);
  // GetAuthTokenAndCertificate would do this first; as loadClientCertificate is called directly,
  // the root certificates have to be loaded here for the emulator to be trusted.
  loadRootCert(connection);
  testing::LogCapture log;

  EXPECT_EQ(loadClientCertificate(connection, PublicRequestFollowUp()), errors::ClientCertificateUnavailable);

  // The emulator was reached and the refused answer was not asked for again.
  EXPECT_EQ(requestsTo(*m_emulator, kCsrPath).size(), 1u);
  EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("Response Body larger than 16777216 bytes")));
  EXPECT_THAT(log.Lines(), Not(::testing::Contains("Entered qvutils.ExtractClientCert()")));
  EXPECT_FALSE(fs::exists(Paths().ClientCertificateFile));
  // The id 5150 stood in the same answer and must not be taken from it either.
  EXPECT_TRUE(SystemDetailsRecord().M_qvAgentResourceId.empty());
}

// An auth-props answer larger than any such file is refused while it streams in: nothing of it
// reaches the disk, not even a partial download, and the request reports the token missing.
TEST_F(AuthTokenNetTest, OversizedAuthPropsAnswerIsRefused) {
  // 20 MiB, or 20,971,520 bytes, is over the bound of 16,777,216. The signing request keeps its
  // normal behaviour, so the enrolment succeeds and the failure comes from the auth-props answer.
  m_emulator->SetBehaviour("", kAuthPropsPath, qvtools::emulator::Reply(200, std::string(20 * 1024 * 1024, ' ')));
  http::HttpConnection connection(ProcessRecords());
  prepare(connection);
  testing::LogCapture log;

  EXPECT_EQ(GetAuthTokenAndCertificate(connection), errors::AuthTokenUnavailable);

  EXPECT_FALSE(requestsTo(*m_emulator, kAuthPropsPath).empty());
  EXPECT_THAT(log.Lines(), ::testing::Contains("Response Body larger than 16777216 bytes. Not written to : " +
                                               Paths().AuthPropsFile));
  EXPECT_FALSE(fs::exists(Paths().AuthPropsFile));
  EXPECT_FALSE(fs::exists(Paths().AuthPropsFile + ".tmp"));
}

// A certificate failure on the signing request. "0": the management server's root certificate
// is fetched again with verification relaxed, and the request is made once more, which enrols.
// "1": the code is recorded and the request is not repeated.
TEST_F(AuthTokenNetTest, EnrolmentRepeatedOnceAfterCertificateRecovery) {
  struct Case {
    std::string scValue;
    errors::Error result;
    std::string errorCode;
  };
  // The code is "92" for the management server followed by "002" for an unknown authority. After a
  // recovery that worked it stays empty.
  const Case cases[] = {
      {"0", errors::NoError, ""},
      {"1", errors::ClientCertificateUnavailable, "92002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sc_value \"" + c.scValue + "\"");
    // A root certificate is fetched again at most once per process, so a flag left set by an
    // earlier case or test would prevent the recovery.
    ResetCertificateRefetchForTesting();
    // The enrolment of the first case stores both files; they have to be gone for the second to
    // enrol at all.
    for (const std::string* file : {&Paths().PrivateKeyFile, &Paths().ClientCertificateFile}) fs::remove(*file);
    WithCurrentServerInfo([&](agentdetails::ServerInfo& info) {
      info.M_scValue = c.scValue;
      // The first case leaves this at "true". Without the reset the second would start with
      // verification already relaxed, and the check after the call could not show which case
      // changed it.
      info.M_inSecureSkipVerify = "false";
      info.M_qvCertErrorCode.clear();
    });
    m_emulator->SetCertificate(kAddress, qvtools::emulator::CertificateKind::UnknownAuthority);
    testing::LogCapture log;

    http::HttpConnection connection(ProcessRecords());
    EXPECT_EQ(loadClientCertificate(connection, PublicRequestFollowUp()), c.result);

    // Comparing two truth values checks both directions: the file is there after a success and
    // absent after a failure. The checks of the log and of the verification setting work in the
    // same way.
    EXPECT_EQ(fs::exists(Paths().ClientCertificateFile), c.result == errors::NoError);
    EXPECT_EQ(log.Text().find("Unable to get the Client Certificate from Servlet.") == std::string::npos,
              c.result == errors::NoError)
        << log.Text();
    EXPECT_EQ(CurrentServerInfoCopy().M_inSecureSkipVerify == "true", c.scValue == "0");
    EXPECT_EQ(CurrentServerInfoCopy().M_qvCertErrorCode, c.errorCode);
  }
  // Leaves the once-per-process flags off for the tests that follow.
  ResetCertificateRefetchForTesting();
}

}  // namespace
}  // namespace qvutils
