// The connection against the server emulator on loopback addresses (and a real tinyproxy for the
// proxy cases): what goes over the wire, and what the connection makes of the answers.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "qvutils/base/command.h"
#include "qvutils/http/connection.h"
#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/run.h"
#include "qvutils/testing/crypto_test_support.h"
#include "qvutils/testing/test_support.h"
#include "tools/emulator/emulator.h"

namespace qvutils::http {
namespace {

namespace fs = std::filesystem;
using qvtools::emulator::Behaviour;
using qvtools::emulator::CertificateKind;
using qvtools::emulator::Emulator;
using qvtools::emulator::ReceivedRequest;

// HTTP field names compare without regard to case, so the lookup does too, and the first match
// wins. A missing header gives "<absent>" instead of an empty string, which lets a test tell "not
// sent" from "sent empty".
std::string header(const ReceivedRequest& r, const std::string& name) {
  for (const auto& [key, value] : r.Headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "<absent>";
}

// A file that cannot be opened reads as an empty string and raises no failure. A check that some
// text is not in a file therefore proves little alone; the log tests pair it with a check for text
// that must be there.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The seed is fixed, so each run and each call gives the same bytes, and a shorter result is the
// beginning of a longer one. Random content also shows up a shifted or doubled block, which a run
// of one letter would hide.
std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The test CA as a root pool, built here with OpenSSL directly.
std::shared_ptr<const crypto::CertPool> poolOf(const fs::path& caFile) {
  auto pool = std::make_shared<crypto::CertPool>();
  // The pool's Store takes over the new X509_STORE, so an early return below releases it together
  // with the pool.
  pool->Store.reset(X509_STORE_new());
  if (X509_STORE_load_file(pool->Store.get(), caFile.c_str()) != 1) return nullptr;
  return pool;
}

// The least a connection needs to know about its server. The DS protocol follows the management
// server's, so a case run with isDs set talks to the same emulator in the same way.
ServerSettings serverInfo(bool tls) {
  ServerSettings info;
  info.M_qvServerProtocol = tls ? "https" : "http";
  info.M_dsServerProtocol = info.M_qvServerProtocol;
  info.M_qvInstallTime = "1700000000";
  info.M_dsEnabled = "no";
  return info;
}

// No port is chosen here: tests ask the running emulator for it with Port(). With more than one
// address, each can be given its own certificate through SetCertificate.
qvtools::emulator::Options options(bool tls, std::vector<std::string> addresses = {"127.0.0.1"}) {
  qvtools::emulator::Options out;
  out.Tls = tls;
  out.Addresses = std::move(addresses);
  return out;
}

// ASSERT_* cannot be used in a function that returns a value, so a failed start is only recorded
// here and a null pointer goes back. Callers must follow up with ASSERT_TRUE before they use the
// emulator.
std::unique_ptr<Emulator> startEmulator(qvtools::emulator::Options options) {
  std::string error;
  auto emulator = Emulator::Start(std::move(options), &error);
  EXPECT_TRUE(emulator) << error;
  return emulator;
}

// Gives each test an empty directory of its own and cleared access-log buffers, and builds
// connections whose identity and server settings come from the fixture. Emulators and connections
// live in the test bodies, so they are gone before TearDown removes the directory.
class HttpLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart, and the test name does the
    // same for tests within one program.
    m_dir = fs::temp_directory_path() / ("qvhttp-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are used again, so a directory left by a run that was killed could still be
    // here. A stale ".tmp" or log file in it would change what the download and log tests see.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // The access-log buffers belong to the process, not to a connection. Remarks left by an
    // earlier test could otherwise satisfy a search in this one.
    logger::ClearAccessLogBuffers();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // What the test's connections read in place of the process records.
  Sources sources() {
    Sources out;
    // The space in the second value is there on purpose: it must arrive as "u%20v" in the query,
    // so each check of a full query or URL also checks the escaping.
    out.SystemDetails = [] { return AgentIdentity{"4711", "u v"}; };
    // The lambda holds the fixture's pointer and reads m_current when it is called, so a test may
    // fill the settings at any time before the request that needs them.
    out.CurrentServerInfo = [this] { return m_current; };
    return out;
  }

  // A connection set up as the request code does it for one server.
  void setUp(HttpConnection& c, const ServerSettings& info, const Emulator& emulator, bool isDs = false) {
    // The protocol and roots are set after InitSettings, the order the tests keep throughout. The
    // roots are loaded for plain http as well, so tests can loop over both protocols without a
    // special case.
    c.InitSettings(info, isDs);
    c.SetProtocol(info, isDs);
    c.SetRootCACertificate(poolOf(emulator.CaCertificate()));
  }

  fs::path m_dir;
  // Stays at its defaults unless a test fills it; the HEAD test does, because that request takes
  // its settings from the sources and not from InitSettings.
  ServerSettings m_current;
};

// POST and GET over both protocols: what the emulator received and what came back.
TEST_F(HttpLoopback, PostAndGetOverHttpAndHttps) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto emulator = startEmulator(options(tls));
    ASSERT_TRUE(emulator);
    emulator->SetResource("/api/agent/report", "{\"ok\":true}");
    // The space in the name has to be escaped on the wire. The emulator reports the path
    // unescaped, while the connection files the Last-Modified value under the escaped name; both
    // are checked below.
    emulator->SetResource("/data/My File.json", "{\"policy\":1}", "Wed, 01 Jan 2025 00:00:00 GMT");
    const std::string port = std::to_string(emulator->Port());

    HttpConnection c(sources());
    setUp(c, serverInfo(tls), *emulator);
    // "%2B" in the token must reach the server as these three characters. Decoding it to "+" on
    // the way would change the Authorization header checked below.
    c.SetBasicAuthDetails("1", "tok%2Ben");
    // Content type 1 is the one that goes out as "application/json".
    c.SetContentType(1);
    errors::Error result = c.SendData("127.0.0.1", port, "api/agent/report", "{\"state\":\"block\"}");
    ASSERT_EQ(result, errors::NoError);
    EXPECT_TRUE(c.IsResponseReceived());
    EXPECT_EQ(c.GetResponseStatusCode(), 200);
    EXPECT_EQ(c.GetResponseStatus(), "200 OK");
    std::string body;
    EXPECT_TRUE(c.ReadResponseBody(body));
    EXPECT_EQ(body, "{\"ok\":true}");
    c.CloseResponseBody();
    // Starts empty and must still be empty after the read: once the body is closed, a further read
    // hands out nothing of the old answer.
    std::string afterClose;
    (void)c.ReadResponseBody(afterClose);
    EXPECT_EQ(afterClose, "");
    EXPECT_EQ(c.GetResponseStatusCode(), 200);  // the answer's head stays readable

    LastModified stored;
    // The connection keeps the pointer and writes the answer's Last-Modified into this map during
    // ReceiveData. The map must therefore stay alive as long as requests are made with it.
    c.SetLastModifiedFilePtr(&stored);
    result = c.ReceiveData("127.0.0.1", port, "data/My File.json", 0);
    ASSERT_EQ(result, errors::NoError);
    // 12 is the length of {"policy":1}. The body is first collected in "policy.json.tmp" and takes
    // the final name once it is complete, which is why no ".tmp" may be left afterwards.
    EXPECT_EQ(c.ReadAndCopyResponseBodyToFile((m_dir / "policy.json").string(), 0, 0, false), 12);
    c.CloseResponseBody();
    EXPECT_EQ(readFile(m_dir / "policy.json"), "{\"policy\":1}");
    EXPECT_FALSE(fs::exists(m_dir / "policy.json.tmp"));
    EXPECT_EQ(stored.at("data/My%20File.json"), "Wed, 01 Jan 2025 00:00:00 GMT");

    const auto requests = emulator->Requests();
    // An ASSERT, since the lines below index the list and would read past its end if a request
    // were missing.
    ASSERT_EQ(requests.size(), 2u);
    const ReceivedRequest& post = requests[0];
    EXPECT_EQ(post.Method, "POST");
    EXPECT_EQ(post.Path, "/api/agent/report");
    // The query was never part of the path given to SendData: the connection adds it from the
    // identity that the fixture's sources supply.
    EXPECT_EQ(post.Query, "ResourceID=4711&uniqueValue=u%20v");
    EXPECT_EQ(post.Body, "{\"state\":\"block\"}");
    EXPECT_EQ(post.Tls, tls);
    EXPECT_EQ(header(post, "Content-Type"), "application/json");
    EXPECT_EQ(header(post, "Connection"), "close");
    EXPECT_EQ(header(post, "Authorization"), "Basic MTp0b2slMkJlbg==");  // "1:tok%2Ben"
    const ReceivedRequest& get = requests[1];
    EXPECT_EQ(get.Method, "GET");
    EXPECT_EQ(get.Path, "/data/My File.json");
    EXPECT_EQ(header(get, "If-Modified-Since"), "0");  // nothing stored yet
    EXPECT_EQ(header(get, "Connection"), "close");
  }
}

// A failed transport: 213 with "HTTP Request failed", the error in the access-log remarks.
TEST_F(HttpLoopback, RefusedConnectionIs213) {
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  const std::string port = std::to_string(emulator->Port());
  // The port was really in use a moment ago and now has no listener, so the connect is refused at
  // once instead of running into a timeout. The emulator object stays alive because setUp still
  // asks it for the CA file.
  emulator->Stop();
  HttpConnection c(sources());
  setUp(c, serverInfo(false), *emulator);
  EXPECT_EQ(c.SendData("127.0.0.1", port, "api/x", "{}"), errors::HttpRequestFailed);
  EXPECT_FALSE(c.IsResponseReceived());
  // 202 is what the connection reports as status when no answer came. It does not come from a
  // server, so callers have to look at IsResponseReceived or the returned error first.
  EXPECT_EQ(c.GetResponseStatusCode(), 202);
  const std::string remarks = logger::AccessLogRemarks();
  // The remark names the method and the URL. The search stops at the "?" so that it does not
  // depend on the query that follows.
  EXPECT_NE(remarks.find("Error while httpclient.do : Post \"http://127.0.0.1:" + port + "/api/x?"), std::string::npos)
      << remarks;
}

// Each certificate that fails verification gives 212 and a text with x509 and its phrase.
TEST_F(HttpLoopback, CertificateFailuresAre212WithX509Text) {
  struct Case {
    CertificateKind kind;
    std::string phrase;
  };
  // Each row spoils one property of the certificate and leaves the host and port alone, so the
  // phrase found must come from that property.
  const Case cases[] = {
      {CertificateKind::UnknownAuthority, "x509: certificate signed by unknown authority"},
      {CertificateKind::Expired, "x509: certificate has expired or is not yet valid"},
      {CertificateKind::NoIpSan,
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {CertificateKind::WrongKeyUsage, "x509: certificate specifies an incompatible key usage"},
  };
  auto emulator = startEmulator(options(true));
  ASSERT_TRUE(emulator);
  emulator->SetResource("/r", "ok");
  const std::string port = std::to_string(emulator->Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    // The certificate is swapped on the running emulator, so the port stays valid. The connection
    // below is new in each round, so no TLS state of an earlier case can decide this one.
    emulator->SetCertificate("127.0.0.1", c.kind);
    HttpConnection connection(sources());
    setUp(connection, serverInfo(true), *emulator);
    const errors::Error result = connection.ReceiveData("127.0.0.1", port, "r", 0);
    // 212 is kept for certificate failures; other transport failures give 213, as the refused
    // connection does. Callers can tell the two apart by the code, without searching the text.
    EXPECT_EQ(result.Code, 212);
    EXPECT_NE(result.Message.find(c.phrase), std::string::npos) << result.Message;
    EXPECT_FALSE(connection.IsResponseReceived());

    // Relaxed verification takes the same certificate.
    ServerSettings relaxed = serverInfo(true);
    // This setting is switched on with "true", unlike M_dsEnabled or M_isProxyNeeded, which take
    // "yes".
    relaxed.M_inSecureSkipVerify = "true";
    HttpConnection insecure(sources());
    setUp(insecure, relaxed, *emulator);
    EXPECT_EQ(insecure.ReceiveData("127.0.0.1", port, "r", 0), errors::NoError);
  }
  // The trusted certificate verifies against the connection's root store, and not without it.
  emulator->SetCertificate("127.0.0.1", CertificateKind::Trusted);
  HttpConnection withRoots(sources());
  setUp(withRoots, serverInfo(true), *emulator);
  EXPECT_EQ(withRoots.ReceiveData("127.0.0.1", port, "r", 0), errors::NoError);
  // Set up by hand and not with setUp, which would hand over the emulator's CA. The same
  // certificate that has just been accepted must now fail as one from an unknown authority.
  HttpConnection systemRoots(sources());
  systemRoots.InitSettings(serverInfo(true), false);
  systemRoots.SetProtocol(serverInfo(true), false);
  const errors::Error result = systemRoots.ReceiveData("127.0.0.1", port, "r", 0);
  EXPECT_EQ(result.Code, 212);
  EXPECT_NE(result.Message.find("certificate signed by unknown authority"), std::string::npos) << result.Message;
}

// The root pool as the request code loads it: the system's roots (SSL_CERT_DIR, hashed, and
// SSL_CERT_FILE) and the agent's server and DS root files. The emulator's CA sits in one place at a
// time; a server certificate from a CA in none of them is refused with the same text and code.
TEST_F(HttpLoopback, RootPoolFromTheSystemsPlacesAndTheAgentsFiles) {
  auto emulator = startEmulator(options(true));
  ASSERT_TRUE(emulator);
  emulator->SetResource("/r", "ok");
  const std::string port = std::to_string(emulator->Port());
  // "missing" is never created. It fills each place that a case leaves empty, so the loader also
  // meets paths that do not exist.
  const fs::path ca = emulator->CaCertificate(), missing = m_dir / "missing.pem";
  // Both directories get the same CA file, but only one is rehashed. OpenSSL finds certificates in
  // a directory by file names made from the subject's hash, so the copy in "unhashed" does not
  // count as a root.
  const fs::path hashed = m_dir / "hashed", unhashed = m_dir / "unhashed";
  fs::create_directories(hashed);
  fs::create_directories(unhashed);
  fs::copy_file(ca, hashed / "test-ca.pem");
  fs::copy_file(ca, unhashed / "test-ca.pem");
  // Needs the openssl command on the machine. It adds the hash-named links to the directory, and
  // without them the first case would fail with 212.
  const auto rehash = RunCommandExtn("openssl", {"rehash", hashed.string()});
  ASSERT_TRUE(rehash.Ok()) << rehash.error().Message;

  // The four paths say where the CA can be found in this case, and code is the expected error
  // code, with 0 for success.
  struct Case {
    const char* name;
    fs::path certDir, bundle, serverRoot, dsRoot;
    CertificateKind kind;
    int code;
  };
  // The last two rows are opposites: in one the CA is in no usable place although the server's
  // certificate is good, in the other the CA is everywhere but did not sign the server's
  // certificate. Both must end in 212.
  const Case cases[] = {
      {"CA in the system's directory", hashed, missing, missing, missing, CertificateKind::Trusted, 0},
      {"CA in the system's bundle, directory not hashed", unhashed, ca, missing, missing, CertificateKind::Trusted, 0},
      {"CA in the server root file", unhashed, missing, ca, missing, CertificateKind::Trusted, 0},
      {"CA in the DS root file", unhashed, missing, missing, ca, CertificateKind::Trusted, 0},
      {"CA in no place", unhashed, missing, missing, missing, CertificateKind::Trusted, 212},
      {"server from an unknown CA", hashed, ca, ca, ca, CertificateKind::UnknownAuthority, 212},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set in each case and before the roots are loaded. This points OpenSSL
    // away from the machine's own certificates, so the result does not depend on where the test
    // runs.
    qvutils::testing::ScopedEnv certDir("SSL_CERT_DIR", c.certDir.string());
    qvutils::testing::ScopedEnv bundle("SSL_CERT_FILE", c.bundle.string());
    emulator->SetCertificate("127.0.0.1", c.kind);
    // Loaded anew for each case, because the pool reflects the environment and files at the time
    // of the call.
    errors::Result<std::shared_ptr<const crypto::CertPool>> roots = crypto::LoadCACertFromFile(c.serverRoot, c.dsRoot);
    HttpConnection connection(sources());
    // The steps of setUp are written out because setUp would install the emulator's CA directly
    // and so pass over the loading under test.
    connection.InitSettings(serverInfo(true), false);
    connection.SetProtocol(serverInfo(true), false);
    // If no pool could be loaded the case still goes on with a null pool, and the request's own
    // outcome is what gets judged.
    connection.SetRootCACertificate(roots.value_or(nullptr));
    const errors::Error result = connection.ReceiveData("127.0.0.1", port, "r", 0);
    EXPECT_EQ(result.Code, c.code) << result.Message;
    if (c.code == 0) continue;
    // The whole message is compared here, not just a phrase: method, URL with the identity in its
    // query, then the reason.
    EXPECT_EQ(result.Message, "Get \"https://127.0.0.1:" + port + "/r?ResourceID=4711&uniqueValue=u%20v\": " +
                                  "x509: certificate signed by unknown authority");
    EXPECT_FALSE(connection.IsResponseReceived());
  }
}

// A host name the certificate does not list.
TEST_F(HttpLoopback, HostNameMismatchNamesTheCertificatesNames) {
  auto emulator = startEmulator(options(true, {"127.0.0.1", "127.0.0.2"}));
  ASSERT_TRUE(emulator);
  emulator->SetResource("/r", "ok");
  // Just the second address gets the poor certificate; the first keeps the one it started with.
  // The error text has to name the address that was asked for, 127.0.0.2.
  emulator->SetCertificate("127.0.0.2", CertificateKind::NoIpSan);
  // One connection serves both requests, so the second also shows that a failed handshake does not
  // spoil the connection for the next attempt.
  HttpConnection c(sources());
  setUp(c, serverInfo(true), *emulator);
  const errors::Error result = c.ReceiveData("127.0.0.2", std::to_string(emulator->Port()), "r", 0);
  EXPECT_EQ(result.Code, 212);
  EXPECT_NE(
      result.Message.find("x509: cannot validate certificate for 127.0.0.2 because it doesn't contain any IP SANs"),
      std::string::npos)
      << result.Message;
  // "localhost" resolves to the first address, whose certificate names it.
  EXPECT_EQ(c.ReceiveData("localhost", std::to_string(emulator->Port()), "r", 0), errors::NoError);
}

// If-Modified-Since: "0" without a stored value, the stored value afterwards, and the 304.
TEST_F(HttpLoopback, IfModifiedSinceFromTheStoredValue) {
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  const std::string stamp = "Tue, 10 Dec 2024 08:00:00 GMT";
  emulator->SetResource("/policy/usb.json", "{}", stamp);
  const std::string port = std::to_string(emulator->Port());
  // The map belongs to the test and not to the connection, so its content outlives the second
  // InitSettings below.
  LastModified stored;
  HttpConnection c(sources());
  setUp(c, serverInfo(false), *emulator);
  // Set just once. The second request can only send the stored stamp if InitSettings leaves this
  // pointer in place.
  c.SetLastModifiedFilePtr(&stored);
  ASSERT_EQ(c.ReceiveData("127.0.0.1", port, "policy/usb.json", 1), errors::NoError);
  EXPECT_EQ(c.GetResponseStatusCode(), 200);
  c.CloseResponseBody();
  EXPECT_EQ(stored.at("policy/usb.json"), stamp);

  c.InitSettings(serverInfo(false), false);  // as the loops do before each attempt
  // The stamp that went into the map from the first answer now goes out as If-Modified-Since. It
  // equals the resource's own date, so the emulator answers 304; for the connection that is a
  // normal answer and no error.
  ASSERT_EQ(c.ReceiveData("127.0.0.1", port, "policy/usb.json", 1), errors::NoError);
  EXPECT_EQ(c.GetResponseStatusCode(), 304);
  c.CloseResponseBody();

  const auto requests = emulator->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header(requests[0], "If-Modified-Since"), "0");
  EXPECT_EQ(header(requests[1], "If-Modified-Since"), stamp);
}

// A ".gz" resource goes out with the gzip content type and encoding and is stored unchanged.
TEST_F(HttpLoopback, GzipResourceStoredByteForByte) {
  auto emulator = startEmulator(options(true));
  ASSERT_TRUE(emulator);
  std::string gz = "\x1f\x8b\x08\x00" + randomBytes(300000);
  // A Behaviour is used in place of SetResource because the answer needs its own Content-Type
  // header.
  Behaviour gzip;
  gzip.Body = gz;
  gzip.Headers = {{"Content-Type", "application/x-gzip"}};
  emulator->SetBehaviour("", "/dl/patch.tar.gz", gzip);
  HttpConnection c(sources());
  setUp(c, serverInfo(true), *emulator);
  ASSERT_EQ(c.ReceiveData("127.0.0.1", std::to_string(emulator->Port()), "dl/patch.tar.gz", 0), errors::NoError);
  const fs::path target = m_dir / "patch.tar.gz";
  EXPECT_EQ(c.ReadAndCopyResponseBodyToFile(target.string(), static_cast<int64_t>(gz.size()), 0, false),
            static_cast<int64_t>(gz.size()));
  c.CloseResponseBody();
  // Compared inside EXPECT_TRUE so that a failure does not print 300 kB of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(readFile(target) == gz);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  const auto requests = emulator->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/x-gzip");
  // Because this request names an encoding of its own, the body is left packed and the file on
  // disk equals what was sent. CompressedTransferIsUndone shows the other case, where "gzip" is
  // asked for and unpacked again.
  EXPECT_EQ(header(requests[0], "Accept-Encoding"), "application/x-gzip");
}

// A ranged GET continues a partial file.
TEST_F(HttpLoopback, RangeRequestResumesAPartialFile) {
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  const std::string content = randomBytes(5000);
  emulator->SetResource("/dl/tool.bin", content);
  const fs::path target = m_dir / "tool.bin";
  {
    // The first 1000 bytes go where an interrupted download would have left them, in the ".tmp"
    // file next to the target. The inner block closes the stream, so the bytes are on disk before
    // the transfer starts.
    std::ofstream partial(target.string() + ".tmp", std::ios::binary);
    partial << content.substr(0, 1000);
  }
  HttpConnection c(sources());
  setUp(c, serverInfo(false), *emulator);
  // An end of 0 means an open range: 1000 and 0 become "bytes=1000-", everything from the 1001st
  // byte on.
  c.SetRangeHeader(1000, 0);
  ASSERT_EQ(c.ReceiveData("127.0.0.1", std::to_string(emulator->Port()), "dl/tool.bin", 0), errors::NoError);
  EXPECT_EQ(c.GetResponseStatusCode(), 206);
  // The size argument is that of the whole file, 5000, while the result counts what this transfer
  // brought: 5000 - 1000 = 4000. The last argument, true, makes the copy append to the partial
  // file.
  EXPECT_EQ(c.ReadAndCopyResponseBodyToFile(target.string(), 5000, 0, true), 4000);
  c.CloseResponseBody();
  EXPECT_TRUE(readFile(target) == content);
  const auto requests = emulator->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header(requests[0], "Range"), "bytes=1000-");
}

// A download with a size bound refuses an answer that would make the file larger, a resumed
// part included: the file there stays as it was and the partial file goes.
TEST_F(HttpLoopback, DownloadOverItsBoundIsRefused) {
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  // 20 MiB is 20971520 bytes, well over the 16777216 of the first case, and the same resource must
  // still pass when no bound is set.
  const std::string huge = randomBytes(20 * 1024 * 1024);
  emulator->SetResource("/dl/huge.crt", huge);
  emulator->SetResource("/dl/small.json", std::string(1000, 's'));
  // A maxSize of 0 means no bound, and a result of -1 means refused. A non-empty partial makes the
  // case a resumed download.
  struct Case {
    const char* name;
    std::string resource;
    int64_t maxSize;
    std::string partial;  // resumed from, with a Range
    int64_t result;
  };
  // In the resumed case 600 bytes are already there and the range leaves 400 to fetch. 400 alone
  // would fit under 999, but 600 + 400 = 1000 does not, so the check must add the part on disk.
  const Case cases[] = {
      {"20 MiB over a 16 MiB bound", "dl/huge.crt", 16 * 1024 * 1024, "", -1},
      {"exactly at the bound", "dl/small.json", 1000, "", 1000},
      {"one byte over", "dl/small.json", 999, "", -1},
      {"the resumed part counts", "dl/small.json", 999, std::string(600, 's'), -1},
      {"no bound", "dl/huge.crt", 0, "", static_cast<int64_t>(huge.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = m_dir / "target";
    const std::string tmp = target.string() + ".tmp";
    {
      // Written anew for each case, because a case that succeeds replaces the target. A refused
      // one must leave exactly this text behind.
      std::ofstream old(target, std::ios::binary | std::ios::trunc);
      old << "old content";
    }
    fs::remove(tmp);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the request is made.
    if (!c.partial.empty()) std::ofstream(tmp, std::ios::binary) << c.partial;
    HttpConnection connection(sources());
    setUp(connection, serverInfo(false), *emulator);
    if (!c.partial.empty()) connection.SetRangeHeader(static_cast<int64_t>(c.partial.size()), 0);
    // The request itself succeeds even for an answer that is too large; the refusal comes in the
    // copy step below.
    ASSERT_EQ(connection.ReceiveData("127.0.0.1", std::to_string(emulator->Port()), c.resource, 0), errors::NoError);
    // Drops the remarks of the request, so the search below sees just what the copy adds.
    logger::ClearAccessLogBuffers();
    // Must exist before the copy so that it sees the lines logged there. Within qvutils,
    // "testing::" means qvutils::testing, so gtest's own namespace needs the leading "::".
    testing::LogCapture log;
    EXPECT_EQ(connection.ReadAndCopyResponseBodyToFile(target.string(), 0, 0, !c.partial.empty(), c.maxSize), c.result);
    connection.CloseResponseBody();
    // Holds for both outcomes: on success the partial file has become the target, on refusal it
    // has been deleted.
    EXPECT_FALSE(fs::exists(tmp));
    if (c.result < 0) {
      EXPECT_EQ(readFile(target), "old content");
      EXPECT_THAT(log.Lines(), ::testing::Contains("Response Body larger than " + std::to_string(c.maxSize) +
                                                   " bytes. Not written to : " + target.string()));
      EXPECT_NE(logger::AccessLogRemarks().find("Response Body larger than"), std::string::npos);
    } else {
      // The count returned for the transfer may be compared with the file's size here because no
      // successful case resumes a partial file.
      EXPECT_EQ(fs::file_size(target), static_cast<uintmax_t>(c.result));
    }
  }
}

// A body that stops arriving is cut by the watchdog after one or two looks; the partial file
// stays for a later resume.
TEST_F(HttpLoopback, StalledDownloadIsCut) {
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  const std::string content = randomBytes(200000);
  Behaviour stalling;
  stalling.Body = content;
  // The emulator announces the full body but goes quiet after a quarter of it and does not close,
  // so neither an end of file nor a socket error ends the read.
  stalling.StallAfterBytes = 50000;
  emulator->SetBehaviour("", "/dl/big.bin", stalling);
  HttpConnection c(sources());
  setUp(c, serverInfo(false), *emulator);
  // Succeeds because the head of the answer arrives normally; the stall is met only when the body
  // is read.
  ASSERT_EQ(c.ReceiveData("127.0.0.1", std::to_string(emulator->Port()), "dl/big.bin", 0), errors::NoError);
  const fs::path target = m_dir / "big.bin";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ReadAndCopyResponseBodyToFile(target.string(), 200000, 0, false), -1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  c.CloseResponseBody();
  // The lower limit shows that the transfer was given time and not dropped at the first pause. The
  // upper one is wide so that a slow machine does not fail the test.
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 30.0);
  EXPECT_FALSE(fs::exists(target));
  // Exactly the bytes that arrived before the stall are kept, so a later ranged request can go on
  // at 50000.
  EXPECT_EQ(fs::file_size(target.string() + ".tmp"), 50000u);
  const std::string remarks = logger::AccessLogRemarks();
  EXPECT_NE(remarks.find("Error Reading Response Body"), std::string::npos) << remarks;
  EXPECT_NE(remarks.find("Current Size: 50000 \t Full Size: 200000"), std::string::npos) << remarks;
}

// A throttle setting too large to multiply by a thousand is the largest rate, not a rate that
// wrapped round to a few bytes per second.
TEST_F(HttpLoopback, HugeThrottleSettingSaturates) {
  // The rate in use is not returned by any call, so this test reads it from the log file below
  // agent/logs.
  fs::create_directories(m_dir / "agent" / "logs");
  logger::StartLoggingToFile("httptest", (m_dir / "agent").string(), false, "");
  // Sends the connection's own messages to the file just opened.
  logger::SetCommonLogger("httptest");
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  const std::string content = randomBytes(16);
  emulator->SetResource("/dl/tool.bin", content);
  HttpConnection c(sources());
  setUp(c, serverInfo(false), *emulator);
  ASSERT_EQ(c.ReceiveData("127.0.0.1", std::to_string(emulator->Port()), "dl/tool.bin", 0), errors::NoError);
  // Times 1000 this is 8 modulo 2^64.
  const int64_t setting = 2066035336255469781;

  // The setting times 1000 is 112 * 2^64 + 8, so a plain 64-bit product would leave 8 bytes per
  // second and these 16 bytes would take about two seconds. The log line checked below tells the
  // two rates apart without measuring time.
  EXPECT_EQ(c.ReadAndCopyResponseBodyToFile((m_dir / "tool.bin").string(), 16, setting, false), 16);

  c.CloseResponseBody();
  EXPECT_TRUE(readFile(m_dir / "tool.bin") == content);
  // Logging ends before the file is read back, so the line looked for has been written out.
  logger::EndLoggingToFile("httptest");
  const std::string log = readFile(m_dir / "agent" / "logs" / "httptest0.log");
  // 9223372036854775807 is the largest int64_t, the value the rate must stop at.
  EXPECT_NE(log.find("with throttle limit: 9223372036854775807"), std::string::npos) << log;
  // The logger's state is shared by the whole process and has to be put back for the tests that
  // follow.
  logger::ResetForTesting();
}

// The throttle holds the rate to the limit; a JSON file is never throttled.
TEST_F(HttpLoopback, ThrottledDownloadKeepsToTheLimit) {
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  const std::string content = randomBytes(300000);
  // Both names serve the same bytes, so a difference in time can only come from how the connection
  // treats the file's name.
  emulator->SetResource("/dl/pkg.bin", content);
  emulator->SetResource("/dl/pkg.json", content);
  const std::string port = std::to_string(emulator->Port());
  struct Case {
    std::string name;
    double atLeast, below;
  };
  // 100 thousand bytes per second: the .bin needs at least 80% of 3 s; the .json is not held back
  // (a generous bound far under those 3 s).
  for (const Case& k : {Case{"pkg.bin", 2.4, 60.0}, Case{"pkg.json", 0.0, 2.0}}) {
    SCOPED_TRACE(k.name);
    HttpConnection c(sources());
    setUp(c, serverInfo(false), *emulator);
    ASSERT_EQ(c.ReceiveData("127.0.0.1", port, "dl/" + k.name, 0), errors::NoError);
    // Started after ReceiveData, so the time for connecting and for the answer's head is left out
    // of the measured rate.
    const auto started = std::chrono::steady_clock::now();
    // The limit of 100 counts thousands of bytes per second: 300000 bytes / 100000 = 3 s for a
    // file that is held back.
    EXPECT_EQ(c.ReadAndCopyResponseBodyToFile((m_dir / k.name).string(), 300000, 100, false), 300000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    c.CloseResponseBody();
    EXPECT_GE(seconds, k.atLeast);
    EXPECT_LT(seconds, k.below);
    EXPECT_TRUE(readFile(m_dir / k.name) == content);
  }
}

// The metadata request: its result and its access-log line.
TEST_F(HttpLoopback, HeadRequestAndItsAccessLogLine) {
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  emulator->SetResource("/dl/agent.tar", std::string(12345, 'a'), "Mon, 02 Dec 2024 10:00:00 GMT");
  // No setUp here: GetDetailsUsingHeadRequest gets its settings through the CurrentServerInfo
  // source. The "yes" is set so that the DS column of the log line has something other than the
  // default to show.
  m_current = serverInfo(false);
  m_current.M_dsEnabled = "yes";
  const std::string port = std::to_string(emulator->Port());
  HttpConnection c(sources());
  const HeadDetails details = c.GetDetailsUsingHeadRequest("127.0.0.1", port, "dl/agent.tar", false);
  // A HEAD answer has no body, so the size can only come from the Content-Length header.
  EXPECT_EQ(details.ContentLength, 12345);
  EXPECT_EQ(details.LastModified, "Mon, 02 Dec 2024 10:00:00 GMT");
  EXPECT_TRUE(details.AcceptsRanges);
  const auto requests = emulator->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "HEAD");

  const std::string line = logger::AccessLogBuffer();
  SCOPED_TRACE(line);
  ASSERT_FALSE(line.empty());
  // An entry begins with its line break instead of ending with one.
  EXPECT_EQ(line[0], '\n');
  const std::string process = getRunningProcessName();
  EXPECT_EQ(process, std::to_string(getpid()) + " | " + fs::path(program_invocation_name).filename().string());
  // Columns: process (24), server (29), port (7), protocol (11), proxy (10), DS (10), mode (20).
  char columns[512];
  // The width pads a short value and the precision cuts a long one, so the columns stay aligned
  // for a long program name too. The parts add up to 313 characters with their spaces, which fits
  // the buffer.
  std::snprintf(columns, sizeof columns, "%-24.24s %-29.29s %-7.7s %-11.11s %-10.10s %-10.10s %-20d %-195.195s",
                process.c_str(), "127.0.0.1", port.c_str(), "http", "No", "yes", -1, "HEAD dl/agent.tar");
  EXPECT_NE(line.find(columns), std::string::npos);
  EXPECT_NE(line.find("200 OK"), std::string::npos);
  EXPECT_NE(line.find("12345  "), std::string::npos);
  EXPECT_NE(line.find("Successfully Got the MetaInformation. Accept Ranges : bytes Last Modified in Server on : "
                      "Mon, 02 Dec 2024 10:00:00 GMT"),
            std::string::npos);

  // No answer at all: "Timeout" and size 0.
  logger::ClearAccessLogBuffers();
  emulator->Stop();
  // Uses the same connection against the stopped emulator: the size and range flag of the first
  // answer must not show through.
  const HeadDetails none = c.GetDetailsUsingHeadRequest("127.0.0.1", port, "dl/agent.tar", false);
  EXPECT_EQ(none.ContentLength, 0);
  EXPECT_FALSE(none.AcceptsRanges);
  const std::string failed = logger::AccessLogBuffer();
  EXPECT_NE(failed.find("Timeout"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Error while httpclient.do : Head \"http://127.0.0.1:" + port), std::string::npos) << failed;
}

// A client certificate is presented when set (decrypted from its stored form), and the basic
// authentication carries user "1" and the token.
TEST_F(HttpLoopback, ClientCertificateAndBasicAuth) {
  // Comes first because the encryption below and the decryption inside the connection both work
  // with the installed table.
  crypto::testing::InstallMasterKeyTable((m_dir / "agent").string());
  qvtools::emulator::Options o = options(true);
  // The emulator now refuses the TLS handshake without a client certificate. That check comes
  // before the token is looked at, so the cases can fail at two different stages.
  o.RequireClientCertificate = true;
  o.BasicAuthUser = "1";
  o.BasicAuthPassword = "tok%2Fen";
  auto emulator = startEmulator(o);
  ASSERT_TRUE(emulator);
  emulator->SetResource("/api/agent/status", "{}");
  // The same salt encrypts the files here and is handed to SetClientCertificate below; the two
  // must match for the decryption to work.
  const std::string salt = "1700000000";
  const std::string key = crypto::EncryptWithSalt(readFile(emulator->ClientKey()), salt);
  const std::string cert = crypto::EncryptWithSalt(readFile(emulator->ClientCertificate()), salt);
  // An empty result means that the encryption failed. Without this stop the first case would turn
  // into the one with no certificate and fail for a misleading reason.
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(cert.empty());
  // An empty wantSubject says that the handshake must fail and that no request may reach the
  // emulator.
  struct Case {
    std::string name, key, cert, token;
    int wantCode, wantStatus;
    std::string wantSubject;
  };
  // A wrong token still gives error code 0: the server answered, and its 401 is a status and not a
  // transport failure. The last three cases get no answer, hence 213 with the placeholder status
  // 202.
  const Case cases[] = {
      {"certificate and token", key, cert, "tok%2Fen", 0, 200, "CN=qv-test-client"},
      {"wrong token", key, cert, "other", 0, 401, "CN=qv-test-client"},
      // Left out: the handshake fails without an x509 text.
      {"no certificate", "", "", "tok%2Fen", 213, 202, ""},
      {"undecryptable key", "00ff", cert, "tok%2Fen", 213, 202, ""},
      {"key of another certificate", cert, key, "tok%2Fen", 213, 202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The emulator collects requests over its whole life, so the list is emptied to make the count
    // below stand for this case alone.
    emulator->ClearRequests();
    HttpConnection connection(sources());
    setUp(connection, serverInfo(true), *emulator);
    connection.SetClientCertificate(c.key, c.cert, salt);
    connection.SetBasicAuthDetails("1", c.token);
    const errors::Error result =
        connection.SendData("127.0.0.1", std::to_string(emulator->Port()), "api/agent/status", "{}");
    EXPECT_EQ(result.Code, c.wantCode) << result.Message;
    EXPECT_EQ(connection.GetResponseStatusCode(), c.wantStatus);
    connection.CloseResponseBody();
    const auto requests = emulator->Requests();
    if (c.wantSubject.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_NE(requests[0].ClientCertificateSubject.find(c.wantSubject), std::string::npos)
          << requests[0].ClientCertificateSubject;
    }
  }
}

// A real tinyproxy on loopback, with or without its basic authentication.
class TinyProxy {
 public:
  // Writes the configuration, starts the proxy as a child process and waits until it takes
  // connections. Failures are not reported from here, so a test must check Running() before it
  // relies on the proxy.
  TinyProxy(const fs::path& dir, const std::string& user, const std::string& password) : m_dir(dir) {
    m_port = freePort();
    fs::create_directories(dir);
    std::ofstream conf(dir / "tinyproxy.conf");
    // ViaProxyName is the mark the tests look for: the proxy puts it into the Via header of plain
    // requests that it passes on.
    conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 10\nLogLevel Info\n"
         << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\nPidFile \"" << (dir / "tinyproxy.pid").string()
         << "\"\nAllow 127.0.0.1\nViaProxyName \"qvtestproxy\"\n";
    if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
    // Closed before the fork so that the file is complete when tinyproxy reads it and the child
    // does not inherit unwritten buffer content.
    conf.close();
    m_pid = fork();
    if (m_pid == 0) {
      const std::string confPath = (dir / "tinyproxy.conf").string();
      // "-d" keeps tinyproxy in the foreground. It would otherwise detach into another process,
      // and m_pid would no longer be the one to signal and wait for.
      execlp("tinyproxy", "tinyproxy", "-d", "-c", confPath.c_str(), static_cast<char*>(nullptr));
      // Reached only if tinyproxy could not be started. _exit skips the exit handlers and stream
      // buffers copied from the test program, which would otherwise run or print twice.
      _exit(127);
    }
    // Waits up to 100 * 50 ms = 5 s and stops as soon as a connect succeeds.
    for (int i = 0; i < 100 && !accepting(); ++i) usleep(50000);
  }
  ~TinyProxy() {
    // m_pid is -1 if the fork failed, and kill with -1 would signal every process the user may
    // reach.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      // Reaps the child and also makes sure that it no longer writes its log when the fixture
      // removes the directory.
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Running() { return m_pid > 0 && accepting(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Returns the whole log since the start; a test that wants one request's lines has to cut off
  // what was there before.
  std::string Log() const { return readFile(m_dir / "tinyproxy.log"); }

 private:
  // The address is bound with port 0, so the kernel picks a free port, and getsockname reads it
  // back. The socket is closed again because tinyproxy has to bind the port itself.
  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  // A successful connect is the only sign of readiness used; the probe is closed without sending
  // anything.
  bool accepting() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(m_port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  fs::path m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

// The configured proxy: used with and without its credentials, never for the DS; the log shows
// the proxy URL and never the password.
TEST_F(HttpLoopback, ConfiguredProxyThroughTinyproxy) {
  crypto::testing::InstallMasterKeyTable((m_dir / "agent").string());
  fs::create_directories(m_dir / "agent" / "logs");
  // Needed for the checks at the end, which search the agent's own log for the proxy URL and the
  // password.
  logger::StartLoggingToFile("httptest", (m_dir / "agent").string(), false, "");
  logger::SetCommonLogger("httptest");
  TinyProxy open(m_dir / "open", "", "");
  // The proxy's configuration takes the password in clear text, while the connection gets it from
  // its settings in the stored form built below.
  TinyProxy guarded(m_dir / "guarded", "qvproxyuser", "Pr0xy-s3cret");
  ASSERT_TRUE(open.Running());
  ASSERT_TRUE(guarded.Running());
  auto plain = startEmulator(options(false));
  auto secure = startEmulator(options(true));
  ASSERT_TRUE(plain && secure);
  plain->SetResource("/r", "plain");
  secure->SetResource("/r", "secure");
  const std::string salt = "1700000000";
  // The stored form is the encryption of the Base64 text and not of the password itself, so the
  // connection has to undo both layers.
  const std::string storedPassword = crypto::EncryptWithSalt("UHDmuAktpvQxofU4", salt);  // Base64 of the password
  const std::string storedWrong = crypto::EncryptWithSalt("d3Jvbmc=", salt);             // "wrong"
  // As an administrator's editor leaves it: a line end after the text.
  const std::string storedWithNewline = crypto::EncryptWithSalt("UHDmuAktpvQxofU4\n", salt);
  ASSERT_FALSE(storedPassword.empty());

  struct Case {
    std::string name;
    TinyProxy* proxy;
    std::string user, password;
    bool tls, isDs;
    int wantStatus;
    bool wantProxied;
  };
  // The DS case is given a wrong password on purpose: had the guarded proxy been used, the status
  // would be 401 and not 200.
  const Case cases[] = {
      {"open proxy", &open, "", "", false, false, 200, true},
      {"open proxy, https", &open, "", "", true, false, 200, true},
      {"proxy credentials", &guarded, "qvproxyuser", storedPassword, false, false, 200, true},
      {"proxy credentials, https", &guarded, "qvproxyuser", storedPassword, true, false, 200, true},
      {"password stored with a line end", &guarded, "qvproxyuser", storedWithNewline, false, false, 200, true},
      // tinyproxy refuses a plain request with 401 (a CONNECT with 407).
      {"wrong proxy password", &guarded, "qvproxyuser", storedWrong, false, false, 401, false},
      {"DS never uses it", &guarded, "qvproxyuser", storedWrong, false, true, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator& emulator = c.tls ? *secure : *plain;
    emulator.ClearRequests();
    ServerSettings info = serverInfo(c.tls);
    info.M_isProxyNeeded = "yes";
    info.M_proxyServerName = c.proxy->Address();
    info.M_proxyUsername = c.user;
    info.M_proxyPassword = c.password;
    // The install time serves as the salt when the password is decrypted, so it must be the value
    // used for the encryption above.
    info.M_qvInstallTime = salt;
    HttpConnection connection(sources());
    setUp(connection, info, emulator, c.isDs);
    // The length of the log before the request marks where this case's own lines begin; the
    // proxies are shared between cases.
    const std::string log = c.proxy->Log();
    // Holds for the wrong password too, since the proxy's 401 is an answer like any other.
    ASSERT_EQ(connection.ReceiveData("127.0.0.1", std::to_string(emulator.Port()), "r", 0), errors::NoError);
    EXPECT_EQ(connection.GetResponseStatusCode(), c.wantStatus);
    connection.CloseResponseBody();
    const std::string seen = c.proxy->Log().substr(log.size());
    const auto requests = emulator.Requests();
    if (c.wantStatus == 200) {
      ASSERT_EQ(requests.size(), 1u);
      // With https the proxy only relays an encrypted tunnel and cannot add a Via header. Those
      // cases are decided by the proxy's log below.
      if (!c.tls) {
        EXPECT_EQ(header(requests[0], "Via").find("qvtestproxy") != std::string::npos, c.wantProxied);
      }
    } else {
      EXPECT_TRUE(requests.empty());
    }
    const std::string target = "127.0.0.1:" + std::to_string(emulator.Port());
    // The refused request counts as seen: the proxy logs the target before it turns the client
    // away, although nothing reaches the emulator.
    EXPECT_EQ(seen.find(target) != std::string::npos, c.wantProxied || c.wantStatus == 401) << seen;
  }
  logger::EndLoggingToFile("httptest");
  const std::string ownLog = readFile(m_dir / "agent" / "logs" / "httptest0.log");
  // Finding the URL also proves that the log was written and read, without which the two searches
  // for the password would mean nothing.
  EXPECT_NE(ownLog.find("Proxy URL: http://" + guarded.Address()), std::string::npos);
  EXPECT_EQ(ownLog.find("Pr0xy-s3cret"), std::string::npos);
  // The Base64 text is as good as the password to anyone who can decode it, so it must stay out of
  // the log as well.
  EXPECT_EQ(ownLog.find("UHDmuAktpvQxofU4"), std::string::npos);
  logger::ResetForTesting();
}

// The environment's proxy, for the management server and the DS alike, and NO_PROXY.
TEST_F(HttpLoopback, EnvironmentProxy) {
  TinyProxy proxy(m_dir, "", "");
  ASSERT_TRUE(proxy.Running());
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  emulator->SetResource("/r", "x");
  struct Case {
    std::string name, variable, noProxy;
    bool isDs, wantProxied;
  };
  // The targets are loopback addresses, and the first two cases show that these are not exempt by
  // themselves; it takes NO_PROXY to leave them out.
  const Case cases[] = {
      {"upper case", "HTTP_PROXY", "", false, true},
      {"lower case, DS", "http_proxy", "", true, true},
      {"excluded", "HTTP_PROXY", "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator->ClearRequests();
    setenv(c.variable.c_str(), ("http://" + proxy.Address()).c_str(), 1);
    if (!c.noProxy.empty()) setenv("NO_PROXY", c.noProxy.c_str(), 1);
    ServerSettings info = serverInfo(false);
    info.M_useProxyFromEnv = "yes";
    HttpConnection connection(sources());
    setUp(connection, info, *emulator, c.isDs);
    EXPECT_EQ(connection.ReceiveData("127.0.0.1", std::to_string(emulator->Port()), "r", 0), errors::NoError);
    connection.CloseResponseBody();
    // Unset right after the request and before the ASSERT below, so that a failing case cannot
    // leave its proxy behind for the rest of the process.
    unsetenv(c.variable.c_str());
    unsetenv("NO_PROXY");
    const auto requests = emulator->Requests();
    // The request arrives at the emulator in each case, directly or through the proxy. Only the
    // Via header tells the two ways apart.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header(requests[0], "Via").find("qvtestproxy") != std::string::npos, c.wantProxied);
  }
  // Without the setting the environment is not looked at.
  setenv("HTTP_PROXY", ("http://" + proxy.Address()).c_str(), 1);
  emulator->ClearRequests();
  HttpConnection direct(sources());
  // serverInfo does not set M_useProxyFromEnv, which is the difference from the cases above while
  // HTTP_PROXY points to a running proxy.
  setUp(direct, serverInfo(false), *emulator);
  EXPECT_EQ(direct.ReceiveData("127.0.0.1", std::to_string(emulator->Port()), "r", 0), errors::NoError);
  direct.CloseResponseBody();
  unsetenv("HTTP_PROXY");
  ASSERT_EQ(emulator->Requests().size(), 1u);
  EXPECT_EQ(header(emulator->Requests()[0], "Via"), "<absent>");
}

// Other resources: the connection asks for a compressed transfer on its own and undoes it.
TEST_F(HttpLoopback, CompressedTransferIsUndone) {
  auto emulator = startEmulator(options(false));
  ASSERT_TRUE(emulator);
  // One letter repeated packs down to a small fraction of its size, so a body left compressed
  // could not pass for the content.
  const std::string content(100000, 'q');
  {
    // The block closes the file before the gzip command reads it.
    std::ofstream out(m_dir / "plain", std::ios::binary);
    out << content;
  }
  // "-c" sends the packed data to standard output, where it is picked up as the answer's body.
  const auto gzip = Execute("gzip", {"-c", (m_dir / "plain").string()});
  ASSERT_TRUE(gzip && gzip->Succeeded()) << (gzip ? gzip->FailureText() : gzip.error().Message);
  Behaviour compressed;
  compressed.Body = gzip->out;
  compressed.Headers = {{"Content-Encoding", "gzip"}};
  emulator->SetBehaviour("", "/dl/list.txt", compressed);
  HttpConnection c(sources());
  setUp(c, serverInfo(false), *emulator);
  ASSERT_EQ(c.ReceiveData("127.0.0.1", std::to_string(emulator->Port()), "dl/list.txt", 0), errors::NoError);
  std::string body;
  EXPECT_TRUE(c.ReadResponseBody(body));
  c.CloseResponseBody();
  // On a failure the length is printed and not the 100000 characters; it already tells a packed or
  // cut body from a full one.
  EXPECT_TRUE(body == content) << body.size();
  ASSERT_EQ(emulator->Requests().size(), 1u);
  EXPECT_EQ(header(emulator->Requests()[0], "Accept-Encoding"), "gzip");
}

// A full URL with the agent's keys: they go on the URL and the File-Name header, and never into
// the log or the access-log remarks.
TEST_F(HttpLoopback, ReceiveDataFromUrlKeepsTheKeysOutOfTheLogs) {
  fs::create_directories(m_dir / "agent" / "logs");
  logger::StartLoggingToFile("httpurl", (m_dir / "agent").string(), false, "");
  logger::SetCommonLogger("httpurl");
  auto emulator = startEmulator(options(true));
  ASSERT_TRUE(emulator);
  emulator->SetResource("/dl/agent.zip", "zipped", "Sun, 01 Dec 2024 00:00:00 GMT");
  const std::string url = emulator->BaseUrl() + "/dl/agent.zip";
  LastModified stored;
  HttpConnection c(sources());
  setUp(c, serverInfo(true), *emulator);
  // The token is a string that occurs nowhere else, so finding it in a log can only mean that it
  // leaked.
  c.SetBasicAuthDetails("1", "SeCrEtToKeN");
  c.SetLastModifiedFilePtr(&stored);
  c.ReceiveDataFromUrl(url, "dl/agent.zip", true, 0);
  ASSERT_TRUE(c.IsResponseReceived());
  EXPECT_EQ(c.GetResponseStatusCode(), 200);
  c.CloseResponseBody();
  // The key in the map is the second argument of ReceiveDataFromUrl, not the full URL.
  EXPECT_EQ(stored.at("dl/agent.zip"), "Sun, 01 Dec 2024 00:00:00 GMT");
  const auto requests = emulator->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& r = requests[0];
  // The user and token given to SetBasicAuthDetails appear as query parameters here, although the
  // URL passed in had no query.
  EXPECT_EQ(r.Query, "agentResourceIdentifier=1&encapiKey=SeCrEtToKeN");
  EXPECT_EQ(header(r, "File-Name"), "/dl/agent.zip?agentResourceIdentifier=1&encapiKey=SeCrEtToKeN");

  // A failure shows the URL as it was passed in.
  emulator->Stop();
  // Empties the remarks of the successful request, so the searches below judge the failure alone.
  logger::ClearAccessLogBuffers();
  c.ReceiveDataFromUrl(url, "dl/agent.zip", true, 0);
  EXPECT_FALSE(c.IsResponseReceived());
  const std::string remarks = logger::AccessLogRemarks();
  // The quote directly after the URL shows that the keys were taken off again before the error
  // text was built.
  EXPECT_NE(remarks.find("Error while httpclient.do : Get \"" + url + "\": "), std::string::npos) << remarks;
  EXPECT_EQ(remarks.find("SeCrEtToKeN"), std::string::npos) << remarks;

  logger::EndLoggingToFile("httpurl");
  const std::string log = readFile(m_dir / "agent" / "logs" / "httpurl0.log");
  // These two lines must be there for the search for the token to mean anything: they are the
  // places where the URL and the File-Name header are logged, both without the keys.
  EXPECT_NE(log.find("[Request URL : " + url + "]"), std::string::npos);
  EXPECT_NE(log.find("[Adding Header  File-Name : /dl/agent.zip]"), std::string::npos) << log;
  EXPECT_EQ(log.find("SeCrEtToKeN"), std::string::npos) << log;
  logger::ResetForTesting();
}

}  // namespace
}  // namespace qvutils::http
