// Turning the server information into an HTTP connection's settings: the protocol, proxy and TLS
// fields a connection reads, the sources every connection of the library is made with (the
// process-wide records), and the authentication token held in the server information. The
// request loops call these before every attempt.
#pragma once

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/http/connection.h"

namespace qvutils {

// The fields of info that a connection reads.
[[nodiscard]] http::ServerSettings ConnectionSettings(const agentdetails::ServerInfo& info);

// What a connection of the library reads of the records above it: the process-wide current
// server information and the agent's system details, as they are at each request. Every
// connection comms/ makes is made with these: http::HttpConnection connection(ProcessRecords()).
[[nodiscard]] http::Sources ProcessRecords();

// HttpConnection's InitSettings and SetProtocol for the server information info.
void InitSettings(http::HttpConnection& connection, const agentdetails::ServerInfo& info, bool isDs);
void SetProtocol(http::HttpConnection& connection, const agentdetails::ServerInfo& info, bool isDs);

// Decrypts the token held in M_value1 and M_value2 (a fresh master key, empty salt) and gives it
// to the connection as its basic-auth credentials ("1", token).
void SetAuthTokenFromServerInfo(http::HttpConnection& connection, const agentdetails::ServerInfo& info);

}  // namespace qvutils
