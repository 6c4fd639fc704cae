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

namespace unblock {

namespace {

namespace logger = qvutils::logger;
using hostutil::IsPathExists;
using hostutil::RunCommand;
using logger::CommonLogger;
using usbservice::kDaemonName;

}  // namespace

void RunUsbReport(std::chrono::milliseconds bound) {
  usbservice::RunReportProgram("unblock", "Running comand : qvusbreport", bound);
}

int RemoveService(const RemovalSteps& steps) {
  const usbservice::Error deregistered = steps.DeRegister();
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

  if (IsPathExists(usbservice::kReportProgram)) {
    RunUsbReport(steps.ReportBound);
  } else {
    CommonLogger().Println("Usb report binary not found");
  }
  return 0;
}

int Main(const std::vector<std::string>& args, const RemovalSteps& steps) {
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

  // A failure ends the run at once, without the closing lines of a normal end.
  if (const int status = RemoveService(steps); status != 0) return status;

  usbservice::EndProgramLog();
  return 0;
}

}  // namespace unblock
