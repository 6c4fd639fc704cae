// The emulator seen from outside: the curl command line (a client nobody here wrote) talks to it
// over loopback, and the record is read back. The server side is checked with the agent's own
// crypto code and OpenSSL. The program is run as a user runs it.
#include "tools/emulator/emulator.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "qvutils/base/command.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/testing/crypto_test_support.h"
#include "qvutils/testing/test_support.h"
#include "tools/emulator/certificates.h"

// Drives the emulator two ways, in this process through Emulator::Start and as the built program,
// and sends it requests with curl. The in-process tests start it through StartOrFail, script some
// answers, call Curl, and compare the Answer they get with what Requests recorded. The program
// tests use StartProgram, which learns the port from the printed lines, and read the JSON-lines
// record after Program::Stop has waited for the exit. The server-side tests first make a
// MasterKey, because the crypto code's master-key setting belongs to the whole process and the
// checks decrypt under it. AgentRequest and the two spoiled requests feed the CSR servlet.
extern char** environ;

namespace qvtools::emulator {
namespace {

using qvutils::testing::FileText;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;

// One curl run taken apart by Curl(). The defaults describe a run that brought nothing back: Exit
// -1 means curl itself gave no outcome, which differs from a curl that ran and failed with a
// positive exit status.
struct Answer {
  int Exit = -1;   // curl's exit status
  int Status = 0;  // the HTTP status, 0 when none arrived
  std::string Headers;
  std::string Body;
  std::string Error;  // curl's standard error
  double Seconds = 0;

  // The value of the last header called name (of the last response curl saw).
  std::string Header(const std::string& name) const {
    // Stays empty when no line matches, so a missing header and an empty one look the same to the
    // caller; the tests use "" to mean that the header was not sent.
    std::string value;
    std::istringstream in(Headers);
    for (std::string line; std::getline(in, line);) {
      // getline splits at the line feed and leaves the carriage return of the HTTP line ending;
      // kept, it would end up in the value and break the exact comparisons.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      // The colon must stand exactly where the name ends, so a longer header that merely begins
      // with name does not match: for "Last-Modified" the colon has to be at index 13. Status
      // lines such as "HTTP/1.1 200 OK" have no colon and drop out here too.
      if (colon == std::string::npos || colon != name.size()) continue;
      // HTTP header names are case-insensitive, so the spelling the server chose does not matter.
      // The length check above makes comparing name.size() characters a comparison of the whole
      // name.
      if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
      value = line.substr(colon + 1);
      // For a value of blanks alone find_first_not_of gives npos, and erase(0, npos) then empties
      // the string, which is the wanted result.
      value.erase(0, value.find_first_not_of(' '));
    }
    return value;
  }
};

// curl with the test CA, headers on standard output, the body in a file.
Answer Curl(const Emulator& emulator, const std::string& target, std::vector<std::string> extra = {},
            const std::string& address = "") {
  // A directory per call, so a body left by an earlier request cannot be mistaken for this one's;
  // it has to live until FileText has read the body below.
  TempDir dir;
  std::vector<std::string> args = {
      "-sS", "--cacert", emulator.CaCertificate().string(), "-D", "-", "-o", dir / "body", "-w", "\n%{http_code}"};
  // The caller's options come after the defaults because curl lets the last use of a single-valued
  // option win: a second "--cacert" in extra replaces the test CA given above.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(emulator.BaseUrl(address) + target);
  const auto start = std::chrono::steady_clock::now();
  // Both output streams are needed: standard output carries the headers and the status, standard
  // error the message that the certificate tests search.
  const auto outcome = qvutils::Execute("curl", args, {true, true});
  Answer answer;
  // Measured around the whole process, so it includes starting curl and the TLS handshake; tests
  // should compare it with loose bounds.
  answer.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  answer.Exit = outcome ? outcome->exitStatus : -1;
  const std::string out = outcome ? outcome->out : std::string();
  // "-D -" and "-w" both write to standard output, and the "\n" at the start of the "-w" format
  // separates them. For "HTTP/1.1 200 OK\r\n...\r\n\n200" the last line feed is the one before
  // "200": what follows is the status, what precedes it the headers. Without a response curl
  // writes "000", which atoi turns into 0.
  const size_t lastLine = out.rfind('\n');
  answer.Status = lastLine == std::string::npos ? 0 : std::atoi(out.c_str() + lastLine + 1);
  answer.Headers = out.substr(0, lastLine == std::string::npos ? 0 : lastLine);
  // Read even when curl failed, because a transfer cut short still leaves the bytes that arrived,
  // and the stall tests check them.
  answer.Body = FileText(dir / "body");
  answer.Error = outcome ? outcome->err : outcome.error().Message;
  return answer;
}

// Starts an emulator, or records a test failure and returns null. The ASSERT macros need a
// function returning void, so this one can only use EXPECT; callers must follow it with
// ASSERT_TRUE(emulator) before using the pointer.
std::unique_ptr<Emulator> StartOrFail(Options options) {
  std::string error;
  std::unique_ptr<Emulator> emulator = Emulator::Start(std::move(options), &error);
  EXPECT_TRUE(emulator) << error;
  return emulator;
}

// Options without TLS, for tests about HTTP behaviour alone: no handshake or certificate can then
// be the reason for a failure.
Options Http() {
  Options options;
  options.Tls = false;
  return options;
}

// Runs the same three requests over both transports, with a new emulator for each, so that the
// record may differ in its Tls flag and the port but in nothing else that is checked.
TEST(Emulator, AnswersOverHttpAndHttpsAndRecordsEachRequest) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Options options;
    options.Tls = tls;
    auto emulator = StartOrFail(options);
    ASSERT_TRUE(emulator);
    // Registered without the leading "/" and requested with it, while the next line registers with
    // it: both spellings have to lead to the same path.
    emulator->SetResource("client-data/ipaddrchk.xml", "<ok/>");
    emulator->SetBehaviour("", "/usbreport", Reply(200, "posted"));

    Answer get = Curl(*emulator, "/client-data/ipaddrchk.xml");
    EXPECT_EQ(get.Exit, 0) << get.Error;
    EXPECT_EQ(get.Status, 200);
    EXPECT_EQ(get.Body, "<ok/>");
    Answer post = Curl(*emulator, "/usbreport?actionToCall=2&ResourceID=7",
                       {"-H", "Content-Type: application/json", "--data-binary", R"({"status":"block"})"});
    EXPECT_EQ(post.Status, 200);
    EXPECT_EQ(post.Body, "posted");
    EXPECT_EQ(Curl(*emulator, "/nothing/here").Status, 404);

    std::vector<ReceivedRequest> requests = emulator->Requests();
    // Asserted before indexing. The 404 counts as well, since unscripted requests are recorded
    // too, and the order is certain because one curl ends before the next starts.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Path, "/client-data/ipaddrchk.xml");
    EXPECT_EQ(requests[0].Query, "");
    EXPECT_EQ(requests[1].Method, "POST");
    EXPECT_EQ(requests[1].Path, "/usbreport");
    EXPECT_EQ(requests[1].Query, "actionToCall=2&ResourceID=7");
    EXPECT_EQ(requests[1].Body, R"({"status":"block"})");
    // A multimap iterates in key order, not in the order sent, so the expected list below is
    // alphabetical and "User-Agent" comes last. The length 18 is that of {"status":"block"}.
    std::vector<std::pair<std::string, std::string>> headers(requests[1].Headers.begin(), requests[1].Headers.end());
    const std::string host = "127.0.0.1:" + std::to_string(emulator->Port());
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"Accept", "*/*"}, {"Content-Length", "18"}, {"Content-Type", "application/json"}, {"Host", host}};
    ASSERT_EQ(headers.size(), sent.size() + 1);  // and curl's User-Agent
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(headers[i], sent[i]);
    EXPECT_EQ(headers.back().first, "User-Agent");
    EXPECT_EQ(requests[2].Path, "/nothing/here");
    for (const ReceivedRequest& r : requests) {
      EXPECT_EQ(r.Tls, tls);
      EXPECT_EQ(r.Address, "127.0.0.1");
      EXPECT_EQ(r.ClientCertificateSubject, "");
    }
    emulator->ClearRequests();
    EXPECT_TRUE(emulator->Requests().empty());
  }
}

TEST(Emulator, ClientCertificateRequiredOrOptional) {
  TempDir dir;
  // A client identity from a CA the emulator does not know.
  const auto made = qvutils::Execute(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=stranger",
       "-days", "1", "-keyout", dir / "stranger-key.pem", "-out", dir / "stranger.pem"},
      {true, true});
  // Without openssl's key and certificate the stranger case would fail for the wrong reason, so
  // the test ends here if the command did not work.
  ASSERT_TRUE(made && made->Succeeded()) << (made ? made->err : made.error().Message);

  // Which client identity curl presents: none, the one the emulator made, or the self-signed one
  // from above.
  enum class Shown { None, Ours, Stranger };
  const struct {
    bool require;
    Shown shown;
    bool answered;
    std::string subject;
  } cases[] = {
      {true, Shown::None, false, ""},
      {true, Shown::Stranger, false, ""},
      {true, Shown::Ours, true, "CN=qv-test-client,O=qv test PKI"},
      {false, Shown::None, true, ""},
      {false, Shown::Ours, true, "CN=qv-test-client,O=qv test PKI"},
  };
  // A new emulator per case, because whether a certificate is required is fixed by the options
  // given at start.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "require " << c.require << ", shown " << static_cast<int>(c.shown));
    Options options;
    options.RequireClientCertificate = c.require;
    auto emulator = StartOrFail(options);
    ASSERT_TRUE(emulator);
    emulator->SetResource("/r", "ok");
    std::vector<std::string> extra;
    // The files have to come from this very emulator: a CA is made at each start, so an identity
    // kept from an earlier case would not be signed by the current one.
    if (c.shown == Shown::Ours) extra = {"--cert", emulator->ClientCertificate(), "--key", emulator->ClientKey()};
    if (c.shown == Shown::Stranger) extra = {"--cert", dir / "stranger.pem", "--key", dir / "stranger-key.pem"};
    Answer answer = Curl(*emulator, "/r", extra);
    std::vector<ReceivedRequest> requests = emulator->Requests();
    if (c.answered) {
      EXPECT_EQ(answer.Status, 200) << answer.Error;
      ASSERT_EQ(requests.size(), 1u);
      // RFC 2253 writes the parts of a name from last to first, so "CN=...,O=..." belongs to a
      // subject that holds O before CN.
      EXPECT_EQ(requests[0].ClientCertificateSubject, c.subject);
    } else {
      // Only a failure is asked for, not a particular exit status: under TLS 1.3 a client can
      // finish its side of the handshake before the server's refusal reaches it, so the error curl
      // names may vary.
      EXPECT_NE(answer.Exit, 0);
      EXPECT_EQ(answer.Status, 0);
      // The refusal comes during the handshake, before any HTTP is read, so there is nothing to
      // record.
      EXPECT_TRUE(requests.empty());
    }
  }
}

TEST(Emulator, BasicAuthentication) {
  Options options = Http();
  options.BasicAuthUser = "1";
  // Basic authentication joins user and password with ":" and the first colon divides them.
  // "1:token:with:colons" must therefore give user "1" and password "token:with:colons"; dividing
  // at the last colon would give user "1:token:with" and refuse the good case.
  options.BasicAuthPassword = "token:with:colons";
  auto emulator = StartOrFail(options);
  ASSERT_TRUE(emulator);
  emulator->SetResource("/r", "ok");
  const struct {
    std::vector<std::string> credentials;
    int status;
  } cases[] = {
      {{}, 401},
      {{"-u", "1:wrong"}, 401},
      {{"-u", "2:token:with:colons"}, 401},
      {{"-u", "1:token:with:colons"}, 200},
  };
  for (const auto& c : cases) {
    // credentials is either empty or "-u" and its value, so index 1 exists whenever the list is
    // not empty.
    SCOPED_TRACE(c.credentials.empty() ? "none" : c.credentials[1]);
    Answer answer = Curl(*emulator, "/r", c.credentials);
    EXPECT_EQ(answer.Status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm=\"qvserver-emulator\"");
    } else {
      EXPECT_EQ(answer.Body, "ok");
    }
  }
}

TEST(Emulator, ConditionalRangeAndHeadRequests) {
  const std::string stamp = "Wed, 21 Oct 2015 07:28:00 GMT";
  auto emulator = StartOrFail(Http());
  ASSERT_TRUE(emulator);
  emulator->SetResource("/file.gz", "0123456789", stamp);
  Behaviour noRanges = Reply(200, "0123456789");
  // The contrast to "/file.gz": a server that ignores Range and answers 200 with the whole body,
  // which a resuming client has to notice.
  noRanges.AcceptRanges = false;
  emulator->SetBehaviour("", "/whole", noRanges);
  const struct {
    std::string name, target;
    std::vector<std::string> extra;
    int status;
    std::string body, contentRange, acceptRanges;
  } cases[] = {
      {"plain", "/file.gz", {}, 200, "0123456789", "", "bytes"},
      {"not modified", "/file.gz", {"-H", "If-Modified-Since: " + stamp}, 304, "", "", ""},
      {"modified since 0", "/file.gz", {"-H", "If-Modified-Since: 0"}, 200, "0123456789", "", "bytes"},
      {"middle", "/file.gz", {"-r", "2-5"}, 206, "2345", "bytes 2-5/10", "bytes"},
      {"open end", "/file.gz", {"-r", "7-"}, 206, "789", "bytes 7-9/10", "bytes"},
      {"suffix", "/file.gz", {"-r", "-3"}, 206, "789", "bytes 7-9/10", "bytes"},
      {"past the end", "/file.gz", {"-r", "10-"}, 416, "", "bytes */10", "bytes"},
      {"ranges refused", "/whole", {"-r", "2-5"}, 200, "0123456789", "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Curl(*emulator, c.target, c.extra);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Body, c.body);
    EXPECT_EQ(answer.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(answer.Header("Accept-Ranges"), c.acceptRanges);
    // The stamp is expected on the 304, 206 and 416 answers as well as on the 200; "/whole" was
    // scripted without one.
    EXPECT_EQ(answer.Header("Last-Modified"), c.target == "/file.gz" ? stamp : "");
  }

  Answer head = Curl(*emulator, "/file.gz", {"-I"});  // curl waits for no body after HEAD
  EXPECT_EQ(head.Status, 200);
  // The length that a GET would have had, although no body follows; a client sizes its download by
  // it.
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(head.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.Header("Last-Modified"), stamp);
  // Derived from the ".gz" ending of the path, since SetResource scripts no Content-Type.
  EXPECT_EQ(head.Header("Content-Type"), "application/x-gzip");
  EXPECT_EQ(emulator->Requests().back().Method, "HEAD");
}

// Checks the precedence of scripted answers and the certificate choice per address in one
// emulator, asking every address for the same "/x".
TEST(Emulator, SeveralAddressesShareOnePortWithTheirOwnBehaviour) {
  Options options;
  options.Addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  // Just this address gets another certificate; the other three are absent from the map and show
  // the trusted one.
  options.Certificates["127.0.0.4"] = CertificateKind::UnknownAuthority;
  auto emulator = StartOrFail(options);
  ASSERT_TRUE(emulator);
  emulator->SetResource("/x", "resource");
  emulator->SetBehaviour("127.0.0.2", "", Reply(503, "busy"));
  // Address and path together are the most specific entry. The path is written without "/", and
  // has to match the request for "/x" all the same.
  emulator->SetBehaviour("127.0.0.3", "x", Reply(201, "made"));
  const struct {
    std::string address;
    int exit, status;
    std::string body;
  } cases[] = {{"127.0.0.1", 0, 200, "resource"},
               {"127.0.0.2", 0, 503, "busy"},
               {"127.0.0.3", 0, 201, "made"},
               {"127.0.0.4", 60, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(emulator->BaseUrl(c.address), "https://" + c.address + ":" + std::to_string(emulator->Port()));
    Answer answer = Curl(*emulator, "/x", {}, c.address);  // verifies the IP SAN of each address
    EXPECT_EQ(answer.Exit, c.exit) << answer.Error;
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Body, c.body);
  }
  std::vector<ReceivedRequest> requests = emulator->Requests();
  ASSERT_EQ(requests.size(), 3u);  // the refused handshake brought no request
  // The requests were made one after another, so record i belongs to case i. This works because
  // the refused address is the last case; placed earlier, it would shift the indexes.
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].Address, cases[i].address);
}

// A client that asks by host name must be able to verify the certificate too. "localhost" passes
// without being listed, and "other.test" shows that an unlisted name is still refused.
TEST(Emulator, CertificateNamesVerifyBesideTheAddresses) {
  Options options;
  options.Addresses = {"127.0.0.2"};
  options.CertificateNames = {"qvserver.test"};
  auto emulator = StartOrFail(options);
  ASSERT_TRUE(emulator);
  emulator->SetResource("/r", "ok");
  const std::string port = std::to_string(emulator->Port());
  const struct {
    std::string name;
    int exit;
  } cases[] = {{"qvserver.test", 0}, {"localhost", 0}, {"other.test", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Curl(*emulator, "/r", {"--resolve", c.name + ":" + port + ":127.0.0.2"}, c.name);
    EXPECT_EQ(answer.Exit, c.exit) << answer.Error;
    EXPECT_EQ(answer.Body, c.exit == 0 ? "ok" : "");
  }
}

TEST(Emulator, CertificateKindsFailVerificationForTheirReason) {
  auto emulator = StartOrFail({});
  ASSERT_TRUE(emulator);
  emulator->SetResource("/r", "ok");
  // Parts of the messages that curl and OpenSSL print, so the test depends on a curl built with
  // OpenSSL. The texts matter because the four bad kinds share exit status 60 and could otherwise
  // be confused.
  const struct {
    CertificateKind kind;
    std::string curlError;  // empty: verifies
  } cases[] = {
      {CertificateKind::Trusted, ""},
      {CertificateKind::UnknownAuthority, "unable to get local issuer certificate"},
      {CertificateKind::Expired, "certificate has expired"},
      {CertificateKind::NoIpSan, "no alternative certificate subject name matches"},
      {CertificateKind::WrongKeyUsage, "unsuitable certificate purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CertificateKindName(c.kind));
    // Applies to later connections without a restart; each Curl call is a new process with a new
    // connection, so the next request already sees this certificate.
    emulator->SetCertificate("127.0.0.1", c.kind);
    Answer verified = Curl(*emulator, "/r");
    if (c.curlError.empty()) {
      EXPECT_EQ(verified.Exit, 0) << verified.Error;
      EXPECT_EQ(verified.Status, 200);
    } else {
      EXPECT_EQ(verified.Exit, 60);  // the peer certificate cannot be authenticated
      EXPECT_NE(verified.Error.find(c.curlError), std::string::npos) << verified.Error;
    }
    // With verification off the same certificate has to serve the request, which shows that the
    // failure above came from curl's check and not from a broken listener.
    Answer relaxed = Curl(*emulator, "/r", {"-k"});
    EXPECT_EQ(relaxed.Status, 200) << relaxed.Error;
    if (c.kind == CertificateKind::UnknownAuthority) {
      // Replaces the test CA by the second one. Success proves that the certificate is sound apart
      // from its issuer, so an unknown authority is the sole reason for its refusal.
      Answer trustingOther = Curl(*emulator, "/r", {"--cacert", emulator->OtherCaCertificate()});
      EXPECT_EQ(trustingOther.Exit, 0) << trustingOther.Error;
    }
  }
}

// Tells the three ways of being slow apart by what curl sees: no status at all, a status with part
// of the body, and a complete body that arrives late.
TEST(Emulator, HeldAndSlowAnswers) {
  auto emulator = StartOrFail(Http());
  ASSERT_TRUE(emulator);
  const std::string body(3000, 'b');
  Behaviour silent, stall = Reply(200, body), slow = Reply(200, body);
  silent.NoAnswer = true;
  stall.StallAfterBytes = 1000;
  slow.BytesPerSecond = 6000;
  emulator->SetBehaviour("", "/silent", silent);
  emulator->SetBehaviour("", "/stall", stall);
  emulator->SetBehaviour("", "/slow", slow);

  Answer unanswered = Curl(*emulator, "/silent", {"--max-time", "1"});
  EXPECT_EQ(unanswered.Exit, 28);  // timed out
  EXPECT_EQ(unanswered.Status, 0);

  // Long enough for the headers and the first 1000 bytes under a sanitizer on a loaded machine;
  // the stall itself lasts until Stop.
  Answer stalled = Curl(*emulator, "/stall", {"--max-time", "5"});
  EXPECT_EQ(stalled.Exit, 28);
  EXPECT_EQ(stalled.Status, 200);
  // The full length is announced although 1000 bytes are sent; this is how a client can tell a
  // stalled transfer from a finished one.
  EXPECT_EQ(stalled.Header("Content-Length"), "3000");
  EXPECT_EQ(stalled.Body, body.substr(0, 1000));

  Answer slowly = Curl(*emulator, "/slow");
  EXPECT_EQ(slowly.Status, 200);
  EXPECT_EQ(slowly.Body, body);
  // 3000 bytes at 6000 bytes per second take 0.5 s.
  EXPECT_GT(slowly.Seconds, 0.3);  // half a second at the set rate; only a loose floor

  // Requests are recorded when they arrive, so the two that ran into curl's time limit count like
  // the finished one.
  EXPECT_EQ(emulator->Requests().size(), 3u);
}

// Two clients are held in different states, one without any answer and one in the middle of a
// body, and Stop has to let both go.
TEST(Emulator, StopReleasesHeldConnections) {
  auto emulator = StartOrFail(Http());
  ASSERT_TRUE(emulator);
  Behaviour silent, stall = Reply(200, std::string(100, 's'));
  silent.NoAnswer = true;
  stall.StallAfterBytes = 10;
  // The catch-all for every address and path. "/stall" still gets its own behaviour below, because
  // an entry with a path is more specific.
  emulator->SetBehaviour("", "", silent);
  emulator->SetBehaviour("", "/stall", stall);
  // Written by the two threads and read after both joins, so no lock is needed.
  Answer unanswered, stalled;
  std::thread first([&] { unanswered = Curl(*emulator, "/silent", {"--max-time", "60"}); });
  std::thread second([&] { stalled = Curl(*emulator, "/stall", {"--max-time", "60"}); });
  // Stop must find both requests already held. Called earlier, it could close the listener before
  // curl connects, and the test would pass without having checked a release.
  ASSERT_TRUE(emulator->WaitForRequests(2, std::chrono::seconds(30)));
  emulator->Stop();
  first.join();
  second.join();
  // The bound lies well under curl's own limit of 60 s, so an early end can only be the work of
  // Stop and not of the timeout.
  EXPECT_LT(unanswered.Seconds, 30);
  EXPECT_LT(stalled.Seconds, 30);
  EXPECT_NE(stalled.Exit, 0);           // the body was cut short
  EXPECT_LE(stalled.Body.size(), 10u);  // how much got out before Stop depends on timing
}

// The program started with args, its "listening on" lines read (one per address).
struct Program {
  // The child's process id, 0 while there is none to end.
  pid_t Pid = 0;
  std::string Printed;
  int Port = 0;

  // Ends it with SIGTERM; its wait status.
  int Stop() {
    int status = -1;
    // The Pid > 0 test matters: kill with 0 would signal the whole process group of the test. The
    // wait collects the child and returns once it has exited, so files it wrote can be read
    // afterwards.
    if (Pid > 0 && kill(Pid, SIGTERM) == 0) waitpid(Pid, &status, 0);
    // Once waited for, the id may be given to another process, so it is forgotten here; a second
    // Stop, such as the one from the destructor, then does nothing and returns -1.
    Pid = 0;
    return status;
  }
  // Ends the child also when a failed ASSERT leaves the test early.
  ~Program() { Stop(); }
};

// Starts args[0] and waits for as many printed lines as there are addresses. It returns void
// because it uses ASSERT; such a failure leaves this function alone, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to end the test as well.
void StartProgram(const std::vector<std::string>& args, size_t addresses, Program* program) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until posix_spawn
  // returns. The const_cast is there for the signature; the call does not modify the strings.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // posix_spawn does not search PATH, unlike posix_spawnp, so args[0] has to be a path to the
  // program.
  ASSERT_EQ(posix_spawn(&program->Pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or read would not report end of file when
  // the child exits early, and the loop below would sit out its timeout.
  close(out[1]);
  std::string& printed = program->Printed;
  // Counts line feeds because one read may bring half a line or several. Each poll waits up to 20
  // s for more output, so the limit applies to a silence and not to the whole start.
  for (pollfd p{out[0], POLLIN, 0};
       static_cast<size_t>(std::count(printed.begin(), printed.end(), '\n')) < addresses && poll(&p, 1, 20000) > 0;) {
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    // End of file means that the program ended or closed its output; the port check at the end
    // then fails and shows what was printed.
    if (n <= 0) break;
    printed.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  const size_t colon = printed.find(':');
  program->Port = colon == std::string::npos ? 0 : std::atoi(printed.c_str() + colon + 1);
  ASSERT_GT(program->Port, 0) << printed;
}

// The program as the demo runs it: resources from files, the record as JSON lines, SIGTERM ends it.
TEST(EmulatorProgram, ServesResourcesRecordsAndEndsOnSigterm) {
  TempDir dir;
  // The explicit length is needed because the data holds a zero byte, where construction from a
  // plain C string would stop. Binary bytes and a line ending show that the resource goes out
  // unaltered.
  const std::string gz("\x1f\x8b\x08\x00\xff\x00binary\r\n", 14);
  WriteFile(dir / "data.gz", gz);
  const std::string stamp = "Wed, 21 Oct 2015 07:28:00 GMT";
  const std::vector<std::string> args = {QV_EMULATOR_PROGRAM,
                                         "--http",
                                         "--address",
                                         "127.0.0.1",
                                         "--address",
                                         "127.0.0.2",
                                         "--resource",
                                         "/client-data/data.gz=" + dir / "data.gz" + "," + stamp,
                                         "--record",
                                         dir / "record.jsonl",
                                         "--dir",
                                         dir / "pki"};
  // Declared after dir, so it is destroyed first: the child is gone before the directory with its
  // certificates and record is removed.
  Program program;
  ASSERT_NO_FATAL_FAILURE(StartProgram(args, 2, &program));
  const int port = program.Port;
  // An exact comparison: the addresses appear in the order given, with the same port, and nothing
  // else is printed before them.
  EXPECT_EQ(program.Printed, "listening on 127.0.0.1:" + std::to_string(port) +
                                 "\nlistening on 127.0.0.2:" + std::to_string(port) + "\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "pki/ca.pem"));
  EXPECT_EQ(qvutils::testing::ModeOf(dir / "pki/client-key.pem"), 0600u);

  if (port > 0) {
    const struct {
      std::string address;
      std::vector<std::string> extra;
      int status;
      std::string body;
    } cases[] = {
        {"127.0.0.1", {}, 200, gz},
        {"127.0.0.2", {"-H", "If-Modified-Since: " + stamp}, 304, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.address);
      TempDir bodyDir;
      std::vector<std::string> curlArgs = {"-sS", "-o", bodyDir / "body", "-w", "%{http_code}"};
      curlArgs.insert(curlArgs.end(), c.extra.begin(), c.extra.end());
      // The query must not take part in finding the resource, yet has to show up in the record,
      // which is checked below.
      curlArgs.push_back("http://" + c.address + ":" + std::to_string(port) + "/client-data/data.gz?ResourceID=5");
      const auto answer = qvutils::Execute("curl", curlArgs, {true, true});
      EXPECT_EQ(answer->out, std::to_string(c.status)) << (answer ? answer->err : answer.error().Message);
      EXPECT_EQ(FileText(bodyDir / "body"), c.body);
    }
  }

  const int status = program.Stop();
  // WIFEXITED tells a program that handled SIGTERM and returned 0 from one that the signal killed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::istringstream record(FileText(dir / "record.jsonl"));
  std::vector<nlohmann::json> lines;
  // Each line has to be a complete JSON value by itself; parse throws on a broken one, and that
  // fails the test.
  for (std::string line; std::getline(record, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  const char* addresses[] = {"127.0.0.1", "127.0.0.2"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["address"], addresses[i]);
    EXPECT_EQ(lines[i]["method"], "GET");
    EXPECT_EQ(lines[i]["path"], "/client-data/data.gz");
    EXPECT_EQ(lines[i]["query"], "ResourceID=5");
    EXPECT_EQ(lines[i]["tls"], false);
  }
  // Searches the serialised headers, so the test depends neither on the case of the header name
  // nor on how the values are nested.
  EXPECT_NE(lines[1]["headers"].dump().find(stamp), std::string::npos);
}

// ---- the server side ----

namespace crypto = qvutils::crypto;

// The salt key for both directions: the emulator gets it through ServerSide, and the tests encrypt
// and decrypt the CSR messages with it. The two must agree or the servlet answers 400.
constexpr const char* kInstallTime = "1700000000";
// Consists of characters that query escaping leaves alone, so what AgentToken returns can be
// compared with it directly.
constexpr const char* kToken = "tok-1";

// The token the agent gets from a Value1/Value2 pair.
std::string AgentToken(const std::string& value1, const std::string& value2) {
  // Decrypts under the process's current master-key setting, so a MasterKey must be in place. The
  // text is copied into a std::string before the temporary that view() refers to is gone.
  return std::string(crypto::DecryptAuthToken(crypto::FetchMasterKey(), value1, value2, "").view());
}

// The shipped master-key setting in a temporary agent directory, the crypto code pointed at it.
struct MasterKey {
  TempDir AgentDir;
  // Has to stay below AgentDir: members are initialised in declaration order, and this one needs
  // the directory to exist.
  std::string Table = crypto::testing::InstallMasterKeyTable(AgentDir.Path());
};

// Leaves TLS on, which the client-certificate checks need, and does not demand a certificate in
// the handshake; requireCertificates governs the 403 for single resources instead.
Options ServerOptions(const MasterKey& key, bool requireCertificates = false) {
  Options options;
  // Filled by position: install time, table, token, resource id, flag. Several of these are
  // strings, so two of them exchanged would still compile.
  options.Server = ServerSide{kInstallTime, key.Table, kToken, "42", requireCertificates};
  return options;
}

// The option and its value as two arguments; tests with their own argument lists take the value
// alone as kCredentials[1].
const std::vector<std::string> kCredentials = {"-u", std::string("1:") + kToken};

// Returns a certificate that the caller must free, here by putting it into an X509Ptr, or null
// when the text is not a PEM certificate.
X509* ReadCertificate(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// A certificate request: the agent's own (crypto::MakeCSR), or one spoiled after signing.
struct Request {
  // Kept beside the request so that a test can show that the issued certificate belongs to this
  // key, and use it as a client.
  crypto::EvpPkey Key;
  std::string Pem;
};
// Makes a new key and the agent's request for commonName. Pem stays empty when either step fails,
// so a test that relies on it should check that first.
Request AgentRequest(const std::string& commonName) {
  Request r;
  if (auto key = crypto::newECDSAKey()) r.Key = std::move(*key);
  if (r.Key) r.Pem = crypto::MakeCSR(commonName, r.Key.get()).value_or("");
  return r;
}
// Signed for "signed", then renamed: the signature no longer covers the subject.
std::string TamperedRequest() {
  Request r = AgentRequest("signed");
  crypto::X509ReqPtr req;
  crypto::BioPtr in(BIO_new_mem_buf(r.Pem.data(), static_cast<int>(r.Pem.size())));
  req.reset(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  crypto::X509NamePtr other(X509_NAME_new());
  X509_NAME_add_entry_by_txt(other.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("other"), -1, -1,
                             0);
  // The subject is replaced without signing again. The request remains well-formed PEM with a
  // public key and a common name, so the signature check is what has to refuse it.
  X509_REQ_set_subject_name(req.get(), other.get());
  crypto::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), req.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The bytes belong to the memory BIO; they are copied into the result before the BIO is freed on
  // return.
  return std::string(data, static_cast<size_t>(size));
}
// Signed, but its subject has no common name.
std::string RequestWithoutCommonName() {
  // Made for its key alone; the PEM of this request is not used.
  Request r = AgentRequest("x");
  crypto::X509ReqPtr req(X509_REQ_new());
  crypto::X509NamePtr name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("org"), -1, -1, 0);
  X509_REQ_set_subject_name(req.get(), name.get());
  X509_REQ_set_pubkey(req.get(), r.Key.get());
  // Signing comes last because the signature covers the subject and the public key set above. With
  // a valid signature, the missing common name remains as the one reason for a refusal.
  X509_REQ_sign(req.get(), r.Key.get(), EVP_sha256());
  crypto::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), req.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

TEST(ServerSide, AuthValuesGiveTheTokenBackThroughTheAgentsDecryption) {
  MasterKey key;
  const struct {
    std::string token, agentGets;  // the agent's token is query-escaped, with "/" kept
  } cases[] = {{"tok-1", "tok-1"}, {"a/b.c_d~e", "a/b.c_d~e"}, {"with space&more", "with+space%26more"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto first = MakeAuthValues(c.token, key.Table);
    // The empty path means the process's current setting, which the call before has pointed at the
    // same table, so both pairs decrypt with one master key.
    const auto second = MakeAuthValues(c.token, "");
    ASSERT_FALSE(first.first.empty());
    ASSERT_FALSE(first.second.empty());
    EXPECT_NE(first, second);  // a fresh dynamic key each time
    EXPECT_EQ(AgentToken(first.first, first.second), c.agentGets);
    EXPECT_EQ(AgentToken(second.first, second.second), c.agentGets);
    // The pair belongs together: a mismatched pair never gives the token back (it usually fails
    // the padding check, and about once in 256 decrypts to noise).
    EXPECT_NE(AgentToken(first.first, second.second), c.agentGets);
  }
  // A setting others can read is refused by the crypto code: no values, and no server side.
  const std::string loose = key.AgentDir / "loose.json";
  // The same content as the good table; the mode 0644 alone makes it unusable, so the refusal is
  // about permissions and not about the data.
  WriteFile(loose, crypto::testing::ShippedMasterKeyTable(), 0644);
  EXPECT_EQ(MakeAuthValues(kToken, loose), (std::pair<std::string, std::string>()));
  Options options;
  options.Server = ServerSide{kInstallTime, loose, kToken, "42", false};
  std::string error;
  EXPECT_FALSE(Emulator::Start(options, &error));
  // Start has to name the cause, so that a wrong table is not taken for a port or certificate
  // problem.
  EXPECT_NE(error.find("master-key setting"), std::string::npos) << error;
}

TEST(ServerSide, AuthPropsServletHandsOutTheTokenAndRecordsTheQuery) {
  MasterKey key;
  auto emulator = StartOrFail(ServerOptions(key));
  ASSERT_TRUE(emulator);
  const std::string query = "BranchName=b&Branchid=2&ComputerName=pc+1&CustomerId=c&DomainName=d&MSPName=m";
  Answer answer = Curl(*emulator, "/servlets/agentAuthPropsRequest?" + query, kCredentials);
  ASSERT_EQ(answer.Status, 200) << answer.Error;
  // With false as the last argument parse returns a discarded value instead of throwing, and the
  // next line can then fail with the received text in its message.
  const nlohmann::json body = nlohmann::json::parse(answer.Body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer.Body;
  EXPECT_EQ(body.size(), 3u);
  // Text here, whereas the CSR servlet sends its ResourceID as a number; the agent's two parsers
  // expect different types.
  EXPECT_EQ(body.value("resourceId", ""), "42");
  EXPECT_EQ(AgentToken(body.value("Value1", ""), body.value("Value2", "")), kToken);
  // The pair is made once at start and handed out unchanged, so a second encryption per request
  // would show up here.
  EXPECT_EQ(std::make_pair(body.value("Value1", ""), body.value("Value2", "")), emulator->AuthValues());
  ASSERT_EQ(emulator->Requests().size(), 1u);
  // The query is recorded as sent: "pc+1" must not have become "pc 1".
  EXPECT_EQ(emulator->Requests()[0].Query, query);
}

TEST(ServerSide, CsrServletSignsTheAgentsRequestWithTheTestCa) {
  MasterKey key;
  // Client certificates are required for the resources, yet the servlet must answer without one: a
  // new agent comes here to get its first.
  auto emulator = StartOrFail(ServerOptions(key, true));
  ASSERT_TRUE(emulator);
  TempDir dir;
  Request request = AgentRequest("pc 01");
  ASSERT_FALSE(request.Pem.empty());
  // Kept as text because the servlet's record is compared with it byte for byte below; dumping the
  // JSON anew with other indentation would not match.
  const std::string record =
      nlohmann::json{{"CSR", request.Pem}, {"ComputerName", "pc 01"}, {"ResourceId", 7}}.dump(1, '\t');
  WriteFile(dir / "body", crypto::EncryptWithSalt(record, kInstallTime));
  Answer answer = Curl(
      *emulator, "/ClientCSRSigningServlet",
      {"-u", std::string("1:") + kToken, "-H", "Content-Type: application/json", "--data-binary", "@" + dir / "body"});
  ASSERT_EQ(answer.Status, 200) << answer.Body;

  const nlohmann::json cert =
      nlohmann::json::parse(crypto::DecryptWithSalt(answer.Body, kInstallTime).view(), nullptr, false);
  ASSERT_TRUE(cert.is_object()) << answer.Body;
  EXPECT_EQ(cert["ResourceID"], 42);  // a number, not text
  const std::string pem = cert.value("ClientCertificate", "");
  WriteFile(dir / "client.pem", pem);
  // OpenSSL's own verification: chained to the test CA, fit for a TLS client.
  const auto verified = qvutils::Execute(
      "openssl", {"verify", "-CAfile", emulator->CaCertificate(), "-purpose", "sslclient", dir / "client.pem"},
      {true, true});
  EXPECT_TRUE(verified && verified->Succeeded())
      << (verified ? verified->out : verified.error().Message) << (verified ? verified->err : verified.error().Message);
  crypto::X509Ptr x509(ReadCertificate(pem));
  ASSERT_TRUE(x509);
  EXPECT_EQ(SubjectText(x509.get()), "CN=pc 01");
  EXPECT_EQ(X509_check_private_key(x509.get(), request.Key.get()), 1);  // the request's key
  int days = 0, seconds = 0;
  // A null start time means now. A certificate valid for 365 days, looked at a few seconds later,
  // gives 364 days and almost 24 hours, hence the slack around a year.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(x509.get())), 1);
  EXPECT_GE(days, 364);
  EXPECT_LE(days, 366);

  std::vector<SignedCertificate> issued = emulator->SignedCertificates();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].CommonName, "pc 01");
  EXPECT_EQ(issued[0].RequestJson, record);
  EXPECT_EQ(issued[0].CertificatePem, pem);

  // The issued certificate is what the resources then ask for.
  crypto::BioPtr keyOut(BIO_new(BIO_s_mem()));
  // Written without a cipher, so that curl can read the key without asking for a passphrase.
  ASSERT_EQ(PEM_write_bio_PrivateKey(keyOut.get(), request.Key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* keyData = nullptr;
  const long keySize = BIO_get_mem_data(keyOut.get(), &keyData);
  WriteFile(dir / "client-key.pem", std::string(keyData, static_cast<size_t>(keySize)), 0600);
  std::vector<std::string> withCertificate = kCredentials;
  withCertificate.insert(withCertificate.end(),
                         {"-d", "{}", "--cert", dir / "client.pem", "--key", dir / "client-key.pem"});
  // The whole enrolment path ends here: the certificate the servlet issued opens a resource that
  // answers 403 without one.
  Answer report = Curl(*emulator, "/usbreport?actionToCall=2&", withCertificate);
  EXPECT_EQ(report.Status, 200) << report.Error;
  EXPECT_TRUE(emulator->Requests().back().ClientCertificateVerified);
  EXPECT_EQ(emulator->Requests().back().ClientCertificateSubject, "CN=pc 01");
}

TEST(ServerSide, CsrServletRefusesWhatIsMalformed) {
  MasterKey key;
  auto emulator = StartOrFail(ServerOptions(key));
  ASSERT_TRUE(emulator);
  const std::string good = AgentRequest("pc").Pem;
  const auto encrypted = [](const nlohmann::json& record) {
    return crypto::EncryptWithSalt(record.dump(), kInstallTime);
  };
  // The cases follow the message inward, each sound up to the point it names: the hex, the
  // decryption, the JSON, the CSR field, its type, its PEM, the signature and the subject.
  const struct {
    std::string name, body;
  } cases[] = {
      {"not hex", "zz"},
      {"another install time", crypto::EncryptWithSalt(nlohmann::json{{"CSR", good}}.dump(), "1600000000")},
      {"not JSON", crypto::EncryptWithSalt("CSR", kInstallTime)},
      {"no CSR", encrypted({{"ComputerName", "pc"}})},
      {"CSR not text", encrypted({{"CSR", 5}})},
      {"CSR not PEM", encrypted({{"CSR", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n"}})},
      {"signature broken", encrypted({{"CSR", TamperedRequest()}})},
      {"no common name", encrypted({{"CSR", RequestWithoutCommonName()}})},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "body", c.body);
    std::vector<std::string> post = kCredentials;
    post.insert(post.end(), {"--data-binary", "@" + dir / "body"});
    EXPECT_EQ(Curl(*emulator, "/ClientCSRSigningServlet", post).Status, 400);
  }
  // A refusal must leave no trace in the list of issued certificates, not just answer 400.
  EXPECT_TRUE(emulator->SignedCertificates().empty());
  // The same servlet signs the good request, so the refusals above were the request's fault.
  WriteFile(dir / "body", encrypted({{"CSR", good}}));
  std::vector<std::string> post = kCredentials;
  post.insert(post.end(), {"--data-binary", "@" + dir / "body"});
  EXPECT_EQ(Curl(*emulator, "/ClientCSRSigningServlet", post).Status, 200);
  EXPECT_EQ(emulator->SignedCertificates().size(), 1u);
}

TEST(ServerSide, CredentialsAndClientCertificatesPerResource) {
  MasterKey key;
  TempDir dir;
  const auto made = qvutils::Execute(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=stranger",
       "-days", "1", "-keyout", dir / "stranger-key.pem", "-out", dir / "stranger.pem"},
      {true, true});
  ASSERT_TRUE(made && made->Succeeded()) << (made ? made->err : made.error().Message);

  enum class Shown { None, Ours, Stranger };
  const std::string wrong = "1:not-the-token";
  // The table also shows the order of the checks. The "a/b" path has neither credentials nor
  // certificate and gives 401 even where certificates are required, so credentials are checked
  // first. "policy.gz" gives 403 without a certificate and 404 with one, so an unknown path is
  // looked up last. The "a/b" path needs credentials at all because a customer id is a single path
  // segment.
  const struct {
    std::string path;
    std::string user;  // "" none
    Shown shown;
    int required, optional;  // the status with and without RequireClientCertificateForResources
  } cases[] = {
      {"/servlets/agentAuthPropsRequest?a=1", "", Shown::None, 401, 401},
      {"/servlets/agentAuthPropsRequest?a=1", wrong, Shown::Ours, 401, 401},
      {"/servlets/agentAuthPropsRequest?a=1", kCredentials[1], Shown::None, 200, 200},
      {"/ClientCSRSigningServlet", "", Shown::None, 401, 401},
      {"/ClientCSRSigningServlet", kCredentials[1], Shown::None, 400, 400},  // reached: the empty body is refused
      {"/client-data/server-certificates/VADuziVE.crt", "", Shown::None, 200, 200},
      {"/client-data/cust-9/server-certificates/VADuziVE.crt", "", Shown::None, 200, 200},
      {"//client-data/server-certificates/VADuziVE.crt", "", Shown::None, 200, 200},  // as the agent joins it
      {"/client-data/a/b/server-certificates/VADuziVE.crt", "", Shown::None, 401, 401},
      {"/client-data/ipaddrchk.xml", "", Shown::None, 404, 404},
      {"/usbreport?actionToCall=2&", "", Shown::Ours, 401, 401},
      {"/usbreport?actionToCall=2&", kCredentials[1], Shown::None, 403, 200},
      {"/usbreport?actionToCall=2&", kCredentials[1], Shown::Stranger, 403, 200},
      {"/usbreport?actionToCall=2&", kCredentials[1], Shown::Ours, 200, 200},
      {"/client-data/policy.gz", kCredentials[1], Shown::None, 403, 404},
      {"/client-data/policy.gz", kCredentials[1], Shown::Ours, 404, 404},
  };
  for (bool required : {true, false}) {
    auto emulator = StartOrFail(ServerOptions(key, required));
    ASSERT_TRUE(emulator);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.path << " user " << c.user << " shown " << static_cast<int>(c.shown)
                                      << " required " << required);
      // The method is chosen by a case-sensitive search: "Servlet" matches
      // "/ClientCSRSigningServlet" but not "/servlets/...", which is therefore a GET. The POSTs
      // carry an empty body, stated by the Content-Length header.
      std::vector<std::string> extra = {
          "-X",
          c.path.find("Servlet") != std::string::npos || c.path.find("usbreport") != std::string::npos ? "POST" : "GET",
          "-H", "Content-Length: 0"};
      if (!c.user.empty()) extra.insert(extra.end(), {"-u", c.user});
      if (c.shown == Shown::Ours)
        extra.insert(extra.end(), {"--cert", emulator->ClientCertificate(), "--key", emulator->ClientKey()});
      if (c.shown == Shown::Stranger)
        extra.insert(extra.end(), {"--cert", dir / "stranger.pem", "--key", dir / "stranger-key.pem"});
      Answer answer = Curl(*emulator, c.path, extra);
      EXPECT_EQ(answer.Status, required ? c.required : c.optional) << answer.Error;
      if (answer.Status == 200 && c.path.find(".crt") != std::string::npos) {
        // The download must be the very CA that signed the server's certificate, since the agent
        // will verify against it.
        EXPECT_EQ(answer.Body, FileText(emulator->CaCertificate()));
      }
      // Holds for every status, refusals included: the record tells what the client showed, not
      // whether it was let in. A stranger's certificate passes the handshake here and is marked as
      // not verified.
      EXPECT_EQ(emulator->Requests().back().ClientCertificateVerified, c.shown == Shown::Ours);
    }
  }
}

TEST(ServerSide, ScriptedAnswersWinPerAddressAndPath) {
  MasterKey key;
  Options options = ServerOptions(key);
  options.Addresses = {"127.0.0.2", "127.0.0.3"};
  auto emulator = StartOrFail(options);
  ASSERT_TRUE(emulator);
  const std::vector<std::string> paths = {"servlets/agentAuthPropsRequest", "ClientCSRSigningServlet",
                                          "client-data/server-certificates/VADuziVE.crt", "client-data/ipaddrchk.xml",
                                          "usbreport"};
  // Runs parallel to paths, index for index; a path added there needs its answer here.
  const int serverSide[] = {200, 400, 200, 404, 200};  // the unscripted answers to an empty POST
  for (int status : {200, 304, 401, 403, 404, 500}) {
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(testing::Message() << paths[i] << " scripted " << status);
      // Replaces the entry of the previous status for this path. A body is scripted for 200 alone,
      // as a 304 may not carry one.
      emulator->SetBehaviour("127.0.0.2", paths[i], Reply(status, status == 200 ? "scripted" : ""));
      std::vector<std::string> post = kCredentials;
      post.insert(post.end(), {"-X", "POST", "-H", "Content-Length: 0"});
      Answer scripted = Curl(*emulator, "/" + paths[i], post, "127.0.0.2");
      EXPECT_EQ(scripted.Status, status) << scripted.Error;
      if (status == 200) {
        EXPECT_EQ(scripted.Body, "scripted");
      }
      // The same request to the unscripted address, after each change, shows that the entry stays
      // with its own address.
      EXPECT_EQ(Curl(*emulator, "/" + paths[i], post, "127.0.0.3").Status, serverSide[i]);
    }
  }
  // A scripted 200 on the signing servlet replaces the servlet altogether, so nothing was signed,
  // and the empty posts to the other address were refused.
  EXPECT_TRUE(emulator->SignedCertificates().empty());
}

TEST(EmulatorProgram, ServerSideFlags) {
  MasterKey key;
  TempDir dir;
  const std::string program = QV_EMULATOR_PROGRAM;
  const auto printed = qvutils::Execute(
      program, {"--print-auth-values", "--auth-token", kToken, "--master-key-table", key.Table}, {true, true});
  ASSERT_TRUE(printed && printed->Succeeded()) << (printed ? printed->err : printed.error().Message);
  const nlohmann::json values = nlohmann::json::parse(printed->out, nullptr, false);
  ASSERT_TRUE(values.is_object()) << (printed ? printed->out : printed.error().Message);
  EXPECT_EQ(values.size(), 2u);
  // The printed names are "value1" and "value2" in lower case, unlike the servlet's. The test
  // process decrypts them with the same table that the program was given.
  EXPECT_EQ(AgentToken(values.value("value1", ""), values.value("value2", "")), kToken);

  // Each command line has one mistake and must end with status 2 and the usage text instead of
  // starting a server.
  const struct {
    std::string name;
    std::vector<std::string> args;
  } refused[] = {
      {"no token", {"--server-side", "--master-key-table", key.Table}},
      {"no setting", {"--server-side", "--auth-token", kToken}},
      {"server flag alone", {"--resource-id", "4"}},
      {"status without code", {"--status", ",usbreport"}},
      {"status out of range", {"--status", ",usbreport=99"}},
      {"status without address part", {"--status", "usbreport=500"}},
      {"print without token", {"--print-auth-values", "--master-key-table", key.Table}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto outcome = qvutils::Execute(program, c.args, {true, true});
    EXPECT_EQ(outcome->exitStatus, 2);
    EXPECT_NE(outcome->err.find("usage: qvserver-emulator"), std::string::npos)
        << (outcome ? outcome->err : outcome.error().Message);
  }
  const auto help = qvutils::Execute(program, {"--help"}, {true, true});
  EXPECT_TRUE(help && help->Succeeded());
  for (const char* flag :
       {"--certificate-name", "--server-side", "--install-time", "--master-key-table", "--auth-token", "--resource-id",
        "--require-client-cert-for-resources", "--status", "--no-answer", "--print-auth-values"})
    EXPECT_NE(help->out.find(flag), std::string::npos) << flag;

  // Declared after dir so that the child ends before its directory goes away.
  Program server;
  ASSERT_NO_FATAL_FAILURE(StartProgram({program,
                                        "--address",
                                        "127.0.0.2",
                                        "--address",
                                        "127.0.0.3",
                                        "--dir",
                                        dir / "pki",
                                        "--record",
                                        dir / "record.jsonl",
                                        "--server-side",
                                        "--install-time",
                                        kInstallTime,
                                        "--master-key-table",
                                        key.Table,
                                        "--auth-token",
                                        kToken,
                                        "--resource-id",
                                        "42",
                                        "--require-client-cert-for-resources",
                                        "--status",
                                        "127.0.0.3,usbreport=500",
                                        "--no-answer",
                                        ",client-data/slow.gz",
                                        "--certificate-name",
                                        "qvserver.test"},
                                       2, &server));
  const std::string port = std::to_string(server.Port);
  // The second and third cases differ in the client certificate alone and show the 403 turning
  // into 200; the fourth sends the third's request to the address scripted with 500. The last path
  // is held by the entry with an empty address part, which covers both addresses, and curl gives
  // up after a second.
  const struct {
    std::string address, target;
    std::vector<std::string> extra;
    int status;
    std::string host = "";  // asked by this name (a certificate name) instead of the address
  } cases[] = {
      {"127.0.0.2",
       "/servlets/agentAuthPropsRequest?ComputerName=pc",
       {"-u", kCredentials[1], "--resolve", "qvserver.test:" + port + ":127.0.0.2"},
       200,
       "qvserver.test"},
      {"127.0.0.2", "/usbreport?actionToCall=2&", {"-u", kCredentials[1], "-d", "{}"}, 403},
      {"127.0.0.2",
       "/usbreport?actionToCall=2&",
       {"-u", kCredentials[1], "-d", "{}", "--cert", dir / "pki/client.pem", "--key", dir / "pki/client-key.pem"},
       200},
      {"127.0.0.3",
       "/usbreport?actionToCall=2&",
       {"-u", kCredentials[1], "-d", "{}", "--cert", dir / "pki/client.pem", "--key", dir / "pki/client-key.pem"},
       500},
      {"127.0.0.3",
       "/client-data/slow.gz",
       {"-u", kCredentials[1], "--max-time", "1", "--cert", dir / "pki/client.pem", "--key",
        dir / "pki/client-key.pem"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + c.target);
    std::vector<std::string> curlArgs = {"-sS",        "--cacert", dir / "pki/ca.pem", "-o",
                                         dir / "body", "-w",       "%{http_code}"};
    curlArgs.insert(curlArgs.end(), c.extra.begin(), c.extra.end());
    curlArgs.push_back("https://" + (c.host.empty() ? c.address : c.host) + ":" + port + c.target);
    const auto answer = qvutils::Execute("curl", curlArgs, {true, true});
    // Standard output holds nothing but the status here, since the headers are not printed. The
    // held request gives "000", which becomes the 0 of its case.
    EXPECT_EQ(std::atoi(answer->out.c_str()), c.status) << (answer ? answer->err : answer.error().Message);
    if (c.target.find("agentAuthProps") != std::string::npos) {
      const nlohmann::json body = nlohmann::json::parse(FileText(dir / "body"), nullptr, false);
      EXPECT_EQ(body.value("resourceId", ""), "42");
      EXPECT_EQ(AgentToken(body.value("Value1", ""), body.value("Value2", "")), kToken);
    }
  }
  const int status = server.Stop();
  // Status 0 also shows that the held request for "slow.gz" did not keep the program from ending.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::istringstream record(FileText(dir / "record.jsonl"));
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(record, line);) lines.push_back(nlohmann::json::parse(line));
  // The refused and the unanswered request are in the record too, so there is one line per case,
  // in order.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["address"], cases[i].address);
    // Puts the target together again from path and query, adding "?" only for a query that is not
    // empty; "/client-data/slow.gz" has none.
    EXPECT_EQ("/" + lines[i]["path"].get<std::string>().substr(1) +
                  (lines[i]["query"] == "" ? "" : "?" + lines[i]["query"].get<std::string>()),
              cases[i].target);
    // The first two cases show no client certificate, the remaining three show the one from the
    // program's own directory.
    EXPECT_EQ(lines[i]["clientCertificateVerified"], i >= 2);
  }
  EXPECT_EQ(lines[2]["body"], "{}");
}

}  // namespace
}  // namespace qvtools::emulator
