#include "usb/unblock/flow.h"

#include <sys/stat.h>

#include "hostutil/agentdir.h"
#include "hostutil/command.h"
#include "hostutil/fileio.h"
#include "hostutil/process.h"
#include "qvutils/logger/logger.h"
#include "usb/service/deregistration.h"
#include "usb/service/names.h"
#include "usb/service/programlog.h"
#include "usb/service/record.h"
#include "usb/service/report.h"
#include "usb/service/runsignals.h"

namespace unblock {

namespace {

namespace logger = qvutils::logger;
using hostutil::IsPathExists;
using hostutil::RunCommand;
using logger::CommonLogger;
using usbservice::kDaemonName;

// Ends the run when an interrupt or termination asked it to stop; where says at which point.
void stopIfAsked(const std::string& where) {
  if (usbservice::StopSignal() != 0) {
    usbservice::EndAfterStop(where, "Run ./unblock again to complete the removal");
  }
}

}  // namespace

bool RunUsbReport(std::chrono::milliseconds bound) {
  return usbservice::RunReportProgram("unblock", "Running comand : qvusbreport", bound);
}

int RemoveService(const RemovalSteps& steps) {
  const usbservice::Error deregistered = steps.DeRegister();
  stopIfAsked("during the removal of the service, before the files were removed");
  if (!deregistered.Ok()) {
    if (deregistered == qvutils::errors::UnknownPanic) {
      CommonLogger().Println("De-Registration of Usb Service stopped by an unexpected fault :",
                             usbservice::RecordText(deregistered));
    }
    CommonLogger().Println("Unable to De-Register Usb Service");
    return qvutils::errors::ExitStatus(deregistered);
  }
  CommonLogger().Println("Successfully De-Registered Usb Service");

  const usbservice::UsbPaths& usb = usbservice::CurrentUsbPaths();
  CommonLogger().Println("Removing the usb file in agent Usb data folder");
  if (usb.Known()) {
    (void)RunCommand("rm", {"-f", usb.DaemonCommand});
    (void)RunCommand("rm", {"-f", usb.PolicyFile});
  } else {
    // Without an agent directory the bare names would hit the unpacked copies in the working
    // directory, which a later installation needs.
    CommonLogger().Println("Agent Usb data folder not known, nothing removed");
  }

  stopIfAsked("during the removal of the files, before the report");

  if (IsPathExists(usbservice::kReportProgram)) {
    // Ended by a stop: the removal is complete, but the server was not told.
    if (!RunUsbReport(steps.ReportBound))
      stopIfAsked("after the service and the files were removed, report not finished");
  } else {
    CommonLogger().Println("Usb report binary not found");
  }
  return 0;
}

int Main(const std::vector<std::string>& args, const RemovalSteps& steps) {
  // A hangup (the session that started the run went away) does not stop it half way; an
  // interrupt stops it at the next step, which then says what it left.
  usbservice::TakeRunSignals();
  // Everything made below is root's; none of it may take wider bits from the caller's umask.
  umask(022);
  // An empty directory does not stop the run: the service is still deregistered and reported.
  const hostutil::AgentDirectoryFound found = hostutil::getAgentInstalledDirectory();
  usbservice::SetAgentDirectory(found.Directory);

  usbservice::StartProgramLog("unblock", found.Directory, args);

  CommonLogger().Println("killing all running process of ", kDaemonName);
  if (!hostutil::GetPidOfAllInstancesOfProcess(kDaemonName).NotRunning) {
    CommonLogger().Println(kDaemonName, " exe is running.");
    hostutil::KillAllProceesWithName(kDaemonName);
  }
  stopIfAsked("after the running daemons were stopped, before the service was removed");

  // A failure ends the run at once, without the closing lines of a normal end.
  if (const int status = RemoveService(steps); status != 0) return status;

  usbservice::EndProgramLog();
  return 0;
}

}  // namespace unblock
