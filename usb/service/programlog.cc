#include "usb/service/programlog.h"

#include "qvutils/logger/logger.h"
#include "usb/about/about.h"

namespace usbservice {

namespace logger = qvutils::logger;

void StartProgramLog(const std::string& program, const std::string& agentDirectory,
                     const std::vector<std::string>& args) {
  logger::StartLoggingToFile(kProgramLogName, agentDirectory, false, "");
  logger::SetCommonLogger(kProgramLogName);
  // Which program and build wrote the run comes first: usbsetup and unblock share the log.
  logger::CommonLogger().Println(qvabout::VersionLine(program));
  logger::CommonLogger().Println("Started logging");
  logger::CommonLogger().Println("Entered Main");
  logger::CommonLogger().Println("Received Arguments :", args);
}

void EndProgramLog() {
  logger::CommonLogger().Println("Ended logging");
  logger::EndLoggingToFile(kProgramLogName);
}

}  // namespace usbservice
