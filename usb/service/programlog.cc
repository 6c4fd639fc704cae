#include "usb/service/programlog.h"

#include "qvutils/logger/logger.h"

namespace usbservice {

namespace logger = qvutils::logger;

void StartProgramLog(const std::string& agentDirectory, const std::vector<std::string>& args) {
  logger::StartLoggingToFile(kProgramLogName, agentDirectory, false, "");
  logger::SetCommonLogger(kProgramLogName);
  logger::CommonLogger().Println("Started logging");
  logger::CommonLogger().Println("Entered Main");
  logger::CommonLogger().Println("Received Arguments :", args);
}

void EndProgramLog() {
  logger::CommonLogger().Println("Ended logging");
  logger::EndLoggingToFile(kProgramLogName);
}

}  // namespace usbservice
