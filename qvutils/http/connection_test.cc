#include "qvutils/http/connection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "qvutils/http/internal/filedownload.h"
#include "qvutils/testing/test_support.h"

namespace qvutils::http {
namespace {

TEST(HttpConnectionSettings, ProxyModeFromServerSettings) {
  struct Case {
    std::string useFromEnv, isNeeded;
    bool isDs;
    int wantMode;
  };
  const Case cases[] = {
      {"", "", false, 0},       {"", "yes", false, 1},
      {"", "yes", true, 0},                               // the configured proxy is never used for the DS
      {"yes", "", false, 2},    {"yes", "yes", true, 2},  // the environment's proxy is used for both
      {"Yes", "YES", false, 0},                           // flags are exact lower-case texts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.useFromEnv + "/" + c.isNeeded + (c.isDs ? " DS" : ""));
    ServerSettings info;
    info.M_useProxyFromEnv = c.useFromEnv;
    info.M_isProxyNeeded = c.isNeeded;
    info.M_proxyServerName = "127.0.0.1:3128";
    HttpConnection connection(Sources{});
    connection.InitSettings(info, c.isDs);
    EXPECT_EQ(connection.ProxyMode(), c.wantMode);
    EXPECT_EQ(connection.CheckIfProxyEnabled(), c.wantMode != 0);
  }
}

TEST(HttpConnectionSettings, InsecureOnlyForExactTrue) {
  for (const auto& [value, want] :
       {std::pair<std::string, bool>{"true", true}, {"True", false}, {"yes", false}, {"", false}}) {
    SCOPED_TRACE(value);
    ServerSettings info;
    info.M_inSecureSkipVerify = value;
    HttpConnection connection(Sources{});
    connection.InitSettings(info, false);
    EXPECT_EQ(connection.InsecureSkipVerify(), want);
  }
}

TEST(HttpConnectionSettings, ProtocolPortsAndRange) {
  ServerSettings info;
  info.M_qvServerProtocol = "https";
  info.M_dsServerProtocol = "http";
  HttpConnection connection(Sources{});
  EXPECT_EQ(connection.GetResponseStatusCode(), 202);  // no response yet
  EXPECT_FALSE(connection.IsResponseReceived());

  connection.SetProtocol(info, false);
  EXPECT_EQ(connection.GetServerProtocol(), "https");
  EXPECT_EQ(connection.SetServerPort("80", "443"), "443");
  connection.SetProtocol(info, true);
  EXPECT_EQ(connection.GetServerProtocol(), "http");
  EXPECT_EQ(connection.SetServerPort("80", "443"), "80");
  info.M_qvServerProtocol = "HTTPS";  // only the exact text is secure
  connection.SetProtocol(info, false);
  EXPECT_EQ(connection.SetServerPort("80", "443"), "80");

  connection.SetRangeHeader(1000, 0);
  EXPECT_EQ(connection.GetResponseRangeHeader(), "bytes=1000-");
  connection.SetRangeHeader(1000, 1999);
  EXPECT_EQ(connection.GetResponseRangeHeader(), "bytes=1000-1999");

  connection.SetContentType(2);
  EXPECT_EQ(connection.GetRequestContentTypeHeader(), "application/xml");
  connection.SetContentType(9);
  EXPECT_EQ(connection.GetRequestContentTypeHeader(), "");

  connection.SetLastFailureRemarks("dial failed");
  EXPECT_EQ(connection.Headers().at("LastFailureRemarks"), "dial failed");
}

// The identity parameters come from the sources the connection was made with, read at each use;
// a connection made without an identity source adds only an empty uniqueValue.
TEST(HttpConnectionSources, IdentityParametersComeFromTheConnectionsSources) {
  AgentIdentity identity{"42", "u v"};
  Sources sources;
  sources.SystemDetails = [&identity] { return identity; };
  HttpConnection connection(sources);
  EXPECT_EQ(connection.addResourceAndUniqueId("client-data/x.xml"),
            "client-data/x.xml?ResourceID=42&uniqueValue=u%20v");
  identity = {"", "w"};
  EXPECT_EQ(connection.addResourceAndUniqueId("client-data/x.xml"), "client-data/x.xml?uniqueValue=w");
  HttpConnection without(Sources{});
  EXPECT_EQ(without.addResourceAndUniqueId("client-data/x.xml"), "client-data/x.xml?uniqueValue=");
}

// A URL handed down by a server names a web resource: another scheme, such as a local file, is
// never fetched.
TEST(HttpConnectionSettings, OnlyWebSchemesAreFetched) {
  qvutils::testing::TempDir dir;
  const std::string local = dir.Path() + "/local-secret";
  qvutils::testing::WriteFile(local, "not for the network\n");
  HttpConnection connection(Sources{});
  connection.InitSettings(ServerSettings{}, false);
  connection.ReceiveDataFromUrl("file://" + local, "/local-secret", false, 0);
  EXPECT_FALSE(connection.IsResponseReceived());
  EXPECT_EQ(connection.GetResponseStatusCode(), 202);
}

// The stored proxy password is standard Base64; blanks around it are not part of it, and a text
// that is not Base64 gives no password rather than some other bytes.
TEST(HttpConnectionSettings, ProxyPasswordDecoding) {
  struct Case {
    std::string stored, want;
  };
  const Case cases[] = {
      {"UHIweHktczNjcmV0", "Pr0xy-s3cret"},
      {"UHIweHktczNjcmV0\n", "Pr0xy-s3cret"},
      {"UHIweHktczNjcmV0\r\n\n\n\n", "Pr0xy-s3cret"},
      {" d3Jvbmc=\n", "wrong"},
      {"cGE=\n\n\n\n", "pa"},
      {"cGFzcw==", "pass"},
      {"cGE=cGE=", ""},  // "=" before the end
      {"=GFzcw==", ""},
      {"cGFzc", ""},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.stored + "\"");
    const crypto::SecretText password = DecodeProxyPassword(c.stored);
    EXPECT_EQ(std::string(password.view()), c.want);
  }
}

// A throttle of any size gives a rate: the largest one saturates instead of wrapping round.
TEST(HttpConnectionSettings, ThrottleRate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ThrottleBytesPerSecond(0), 0);
  EXPECT_EQ(ThrottleBytesPerSecond(-5), 0);
  EXPECT_EQ(ThrottleBytesPerSecond(64), 64000);
  EXPECT_EQ(ThrottleBytesPerSecond(kMax / 1000), kMax / 1000 * 1000);
  EXPECT_EQ(ThrottleBytesPerSecond(kMax / 1000 + 1), kMax);
  EXPECT_EQ(ThrottleBytesPerSecond(kMax), kMax);
}

}  // namespace
}  // namespace qvutils::http
