#include "usb/setup/flow.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "hostutil/agentdir.h"
#include "hostutil/command.h"
#include "hostutil/fileio.h"
#include "hostutil/process.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"
#include "usb/service/definitions.h"
#include "usb/service/names.h"
#include "usb/service/programlog.h"
#include "usb/service/registration.h"
#include "usb/service/report.h"
#include "usb/service/runsignals.h"

namespace usbsetup {

namespace {

namespace logger = qvutils::logger;
using hostutil::IsPathExists;
using hostutil::RunCommand;
using logger::CommonLogger;
using usbservice::kDaemonName;
using usbservice::kPolicyFileName;

// mkdir -p with 0755 for every directory made; the first failure's text, or empty.
std::string makeDirectories(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return qvutils::OsErrorText("mkdir", prefix, errno);
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return qvutils::OsErrorText("mkdir", path, ENOTDIR);
  }
  return {};
}

// Ends the run when an interrupt or termination asked it to stop; where says at which point.
void stopIfAsked(const std::string& where) {
  if (usbservice::StopSignal() != 0) {
    usbservice::EndAfterStop(where, "Run ./usbsetup again to complete the installation");
  }
}

}  // namespace

bool IsServiceRunning() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (usbservice::IsSystemdPresent()) {
    // "inactive" or "failed" comes with a non-zero status: the state is logged either way.
    const auto state = hostutil::RunProgram("systemctl", {"is-active", usbservice::kSystemdServiceName});
    CommonLogger().Println("Agent Service state using SystemD :", hostutil::OutputOf(state));
    return qvutils::StatusOf(state).Ok();
  }
  const std::string status = hostutil::OutputOf(hostutil::RunProgram(usbservice::kInitScript, {"status"}));
  CommonLogger().Println("Agent Service status using SystemVInit :", status);
  return status.rfind("Running : ", 0) == 0;
}

bool RunUsbReport(std::chrono::milliseconds reportBound) {
  return usbservice::RunReportProgram("block", "Running command : qvusbreport", reportBound);
}

int RegisterAndStartService(const ServiceOperations& operations) {
  const usbservice::Error registered = operations.Register();
  stopIfAsked("during the service registration, before its start");
  if (!registered.Ok()) {
    CommonLogger().Println("Error in registering USB service");
    return 1;
  }
  CommonLogger().Println("Successfully Registered USB service");
  const usbservice::Error started = operations.Start();
  stopIfAsked("during the service start");
  if (!started.Ok()) {
    CommonLogger().Println("Error in starting USB service");
    return 1;
  }
  // A stop asked for from here on waits for the check: the installation is complete.
  if (!operations.Running()) {
    CommonLogger().Println("USB service is not running after its start");
    return 1;
  }
  CommonLogger().Println("USB service started successfully");
  return 0;
}

int Main(const std::vector<std::string>& args, std::chrono::milliseconds reportBound) {
  // A hangup (the session that started the run went away) does not stop it half way; an
  // interrupt stops it at the next step, which then says what it left.
  usbservice::TakeRunSignals();
  // Everything made below is root's; none of it may take wider bits from the caller's umask.
  umask(022);
  const hostutil::AgentDirectoryFound found = hostutil::getAgentInstalledDirectory();
  if (found.Directory.empty()) {
    // The log is not started yet, so this line is dropped and no log file is written.
    CommonLogger().Println("Failed to get Agent installed Path");
    return 1;
  }
  usbservice::SetAgentDirectory(found.Directory);
  const usbservice::UsbPaths& usb = usbservice::CurrentUsbPaths();

  usbservice::StartProgramLog("usbsetup", found.Directory, args);

  // No service can run a daemon from this path; refuse before the server is told "block" and
  // before anything is killed or copied.
  if (!usbservice::IsUsableDaemonCommand(usb.DaemonCommand)) {
    CommonLogger().Println("Daemon path cannot be used in a service definition :", usb.DaemonCommand);
    return 1;
  }

  if (!IsPathExists(usb.DataDirectory)) {
    const std::string failure = makeDirectories(usb.DataDirectory);
    if (!failure.empty()) {
      CommonLogger().Println("Error while creating directory -", usb.DataDirectory, ":", failure);
    }
  }
  // The ends with status 1 stop at once, without the closing lines of a normal end.
  if (!IsPathExists(kDaemonName)) {
    CommonLogger().Println(kDaemonName, " file not found");
    return 1;
  }
  if (!IsPathExists(kPolicyFileName)) {
    CommonLogger().Println("usb.json file not found");
    return 1;
  }
  // The server hears "block" before the daemon is copied and started, while a daemon that runs
  // already goes on blocking: the report may wait minutes for an unreachable server.
  bool reported = true;
  if (IsPathExists(usbservice::kReportProgram)) {
    reported = RunUsbReport(reportBound);
  } else {
    CommonLogger().Println("Usb report binary not found");
  }
  stopIfAsked(reported ? "before anything was replaced" : "before anything was replaced, report not finished");

  // Stopped right before their file is replaced, so the endpoint is unblocked only for the copy,
  // the registration and the start.
  if (!hostutil::GetPidOfAllInstancesOfProcess(kDaemonName).NotRunning) {
    CommonLogger().Println(kDaemonName, " exe is already running.");
    hostutil::KillAllProceesWithName(kDaemonName);
  }
  stopIfAsked("after the running daemons were stopped, before the files were replaced");

  CommonLogger().Println("Moving the USB files to agent Usb data folder");
  (void)RunCommand("cp", {"-f", kDaemonName, usb.DataDirectory});
  (void)RunCommand("cp", {"-f", kPolicyFileName, usb.DataDirectory});
  (void)RunCommand("chmod", {"+x", usb.DaemonCommand});
  stopIfAsked("during the copy of the files, before the service was registered");

  // The ends with status 1 stop at once, without the closing lines of a normal end.
  if (RegisterAndStartService() != 0) return 1;

  usbservice::EndProgramLog();
  return 0;
}

}  // namespace usbsetup
