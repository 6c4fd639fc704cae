// The pieces the POST and GET loops share (see requestloop.h).
#include "qvutils/comms/internal/requestloop.h"

#include <utility>

#include "qvutils/store/processes.h"
#include "qvutils/store/serverinfofiles.h"

namespace qvutils::requestloop {

// The result refers into info, so it lives only as long as that record. slot picks a member
// pointer from the side's table and is not range-checked: the caller keeps it below 5.
const std::string& SlotAddress(const agentdetails::ServerInfo& info, bool ds, size_t slot) {
  return info.*(ds ? agentdetails::DSAddressFields : agentdetails::ServerAddressFields)[slot];
}

void SetLastAccessName(bool ds, const std::string& address) {
  // Writes to the shared record, not to the copy postLoop walks, so address, a reference into that
  // copy, stays valid.
  WithCurrentServerInfo([&](agentdetails::ServerInfo& info) {
    (ds ? info.M_dsLastAccessName : info.M_qvServerLastAccessName) = address;
  });
}

logger::HttpAccessLogEntry AttemptEntry(const http::HttpConnection& connection, const std::string& address,
                                        const std::string& port, const std::string& dsEnabled, int ifModifiedSinceMode,
                                        std::string request, int64_t latencyMillis) {
  // Status, ContentType and Size keep their defaults unless the caller fills them, as
  // IterateSendWithAccessLog does once a response came.
  logger::HttpAccessLogEntry entry;
  entry.Process = GetCurrentlyRunningProcess();
  entry.ServerName = address;
  entry.Port = port;
  entry.Protocol = connection.GetServerProtocol();
  entry.Proxy = connection.CheckIfProxyEnabled() ? "Yes" : "No";
  entry.DsEnabled = dsEnabled;
  entry.IfModifiedSince = ifModifiedSinceMode;
  entry.Request = std::move(request);
  entry.Latency = latencyMillis;
  return entry;
}

}  // namespace qvutils::requestloop
