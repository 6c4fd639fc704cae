// What the POST and GET loops over a server's five addresses share: the address of a slot, the
// last access name set on success, the texts of the credentials a refusal deletes, and the
// access-log entry of one attempt. Internal to httpsender.cc and httpgetter.cc.
#pragma once

#include <cstdint>
#include <string>

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/http/connection.h"
#include "qvutils/logger/accesslog.h"

namespace qvutils::requestloop {

inline constexpr const char* kAuthPropsRemoved =
    "Removing Auth-Props file. Will try getting again in the next request.";
inline constexpr const char* kCertificateRemoved =
    "Removing certificate file. Will try getting again in the next request.";

// The address in slot (0 to 4) of the DS's side or the management server's.
[[nodiscard]] const std::string& SlotAddress(const agentdetails::ServerInfo& info, bool ds, size_t slot);
// The side's last access name in the current server information.
void SetLastAccessName(bool ds, const std::string& address);

// The access-log entry of one attempt on the connection, without its response columns
// (status, content type, size): request is e.g. "GET files/a.bin".
[[nodiscard]] logger::HttpAccessLogEntry AttemptEntry(const http::HttpConnection& connection,
                                                      const std::string& address, const std::string& port,
                                                      const std::string& dsEnabled, int ifModifiedSinceMode,
                                                      std::string request, int64_t latencyMillis);

}  // namespace qvutils::requestloop
