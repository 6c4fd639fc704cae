// Turning the server information into an HTTP connection's settings: the protocol, proxy and TLS
// fields a connection reads, the agent's identity parameters, and the authentication token held
// in the server information. The request loops call these before every attempt; the first call
// also makes the process-wide records the connection package's default sources.
#pragma once

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/http/connection.h"

namespace qvutils {

// The fields of info that a connection reads.
[[nodiscard]] http::ServerSettings ConnectionSettings(const agentdetails::ServerInfo& info);

// HttpConnection's InitSettings and SetProtocol for the server information info.
void InitSettings(http::HttpConnection& connection, const agentdetails::ServerInfo& info, bool isDs);
void SetProtocol(http::HttpConnection& connection, const agentdetails::ServerInfo& info, bool isDs);

// Decrypts the token held in M_value1 and M_value2 (a fresh master key, empty salt) and gives it
// to the connection as its basic-auth credentials ("1", token).
void SetAuthTokenFromServerInfo(http::HttpConnection& connection, const agentdetails::ServerInfo& info);

}  // namespace qvutils
