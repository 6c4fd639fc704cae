// The POST loops against the emulator: fail-over over the slots with the tried set, the statuses
// that delete a credential, the port of routed sends, and certificate recovery by "sc_value".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "qvutils/comms/internal/httpsender.h"
#include "qvutils/comms/requests.h"
#include "qvutils/http/connection.h"
#include "qvutils/testing/comms_test_support.h"

namespace qvutils {
namespace {

using qvtools::emulator::CertificateKind;
using qvtools::emulator::Reply;
using testing::CommsNet;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kDeadPort;

const std::string kResource = "api/report";

struct LoopResult {
  errors::Error Status;
  std::string Response;
};

// Both POST loops share the slot walk; the public send also persists and logs.
struct PostLoop {
  const char* Name;
  std::function<LoopResult()> Run;
};

const PostLoop kPostLoops[] = {
    {"Send",
     [] {
       return LoopResult{Send(kResource, 1, "{\"state\":\"block\"}"), ""};
     }},
    {"IterateSendAndReadResponse",
     [] {
       http::HttpConnection connection(ProcessRecords());
       (void)GetAuthTokenAndCertificate(connection);
       LoopResult out;
       out.Status = IterateSendAndReadResponse(connection, kResource, 1, "{\"state\":\"block\"}", out.Response).Status;
       return out;
     }},
};

// Empty and repeated slots are skipped, each address is asked once in slot order, and the first
// 200 ends the loop; the public send also ends at a 404, with 211.
TEST_F(CommsNet, PostFailOverInSlotOrderOverTheTriedSet) {
  struct Case {
    const char* name;
    std::array<std::string, 5> slots;
    std::map<std::string, int> statuses;  // per address; others 200
    std::vector<std::string> asked;
    int code;
    std::string lastAccess;  // afterwards
    bool sendOnly;
  };
  const Case cases[] = {
      {"empty and repeated slots",
       {"", "127.0.0.2", "127.0.0.2", "", "127.0.0.3"},
       {{"127.0.0.2", 500}, {"127.0.0.3", 500}},
       {"127.0.0.2", "127.0.0.3"},
       202,
       "",
       false},
      {"200 on slot 2",
       {"", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       {{"127.0.0.2", 500}},
       {"127.0.0.2", "127.0.0.3"},
       0,
       "127.0.0.3",
       false},
      {"all empty", {"", "", "", "", ""}, {}, {}, 202, "", false},
      {"404 first", {"", "127.0.0.2", "127.0.0.3", "", ""}, {{"127.0.0.2", 404}}, {"127.0.0.2"}, 211, "", true},
  };
  for (const PostLoop& loop : kPostLoops) {
    const bool isSend = std::string(loop.Name) == "Send";
    for (const Case& c : cases) {
      if (c.sendOnly && !isSend) continue;
      SCOPED_TRACE(std::string(loop.Name) + ": " + c.name);
      Reset();
      SetSlots(false, c.slots);
      Install();
      m_emulator->SetBehaviour("", kResource, Reply(200, "answer"));
      for (const auto& [address, status] : c.statuses) m_emulator->SetBehaviour(address, kResource, Reply(status));

      const LoopResult result = loop.Run();

      EXPECT_EQ(result.Status.Code, c.code) << result.Status.Message;
      EXPECT_THAT(AddressesOf("POST", kResource), ElementsAreArray(c.asked));
      EXPECT_EQ(Current().M_qvServerLastAccessName, c.lastAccess);
      if (isSend) {
        EXPECT_EQ(Stored().M_qvServerLastAccessName, c.lastAccess);  // written back on the way out
        // One line per attempt but the 404's, flushed on the way out.
        const std::string lines = testing::HttpAccessLogText();
        EXPECT_EQ(testing::Occurrences(lines, "POST " + kResource), c.code == 211 ? 0 : c.asked.size()) << lines;
        EXPECT_EQ(testing::Occurrences(lines, "Successfully posted data to the server."), c.code == 0 ? 1u : 0u);
        EXPECT_TRUE(logger::AccessLogBuffer().empty());
      } else {
        EXPECT_EQ(result.Response, c.code == 0 ? "answer" : "");
      }
    }
  }
}

// 401 deletes the auth properties, 403 the private key; the loop goes on to the next address.
TEST_F(CommsNet, PostStatusesDeleteCredentials) {
  for (const PostLoop& loop : kPostLoops) {
    SCOPED_TRACE(loop.Name);
    Reset();
    SetSlots(false, {"", "127.0.0.2", "127.0.0.3", "127.0.0.4", ""});
    Install();
    m_emulator->SetBehaviour("127.0.0.2", kResource, Reply(401));
    m_emulator->SetBehaviour("127.0.0.3", kResource, Reply(403));
    m_emulator->SetBehaviour("127.0.0.4", kResource, Reply(500));
    ASSERT_TRUE(IsPathExists(Paths().AuthPropsFile));
    ASSERT_TRUE(IsPathExists(Paths().PrivateKeyFile));

    EXPECT_EQ(loop.Run().Status, errors::HttpPostNotOk);
    EXPECT_THAT(AddressesOf("POST", kResource), ElementsAreArray({"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    EXPECT_FALSE(IsPathExists(Paths().AuthPropsFile));
    EXPECT_FALSE(IsPathExists(Paths().PrivateKeyFile));
    EXPECT_TRUE(IsPathExists(Paths().ClientCertificateFile));
  }
}

// The one POST loop leaves an access-log line per attempt only through the public send's hook,
// each with the remark its status calls for; the loop that reads the answer leaves none.
TEST_F(CommsNet, PostAccessLogLinePerAttemptByCaller) {
  struct Attempt {
    std::string address;
    int status;
    std::string remark;  // in the send's line of this attempt; empty: none of the two below
  };
  const Attempt attempts[] = {
      {"127.0.0.2", 401, "Removing Auth-Props file. Will try getting again in the next request."},
      {"127.0.0.3", 403, ""},
      {"127.0.0.4", 500, "Error while sending file to the server"},
  };
  for (const PostLoop& loop : kPostLoops) {
    const bool isSend = std::string(loop.Name) == "Send";
    SCOPED_TRACE(loop.Name);
    Reset();
    SetSlots(false, {"", "127.0.0.2", "127.0.0.3", "127.0.0.4", ""});
    Install();
    for (const Attempt& a : attempts) m_emulator->SetBehaviour(a.address, kResource, Reply(a.status));

    EXPECT_EQ(loop.Run().Status, errors::HttpPostNotOk);

    const std::string lines = isSend ? testing::HttpAccessLogText() : logger::AccessLogBuffer();
    EXPECT_EQ(testing::Occurrences(lines, "POST " + kResource), isSend ? std::size(attempts) : 0u) << lines;
    if (!isSend) continue;
    for (const Attempt& a : attempts) {
      SCOPED_TRACE(a.status);
      const size_t at = lines.find(a.address);
      ASSERT_NE(at, std::string::npos) << lines;
      const std::string line = lines.substr(at, lines.find('\n', at) - at);
      EXPECT_THAT(line, HasSubstr(std::to_string(a.status)));
      for (const std::string& remark : {attempts[0].remark, attempts[2].remark}) {
        EXPECT_EQ(line.find(remark) != std::string::npos, remark == a.remark) << remark;
      }
    }
  }
}

// Only the public send times its attempts, for its access-log lines: the loop that reads the
// answer (the certificate request's) reads no clock, so its log shows no "Got System Time :",
// while the send reads the clock twice per address it asks.
TEST_F(CommsNet, OnlyThePublicSendReadsTheClockPerAttempt) {
  SetSlots(false, {"", "127.0.0.2", "127.0.0.3", "", ""});
  Install();
  m_emulator->SetBehaviour("127.0.0.2", kResource, Reply(500));
  m_emulator->SetBehaviour("127.0.0.3", kResource, Reply(200, "answer"));
  const std::string logPath = testing::AgentDirectory::Path() + "/logs/" + testing::kLogName + "0.log";
  // What the common log gained while run ran.
  const auto logDuring = [&](const std::function<void()>& run) {
    const size_t before = testing::FileText(logPath).size();
    run();
    return testing::FileText(logPath).substr(before);
  };

  http::HttpConnection connection(ProcessRecords());
  (void)GetAuthTokenAndCertificate(connection);
  std::string response;
  const std::string loopLog = logDuring(
      [&] { EXPECT_EQ(IterateSendAndReadResponse(connection, kResource, 1, "{}", response).Status, errors::NoError); });
  EXPECT_EQ(response, "answer");
  EXPECT_EQ(testing::Occurrences(loopLog, "Posting Data To :"), 2u) << loopLog;
  EXPECT_EQ(testing::Occurrences(loopLog, "Got System Time :"), 0u) << loopLog;

  Install();  // the loop's last access name forgotten: the send asks both addresses again
  const std::string sendLog = logDuring([&] { EXPECT_EQ(Send(kResource, 1, "{}"), errors::NoError); });
  EXPECT_EQ(testing::Occurrences(sendLog, "Posting Data To :"), 2u) << sendLog;
  EXPECT_EQ(testing::Occurrences(sendLog, "Got System Time :"), 4u) << sendLog;
}

// A routed send goes to the DS addresses on the management server's port; the DS's own port is
// never used for a POST. The other port of each pair is dead, so a wrong choice gets no answer.
TEST_F(CommsNet, PostAddressesAndPortByRouting) {
  struct Case {
    std::string dsEnabled, route, expected;
  };
  const Case cases[] = {
      {"no", "true", "127.0.0.2"},
      {"yes", "false", "127.0.0.2"},
      {"yes", "true", "127.0.0.3"},
  };
  m_emulator->SetBehaviour("", kResource, Reply(200));
  for (const PostLoop& loop : kPostLoops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(loop.Name) + ": " + c.dsEnabled + " " + c.route);
      SetSlots(false, {"", "127.0.0.2", "", "", ""});
      SetSlots(true, {"", "127.0.0.3", "", "", ""});
      m_info.M_dsEnabled = c.dsEnabled;
      m_info.M_dsRouteEnabled = c.route;
      m_info.M_dsSecurePort = kDeadPort;
      Install();
      m_emulator->ClearRequests();

      EXPECT_EQ(loop.Run().Status, errors::NoError);
      EXPECT_THAT(AddressesOf("POST", kResource), ElementsAreArray({c.expected}));
      const agentdetails::ServerInfo current = Current();
      EXPECT_EQ(c.expected == "127.0.0.3" ? current.M_dsLastAccessName : current.M_qvServerLastAccessName, c.expected);
    }
  }
}

// A credential fetched first runs its own loop on the send's connection (here towards a DS over
// plain HTTP, which fails); the send still goes out with its own protocol and port.
TEST_F(CommsNet, SendKeepsItsSettingsAfterFetchingACredential) {
  std::filesystem::remove(Paths().AuthPropsFile);
  SetSlots(false, {"", "127.0.0.2", "", "", ""});
  SetSlots(true, {"", "127.0.0.3", "", "", ""});
  m_info.M_dsEnabled = "yes";
  m_info.M_dsServerProtocol = "http";
  m_info.M_dsPort = m_port;
  Install();
  m_emulator->SetBehaviour("", kResource, Reply(200));

  EXPECT_EQ(Send(kResource, 1, "{}"), errors::NoError);
  EXPECT_THAT(AddressesOf("POST", kResource), ElementsAreArray({"127.0.0.2"}));
  EXPECT_FALSE(IsPathExists(Paths().AuthPropsFile));  // the fetch itself did fail
}

// An unknown authority on the only address. "0": the root certificate is fetched again with
// verification relaxed and the send repeated once; the access log keeps the lines of both passes
// and of the certificate download. Any other value: the code is recorded, the stored root
// certificate stays, and nothing is fetched from (or sent to) the unverified peer.
TEST_F(CommsNet, SendCertificateRecoveryBySetting) {
  struct Case {
    std::string scValue;
    int code;
    std::vector<std::string> posts, certificateFetches;
    bool relaxed, certificateFile;
    std::string errorCode;
  };
  const Case cases[] = {
      {"0", 0, {"127.0.0.2"}, {"127.0.0.2"}, true, true, ""},
      {"1", 202, {}, {}, false, true, "92002"},
      {"2", 202, {}, {}, false, true, "92002"},
      {"", 202, {}, {}, false, true, "92002"},
  };
  // The resource is named with its leading "/", so it goes out after the URL's own "/".
  const std::string certificatePath = "//client-data/server-certificates/VADuziVE.crt";
  for (const Case& c : cases) {
    SCOPED_TRACE("sc_value \"" + c.scValue + "\"");
    Reset();
    testing::LogCapture log;
    m_emulator->SetCertificate("127.0.0.2", CertificateKind::UnknownAuthority);
    m_emulator->SetBehaviour("", kResource, Reply(200));
    m_emulator->SetResource(certificatePath, m_caPem);
    m_info.M_scValue = c.scValue;
    Install();

    const errors::Error result = Send(kResource, 1, "{}");

    EXPECT_EQ(result.Code, c.code) << result.Message;
    EXPECT_THAT(AddressesOf("POST", kResource), ElementsAreArray(c.posts));
    // Every attempt has its line: the failed one of the first pass too, and the repeat's.
    const std::string accessLog = testing::HttpAccessLogText();
    EXPECT_EQ(testing::Occurrences(accessLog, "POST " + kResource), c.scValue == "0" ? 2u : 1u) << accessLog;
    EXPECT_EQ(testing::Occurrences(accessLog, "GET /client-data/server-certificates/VADuziVE.crt"),
              c.certificateFetches.size())
        << accessLog;
    EXPECT_THAT(AddressesOf("GET", certificatePath), ElementsAreArray(c.certificateFetches));
    EXPECT_EQ(Current().M_inSecureSkipVerify == "true", c.relaxed);
    EXPECT_NE(Stored().M_inSecureSkipVerify, "true");  // kept in memory only
    EXPECT_EQ(IsPathExists(ServerRootCertificate()), c.certificateFile);
    if (c.certificateFile && c.scValue == "0") {
      EXPECT_EQ(testing::FileText(ServerRootCertificate()), m_caPem);
    }
    EXPECT_EQ(Current().M_qvCertErrorCode, c.errorCode);
    EXPECT_EQ(Stored().M_qvCertErrorCode, c.errorCode);
    EXPECT_EQ(log.Text().find("Requesting the Server Root certificate") != std::string::npos, c.scValue == "0");
  }
}

}  // namespace
}  // namespace qvutils
