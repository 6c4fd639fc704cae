#include "usb/service/report.h"

#include "hostutil/command.h"
#include "qvutils/logger/logger.h"

namespace usbservice {

void RunReportProgram(const std::string& word, const char* logLine) {
  hostutil::RunCommand("chmod", {"+x", kReportProgram});
  qvutils::logger::CommonLogger().Println(logLine);
  const hostutil::TextResult ran = hostutil::RunCommand("./" + kReportProgram, {word});
  // Status 1: the report was not posted; the log says so, the caller goes on.
  qvutils::logger::CommonLogger().Println("Usb report exit status :", ran.Result.Ok() ? "0" : ran.Result.Message);
}

}  // namespace usbservice
