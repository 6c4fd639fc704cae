#include "usb/service/report.h"

#include "hostutil/command.h"
#include "qvutils/logger/logger.h"

namespace usbservice {

void RunReportProgram(const std::string& word, const char* logLine, std::chrono::milliseconds bound) {
  hostutil::RunCommand("chmod", {"+x", kReportProgram});
  qvutils::logger::CommonLogger().Println(logLine);
  const hostutil::BoundedResult ran = hostutil::RunCommandWithin("./" + kReportProgram, {word}, bound);
  if (ran.TimedOut) {
    qvutils::logger::CommonLogger().Println("Usb report did not end within",
                                            std::chrono::duration_cast<std::chrono::seconds>(bound).count(),
                                            "seconds. Ended it and going on");
  }
  // Status 1: the report was not posted; the log says so, the caller goes on.
  qvutils::logger::CommonLogger().Println("Usb report exit status :",
                                          ran.Result.Result.Ok() ? "0" : ran.Result.Result.Message);
}

}  // namespace usbservice
