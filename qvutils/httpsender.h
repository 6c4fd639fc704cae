// The HTTP sender unit: POSTing a body to the management server (directly, or routed through a
// distribution server) with fail-over over its addresses, certificate recovery, access logging
// and the persisting of what was learnt about the server. Works on the process's current
// server information, as the getter unit does (httpgetter.h).
#pragma once

#include <string>

#include "qvutils/errors/errors.h"
#include "qvutils/http/connection.h"

namespace qvutils {

// The caller's connection is already equipped (GetAuthTokenAndCertificate); the answer of the
// first address that gives 200 goes to response. No access-log line.
[[nodiscard]] errors::Error IterateSendAndReadResponse(http::HttpConnection& connection, const std::string& resource,
                                                       int contentTypeSelector, const std::string& body,
                                                       std::string& response);

// The public send: "No Error" 0 on 200, 211 on 404 (no further address), else 202.
[[nodiscard]] errors::Error Send(const std::string& resource, int contentTypeSelector, const std::string& body);

}  // namespace qvutils
