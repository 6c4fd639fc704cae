// The emulator seen from outside: the curl command line (a client nobody here wrote) talks to it
// over loopback, and the record is read back. The program is run once as a user runs it.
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

#include "qvutils/command.h"
#include "qvutils/test_support.h"

extern char** environ;

namespace qvtools::emulator {
namespace {

using qvutils::testing::FileText;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;

struct Answer {
  int Exit = -1;    // curl's exit status
  int Status = 0;   // the HTTP status, 0 when none arrived
  std::string Headers;
  std::string Body;
  std::string Error;  // curl's standard error
  double Seconds = 0;

  // The value of the last header called name (of the last response curl saw).
  std::string Header(const std::string& name) const {
    std::string value;
    std::istringstream in(Headers);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
      value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
    }
    return value;
  }
};

// curl with the test CA, headers on standard output, the body in a file.
Answer Curl(const Emulator& emulator, const std::string& target, std::vector<std::string> extra = {},
            const std::string& address = "") {
  TempDir dir;
  std::vector<std::string> args = {"-sS", "--cacert", emulator.CaCertificate().string(), "-D", "-",
                                   "-o", dir / "body", "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(emulator.BaseUrl(address) + target);
  const auto start = std::chrono::steady_clock::now();
  qvutils::ProcessOutcome outcome = qvutils::Execute("curl", args, {true, true});
  Answer answer;
  answer.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  answer.Exit = outcome.started ? outcome.exitStatus : -1;
  const size_t lastLine = outcome.out.rfind('\n');
  answer.Status = lastLine == std::string::npos ? 0 : std::atoi(outcome.out.c_str() + lastLine + 1);
  answer.Headers = outcome.out.substr(0, lastLine == std::string::npos ? 0 : lastLine);
  answer.Body = FileText(dir / "body");
  answer.Error = outcome.err;
  return answer;
}

std::unique_ptr<Emulator> StartOrFail(Options options) {
  std::string error;
  std::unique_ptr<Emulator> emulator = Emulator::Start(std::move(options), &error);
  EXPECT_TRUE(emulator) << error;
  return emulator;
}

Options Http() {
  Options options;
  options.Tls = false;
  return options;
}

TEST(Emulator, AnswersOverHttpAndHttpsAndRecordsEachRequest) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Options options;
    options.Tls = tls;
    auto emulator = StartOrFail(options);
    ASSERT_TRUE(emulator);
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
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Path, "/client-data/ipaddrchk.xml");
    EXPECT_EQ(requests[0].Query, "");
    EXPECT_EQ(requests[1].Method, "POST");
    EXPECT_EQ(requests[1].Path, "/usbreport");
    EXPECT_EQ(requests[1].Query, "actionToCall=2&ResourceID=7");
    EXPECT_EQ(requests[1].Body, R"({"status":"block"})");
    std::vector<std::pair<std::string, std::string>> headers(requests[1].Headers.begin(),
                                                             requests[1].Headers.end());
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
  qvutils::ProcessOutcome made = qvutils::Execute(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                  "/CN=stranger", "-days", "1", "-keyout", dir / "stranger-key.pem", "-out", dir / "stranger.pem"},
      {true, true});
  ASSERT_TRUE(made.Succeeded()) << made.err;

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
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "require " << c.require << ", shown " << static_cast<int>(c.shown));
    Options options;
    options.RequireClientCertificate = c.require;
    auto emulator = StartOrFail(options);
    ASSERT_TRUE(emulator);
    emulator->SetResource("/r", "ok");
    std::vector<std::string> extra;
    if (c.shown == Shown::Ours) extra = {"--cert", emulator->ClientCertificate(), "--key", emulator->ClientKey()};
    if (c.shown == Shown::Stranger) extra = {"--cert", dir / "stranger.pem", "--key", dir / "stranger-key.pem"};
    Answer answer = Curl(*emulator, "/r", extra);
    std::vector<ReceivedRequest> requests = emulator->Requests();
    if (c.answered) {
      EXPECT_EQ(answer.Status, 200) << answer.Error;
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].ClientCertificateSubject, c.subject);
    } else {
      EXPECT_NE(answer.Exit, 0);
      EXPECT_EQ(answer.Status, 0);
      EXPECT_TRUE(requests.empty());
    }
  }
}

TEST(Emulator, BasicAuthentication) {
  Options options = Http();
  options.BasicAuthUser = "1";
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
    EXPECT_EQ(answer.Header("Last-Modified"), c.target == "/file.gz" ? stamp : "");
  }

  Answer head = Curl(*emulator, "/file.gz", {"-I"});  // curl waits for no body after HEAD
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(head.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.Header("Last-Modified"), stamp);
  EXPECT_EQ(head.Header("Content-Type"), "application/x-gzip");
  EXPECT_EQ(emulator->Requests().back().Method, "HEAD");
}

TEST(Emulator, SeveralAddressesShareOnePortWithTheirOwnBehaviour) {
  Options options;
  options.Addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  options.Certificates["127.0.0.4"] = CertificateKind::UnknownAuthority;
  auto emulator = StartOrFail(options);
  ASSERT_TRUE(emulator);
  emulator->SetResource("/x", "resource");
  emulator->SetBehaviour("127.0.0.2", "", Reply(503, "busy"));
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
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].Address, cases[i].address);
}

TEST(Emulator, CertificateKindsFailVerificationForTheirReason) {
  auto emulator = StartOrFail({});
  ASSERT_TRUE(emulator);
  emulator->SetResource("/r", "ok");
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
    emulator->SetCertificate("127.0.0.1", c.kind);
    Answer verified = Curl(*emulator, "/r");
    if (c.curlError.empty()) {
      EXPECT_EQ(verified.Exit, 0) << verified.Error;
      EXPECT_EQ(verified.Status, 200);
    } else {
      EXPECT_EQ(verified.Exit, 60);  // the peer certificate cannot be authenticated
      EXPECT_NE(verified.Error.find(c.curlError), std::string::npos) << verified.Error;
    }
    Answer relaxed = Curl(*emulator, "/r", {"-k"});
    EXPECT_EQ(relaxed.Status, 200) << relaxed.Error;
    if (c.kind == CertificateKind::UnknownAuthority) {
      Answer trustingOther = Curl(*emulator, "/r", {"--cacert", emulator->OtherCaCertificate()});
      EXPECT_EQ(trustingOther.Exit, 0) << trustingOther.Error;
    }
  }
}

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

  Answer stalled = Curl(*emulator, "/stall", {"--max-time", "1"});
  EXPECT_EQ(stalled.Exit, 28);
  EXPECT_EQ(stalled.Status, 200);
  EXPECT_EQ(stalled.Header("Content-Length"), "3000");
  EXPECT_EQ(stalled.Body, body.substr(0, 1000));

  Answer slowly = Curl(*emulator, "/slow");
  EXPECT_EQ(slowly.Status, 200);
  EXPECT_EQ(slowly.Body, body);
  EXPECT_GT(slowly.Seconds, 0.3);  // half a second at the set rate; only a loose floor

  EXPECT_EQ(emulator->Requests().size(), 3u);
}

TEST(Emulator, StopReleasesHeldConnections) {
  auto emulator = StartOrFail(Http());
  ASSERT_TRUE(emulator);
  Behaviour silent, stall = Reply(200, std::string(100, 's'));
  silent.NoAnswer = true;
  stall.StallAfterBytes = 10;
  emulator->SetBehaviour("", "", silent);
  emulator->SetBehaviour("", "/stall", stall);
  Answer unanswered, stalled;
  std::thread first([&] { unanswered = Curl(*emulator, "/silent", {"--max-time", "60"}); });
  std::thread second([&] { stalled = Curl(*emulator, "/stall", {"--max-time", "60"}); });
  ASSERT_TRUE(emulator->WaitForRequests(2, std::chrono::seconds(30)));
  emulator->Stop();
  first.join();
  second.join();
  EXPECT_LT(unanswered.Seconds, 30);
  EXPECT_LT(stalled.Seconds, 30);
  EXPECT_NE(stalled.Exit, 0);  // the body was cut short
  EXPECT_LE(stalled.Body.size(), 10u);  // how much got out before Stop depends on timing
}

// The program as the demo runs it: resources from files, the record as JSON lines, SIGTERM ends it.
TEST(EmulatorProgram, ServesResourcesRecordsAndEndsOnSigterm) {
  TempDir dir;
  const std::string gz("\x1f\x8b\x08\x00\xff\x00binary\r\n", 14);
  WriteFile(dir / "data.gz", gz);
  const std::string stamp = "Wed, 21 Oct 2015 07:28:00 GMT";
  const std::vector<std::string> args = {QV_EMULATOR_PROGRAM, "--http", "--address", "127.0.0.1",
                                         "--address", "127.0.0.2", "--resource",
                                         "/client-data/data.gz=" + dir / "data.gz" + "," + stamp,
                                         "--record", dir / "record.jsonl", "--dir", dir / "pki"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::string printed;
  for (pollfd p{out[0], POLLIN, 0}; std::count(printed.begin(), printed.end(), '\n') < 2 && poll(&p, 1, 20000) > 0;) {
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    printed.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  const size_t colon = printed.find(':');
  const int port = colon == std::string::npos ? 0 : std::atoi(printed.c_str() + colon + 1);
  EXPECT_EQ(printed, "listening on 127.0.0.1:" + std::to_string(port) + "\nlistening on 127.0.0.2:" +
                         std::to_string(port) + "\n");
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
      curlArgs.push_back("http://" + c.address + ":" + std::to_string(port) + "/client-data/data.gz?ResourceID=5");
      qvutils::ProcessOutcome answer = qvutils::Execute("curl", curlArgs, {true, true});
      EXPECT_EQ(answer.out, std::to_string(c.status)) << answer.err;
      EXPECT_EQ(FileText(bodyDir / "body"), c.body);
    }
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::istringstream record(FileText(dir / "record.jsonl"));
  std::vector<nlohmann::json> lines;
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
  EXPECT_NE(lines[1]["headers"].dump().find(stamp), std::string::npos);
}

}  // namespace
}  // namespace qvtools::emulator
