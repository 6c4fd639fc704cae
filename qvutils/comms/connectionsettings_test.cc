// The connection settings taken from the server information, and the process records that every
// connection of the library reads.
#include "qvutils/comms/connectionsettings.h"

#include <gtest/gtest.h>

#include <string>

#include "qvutils/store/serverinfofiles.h"

namespace qvutils {
namespace {

// Each field a connection reads is taken from its namesake in the server information, and the
// flag texts keep their exact form (the connection compares them as they are).
TEST(ConnectionSettings, FieldsComeFromTheServerInformation) {
  agentdetails::ServerInfo info;
  info.M_useProxyFromEnv = "yes";
  info.M_isProxyNeeded = "no";
  info.M_proxyServerName = "proxy:3128";
  info.M_proxyUsername = "user";
  info.M_proxyPassword = "0a1b";
  info.M_qvInstallTime = "1700000000";
  info.M_inSecureSkipVerify = "True";
  info.M_qvServerProtocol = "https";
  info.M_dsServerProtocol = "http";
  info.M_dsEnabled = "yes";
  const http::ServerSettings s = ConnectionSettings(info);
  const std::pair<std::string, std::string> fields[] = {
      {s.M_useProxyFromEnv, "yes"},     {s.M_isProxyNeeded, "no"},       {s.M_proxyServerName, "proxy:3128"},
      {s.M_proxyUsername, "user"},      {s.M_proxyPassword, "0a1b"},     {s.M_qvInstallTime, "1700000000"},
      {s.M_inSecureSkipVerify, "True"}, {s.M_qvServerProtocol, "https"}, {s.M_dsServerProtocol, "http"},
      {s.M_dsEnabled, "yes"},
  };
  for (const auto& [got, want] : fields) EXPECT_EQ(got, want);

  http::HttpConnection connection(ProcessRecords());
  SetProtocol(connection, info, true);
  EXPECT_EQ(connection.GetServerProtocol(), "http");
  InitSettings(connection, info, false);
  EXPECT_EQ(connection.ProxyMode(), 2);
  EXPECT_FALSE(connection.InsecureSkipVerify());
}

// A connection made with the process records reads them as they are at each request, with no
// settings call before: the identity parameters of its URLs, and the current server information
// that the metadata request starts from.
TEST(ConnectionSettings, ProcessRecordsAreReadAtEachRequest) {
  agentdetails::SystemDetails& details = SystemDetailsRecord();
  const agentdetails::SystemDetails saved = details;
  details.M_qvAgentResourceId = "42";
  details.M_uniqueValue = "u v";
  http::HttpConnection connection(ProcessRecords());
  EXPECT_EQ(connection.addResourceAndUniqueId("client-data/x.xml"),
            "client-data/x.xml?ResourceID=42&uniqueValue=u%20v");
  details.M_qvAgentResourceId = "";
  details.M_uniqueValue = "w";
  EXPECT_EQ(connection.addResourceAndUniqueId("client-data/x.xml"), "client-data/x.xml?uniqueValue=w");

  agentdetails::ServerInfo info;
  info.M_qvServerProtocol = "https";
  info.M_dsServerProtocol = "http";
  SetCurrentServerInfo(info);
  // Nothing listens on port 1: the request fails, its URL shows what it was built from.
  (void)connection.GetDetailsUsingHeadRequest("127.0.0.1", "1", "r", false);
  EXPECT_EQ(connection.Url(), "https://127.0.0.1:1/r?uniqueValue=w");
  (void)connection.GetDetailsUsingHeadRequest("127.0.0.1", "1", "r", true);
  EXPECT_EQ(connection.Url(), "http://127.0.0.1:1/r?uniqueValue=w");

  SetCurrentServerInfo(agentdetails::ServerInfo{});
  details = saved;
}

}  // namespace
}  // namespace qvutils
