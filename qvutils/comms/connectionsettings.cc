// The server information turned into a connection's settings and credentials, and the
// process-wide records as the sources of the library's connections.
#include "qvutils/comms/connectionsettings.h"

#include "qvutils/crypto/crypto.h"
#include "qvutils/store/serverinfofiles.h"

namespace qvutils {

// Texts are copied as they stand, with no parsing or defaults, because the connection compares the
// flags literally: "True" in M_inSecureSkipVerify does not switch verification off. A setting the
// connection starts to read must be copied here too, or it stays unset.
http::ServerSettings ConnectionSettings(const agentdetails::ServerInfo& info) {
  http::ServerSettings out;
  out.M_useProxyFromEnv = info.M_useProxyFromEnv;
  out.M_isProxyNeeded = info.M_isProxyNeeded;
  out.M_proxyServerName = info.M_proxyServerName;
  out.M_proxyUsername = info.M_proxyUsername;
  out.M_proxyPassword = info.M_proxyPassword;
  out.M_qvInstallTime = info.M_qvInstallTime;
  out.M_inSecureSkipVerify = info.M_inSecureSkipVerify;
  out.M_qvServerProtocol = info.M_qvServerProtocol;
  out.M_dsServerProtocol = info.M_dsServerProtocol;
  out.M_dsEnabled = info.M_dsEnabled;
  return out;
}

http::Sources ProcessRecords() {
  http::Sources sources;
  // Runs when the connection asks, not when it is made, so a record published later by
  // SetCurrentServerInfo is used without rebuilding the connection.
  sources.CurrentServerInfo = [] { return ConnectionSettings(CurrentServerInfoCopy()); };
  sources.SystemDetails = [] {
    const agentdetails::SystemDetails& details = SystemDetailsRecord();
    return http::AgentIdentity{details.M_qvAgentResourceId, details.M_uniqueValue};
  };
  return sources;
}

// The connection is given a snapshot of info, so a field changed afterwards has no effect until
// this is called again.
void InitSettings(http::HttpConnection& connection, const agentdetails::ServerInfo& info, bool isDs) {
  connection.InitSettings(ConnectionSettings(info), isDs);
}

void SetProtocol(http::HttpConnection& connection, const agentdetails::ServerInfo& info, bool isDs) {
  connection.SetProtocol(ConnectionSettings(info), isDs);
}

void SetAuthTokenFromServerInfo(http::HttpConnection& connection, const agentdetails::ServerInfo& info) {
  crypto::SecretText token = crypto::DecryptAuthToken(crypto::FetchMasterKey(), info.M_value1, info.M_value2, "");
  connection.SetBasicAuthDetails("1", std::string(token.view()));
}

}  // namespace qvutils
