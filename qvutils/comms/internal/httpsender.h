// The HTTP sender unit: the POST loops over the management server's addresses (or a
// distribution server's when routed), with fail-over and the statuses that delete a credential.
// The public send built on them (recovery, access-log flush, persisting what was learnt about
// the server) is in requests.h.
#pragma once

#include <string>

#include "qvutils/comms/internal/requestloop.h"
#include "qvutils/http/connection.h"

namespace qvutils {

// The caller's connection is already equipped (GetAuthTokenAndCertificate); the answer of the
// first address that gives 200 goes to response. No access-log line.
LoopOutcome IterateSendAndReadResponse(http::HttpConnection& connection, const std::string& resource,
                                       int contentTypeSelector, const std::string& body, std::string& response);

// The public send's loop on an equipped connection: an access-log line per attempt, "No Error"
// 0 on 200, 211 at once on 404, else 202.
LoopOutcome IterateSendWithAccessLog(http::HttpConnection& connection, const std::string& resource,
                                     int contentTypeSelector, const std::string& body);

}  // namespace qvutils
