#include "usb/report/fetchdetails.h"

#include <map>

#include "qvutils/agentdetails/settings.h"
#include "qvutils/comms/commondatacollector.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentsettings.h"
#include "qvutils/store/processes.h"
#include "qvutils/store/serverinfofiles.h"
#include "qvutils/urlparser/urlparser.h"
#include "usb/about/about.h"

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
  // The names reach the server in byte order whatever order they are given in.
  return "usbreport?actionToCall=2&" + qvutils::urlparser::EncodeQuery({
                                           {"computer", details.M_localMachineName},
                                           {"customerId", info.M_qvCustomerId},
                                           {"domain", info.M_domainNetbiosName},
                                           {"remoffId", info.M_remoteOfficeId},
                                           {"resourceid", details.M_qvAgentResourceId},
                                       });
}

std::vector<Usbsummary> InitializeSettings(const std::string& argument, const std::vector<std::string>& args,
                                           qvutils::RunLock& instance) {
  // A failure here is logged by the library; the send then fails and says so.
  (void)qvutils::InitializeAgentSettings();
  logger::StartLoggingToFile("qvusb", qvutils::agentdetails::AgentDirectoryPath(), false, "");
  logger::SetCommonLogger("qvusb");
  // Which build wrote the log comes first.
  logger::CommonLogger().Println(qvabout::VersionLine(kProgram));
  logger::CommonLogger().Println("Entered Main");
  logger::CommonLogger().Println("Received Arguments :", args);

  // The lock, not a count of instances, decides: two reporters that counted each other would
  // both give way and the server would hear nothing.
  instance = qvutils::TakeRunLock(kProgram);
  if (instance.state == qvutils::RunLock::State::Busy) {
    // The holder among the instances that run: the processes that run this program, not those
    // whose command line names it.
    std::vector<std::string> others =
        qvutils::GetPidOfAllInstancesOfProcess(kProgram).value_or(std::vector<std::string>{});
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
