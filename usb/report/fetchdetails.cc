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

namespace {

const std::string kProgram = "qvusbreport";

}  // namespace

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

std::vector<Usbsummary> InitializeSettings(const std::string& argument, const std::vector<std::string>& args,
                                           qvutils::RunLock& instance) {
  // A failure here is logged by the library; the send then fails and says so.
  (void)qvutils::InitializeAgentSettings();
  logger::StartLoggingToFile("qvusb", qvutils::agentdetails::AgentDirectoryPath(), false, "");
  logger::SetCommonLogger("qvusb");
  logger::CommonLogger().Println("Entered Main");
  logger::CommonLogger().Println("Received Arguments :", args);

  // The lock, not a count of instances, decides: two reporters that counted each other would
  // both give way and the server would hear nothing.
  instance = qvutils::TakeRunLock(kProgram);
  if (instance.state == qvutils::RunLock::State::Busy) {
    // The holder among the instances that run: the processes that run this program, not those
    // whose command line names it.
    std::vector<std::string> others = qvutils::GetPidOfAllInstancesOfProcess(kProgram).Pids;
    std::erase(others, qvutils::GetCurrentPid());
    logger::CommonLogger().Println("Process Already Running as ID :", others);
    return {};
  }
  if (instance.state == qvutils::RunLock::State::Failed) {
    // Better a report that may come twice than none.
    logger::CommonLogger().Println("Unable to take the instance lock, reporting all the same :", instance.failure);
  }

  qvutils::InitializeServerInfo();
  qvutils::InitializeSystemDetailsFromFile(qvutils::SystemDetailsRecord());

  return {MakeSummary(argument, qvutils::SystemDetailsRecord().M_qvAgentResourceId)};
}

}  // namespace qvusbreport::fetchdetails
