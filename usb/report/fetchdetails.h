// The reporter's summary: the one record the server learns from ("block" or not), its request
// body and resource, and InitializeSettings, which starts the library and the log and builds it.
#pragma once

#include <string>
#include <vector>

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/base/jsonrecord.h"
#include "qvutils/store/locks.h"

namespace qvusbreport::fetchdetails {

struct Usbsummary {
  std::string Blocked_list;
  std::string ConfigType;
  std::string DomainName;
  std::string ResourceId;
  std::string Unblocked_list;
  std::string UserName;
};
QV_JSON_RECORD(Usbsummary, QV_JSON_FIELD(Blocked_list, "blocked_list"), QV_JSON_FIELD(ConfigType, "configType"),
               QV_JSON_FIELD(DomainName, "domainName"), QV_JSON_FIELD(ResourceId, "resourceId"),
               QV_JSON_FIELD(Unblocked_list, "unblocked_list"), QV_JSON_FIELD(UserName, "userName"))

// The summary for a lower-cased argument: "block" marks the computer blocked, anything else
// unblocked.
[[nodiscard]] Usbsummary MakeSummary(const std::string& argument, const std::string& resourceId);

// "usbreport?actionToCall=2&" and the computer's identity, query-escaped, names in byte order.
[[nodiscard]] std::string ReportResource(const qvutils::agentdetails::SystemDetails& details,
                                         const qvutils::agentdetails::ServerInfo& info);

// Starts the library (agent settings, the "qvusb" log, server information, system details) and
// returns the one summary for argument, or none when another instance is running. args is the
// whole command line, logged as received. instance receives the reporter's run lock, which the
// caller keeps until the report is sent: of several reporters started together, the one that
// holds it reports, the others find it busy and return none.
[[nodiscard]] std::vector<Usbsummary> InitializeSettings(const std::string& argument,
                                                         const std::vector<std::string>& args,
                                                         qvutils::RunLock& instance);

}  // namespace qvusbreport::fetchdetails
