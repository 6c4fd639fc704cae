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
#include "usb/service/report.h"

namespace unblock {

namespace {

namespace logger = qvutils::logger;
using hostutil::IsPathExists;
using hostutil::RunCommand;
using logger::CommonLogger;
using usbservice::kDaemonName;

}  // namespace

void RunUsbReport() { usbservice::RunReportProgram("unblock", "Running comand : qvusbreport"); }

int Main(const std::vector<std::string>& args) {
  // Everything made below is root's; none of it may take wider bits from the caller's umask.
  umask(022);
  // An empty directory does not stop the run: the service is still deregistered and reported.
  const hostutil::TextResult found = hostutil::getAgentInstalledDirectory();
  usbservice::SetAgentDirectory(found.Text);
  const usbservice::UsbPaths& usb = usbservice::CurrentUsbPaths();

  usbservice::StartProgramLog(found.Text, args);

  CommonLogger().Println("killing all running process of ", kDaemonName);
  if (!hostutil::GetPidOfAllInstancesOfProcess(kDaemonName).NotRunning) {
    CommonLogger().Println(kDaemonName, " exe is running.");
    hostutil::KillAllProceesWithName(kDaemonName);
  }

  const usbservice::Error deregistered = usbservice::QvUsbServiceDeRegister();
  if (deregistered.Code != 0) {
    CommonLogger().Println("Unable to De-Register Usb Service");
    return deregistered.Code;
  }
  CommonLogger().Println("Successfully De-Registered Usb Service");

  CommonLogger().Println("Removing the usb file in agent Usb data folder");
  if (usb.Known()) {
    RunCommand("rm", {"-f", usb.DaemonCommand});
    RunCommand("rm", {"-f", usb.PolicyFile});
  } else {
    // Without an agent directory the bare names would hit the unpacked copies in the working
    // directory, which a later installation needs.
    CommonLogger().Println("Agent Usb data folder not known, nothing removed");
  }

  if (IsPathExists(usbservice::kReportProgram)) {
    RunUsbReport();
  } else {
    CommonLogger().Println("Usb report binary not found");
  }

  usbservice::EndProgramLog();
  return 0;
}

}  // namespace unblock
