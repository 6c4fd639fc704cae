#include "usb/report/fetchdetails.h"

#include <map>

#include "qvutils/agentdetails/settings.h"
#include "qvutils/agentsettings.h"
#include "qvutils/commondatacollector.h"
#include "qvutils/logger/logger.h"
#include "qvutils/processes.h"
#include "qvutils/serverinfofiles.h"
#include "qvutils/urlparser/urlparser.h"

namespace qvusbreport::fetchdetails {

namespace logger = qvutils::logger;

Usbsummary MakeSummary(const std::string& argument, const std::string& resourceId) {
  Usbsummary summary{"", "1", "--", "", "", "--"};
  if (argument == "block") {
    summary.Blocked_list = "2";
  } else {
    summary.Unblocked_list = "2";
  }
  summary.ResourceId = resourceId;
  return summary;
}

std::string ReportResource(const qvutils::agentdetails::SystemDetails& details,
                           const qvutils::agentdetails::ServerInfo& info) {
  // A sorted map gives the server the names in byte order whatever order they are added in.
  const std::map<std::string, std::string> query = {
      {"computer", details.M_localMachineName},   {"customerId", info.M_qvCustomerId},
      {"domain", info.M_domainNetbiosName},        {"remoffId", info.M_remoteOfficeId},
      {"resourceid", details.M_qvAgentResourceId},
  };
  std::string resource = "usbreport?actionToCall=2&";
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) resource += '&';
    first = false;
    resource += qvutils::urlparser::EncodeUrlParamAndReplace(name, "", "");
    resource += '=';
    resource += qvutils::urlparser::EncodeUrlParamAndReplace(value, "", "");
  }
  return resource;
}

std::vector<Usbsummary> InitializeSettings(const std::string& argument, const std::vector<std::string>& args) {
  // A failure here is logged by the library; the send then fails and says so.
  (void)qvutils::InitializeAgentSettings();
  logger::StartLoggingToFile("qvusb", qvutils::agentdetails::AgentDirectoryPath(), false, "");
  logger::SetCommonLogger("qvusb");
  logger::CommonLogger().Println("Entered Main");
  logger::CommonLogger().Println("Received Arguments :", args);

  const qvutils::PidsResult running = qvutils::GetPidOfAllInstancesOfProcess("qvusbreport");
  if (running.Pids.size() > 1) {
    logger::CommonLogger().Println("Process Already Running as ID :", running.Pids);
    return {};
  }

  qvutils::InitializeServerInfo();
  qvutils::InitializeSystemDetailsFromFile(qvutils::SystemDetailsRecord());

  return {MakeSummary(argument, qvutils::SystemDetailsRecord().M_qvAgentResourceId)};
}

}  // namespace qvusbreport::fetchdetails
