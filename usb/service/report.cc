/*
 * Starts the report program under a time limit and reduces its outcome to log lines and one bool,
 * which tells callers only whether it ran to its own end.
 */
#include "usb/service/report.h"

#include "hostutil/command.h"
#include "qvutils/logger/logger.h"
#include "usb/service/runsignals.h"

namespace usbservice {

bool RunReportProgram(const std::string& word, const char* logLine, std::chrono::milliseconds bound) {
  (void)hostutil::RunCommand("chmod", {"+x", kReportProgram});
  // Tested after the chmod and right before the start, so a stop taken up to here launches
  // nothing.
  if (StopSignal() != 0) return false;
  qvutils::logger::CommonLogger().Println(logLine);
  const auto ran = hostutil::RunProgram("./" + kReportProgram, {word}, qvutils::RunOptions::Bounded(bound));
  if (ran && ran->timedOut) {
    // The cast drops fractions: the default bound logs as 600, a bound of 1500 ms as 1.
    qvutils::logger::CommonLogger().Println("Usb report did not end within",
                                            std::chrono::duration_cast<std::chrono::seconds>(bound).count(),
                                            "seconds. Ended it and going on");
  }
  // Status 1: the report was not posted; the log says so, the caller goes on.
  const qvutils::errors::Error status = qvutils::StatusOf(ran);
  qvutils::logger::CommonLogger().Println("Usb report exit status :", status.Ok() ? "0" : status.Message);
  return ran && !ran->timedOut && !ran->signaled;
}

}  // namespace usbservice
