#include "usb/service/report.h"

#include "hostutil/command.h"
#include "qvutils/logger/logger.h"

namespace usbservice {

void RunReportProgram(const std::string& word, const char* logLine) {
  hostutil::RunCommand("chmod", {"+x", kReportProgram});
  qvutils::logger::CommonLogger().Println(logLine);
  hostutil::RunCommand("./" + kReportProgram, {word});
}

}  // namespace usbservice
