/*
 * Installs the USB service and starts it, through systemd or through SysV init. UsbServiceRegister
 * writes the staging file, then copies and enables the unit; if systemd is absent, or the copy or
 * the enabling fails, it links the init script and the run-level entries instead. The bodies of
 * copying, registering and starting run inside guarded and report through result, which begins as
 * the unknown-fault error, so each way out has to set it. The run-level steps read process-wide
 * directories that InitializeDirectories must have set before.
 */
#include "usb/service/registration.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostutil/command.h"
#include "hostutil/fileio.h"
#include "qvutils/logger/logger.h"
#include "usb/service/definitions.h"
#include "usb/service/osdetect.h"
#include "usb/service/record.h"
#include "usb/service/runlevels.h"
#include "usb/service/sysvtool.h"

namespace usbservice {

namespace errors = qvutils::errors;
using hostutil::IsPathExists;
using hostutil::RunCommand;
using qvutils::logger::CommonLogger;

// A systemctl that cannot be started and one that exits non-zero both count as no systemd.
bool IsSystemdPresent() { return RunCommand("systemctl", {"--version"}).Ok(); }

// Installs a copy, not a link, so a later change of the staging unit has no effect until this runs
// again. Its failures carry the same error as copyServiceToInit; only the log tells the two apart.
Error copyServiceToSystemD(const Places& places) {
  return guarded([&](Error& result) {
    const std::string unitDirectory = places.System(kSystemdUnitDirectory);
    const std::string unitFile = places.System(kSystemdUnitFile);
    const std::string& staging = places.Usb.UnitStaging;
    if (IsPathExists(unitFile)) {
      CommonLogger().Println("Service Already Exists as :", unitDirectory);
      // Replaced below; the results do not matter, the write that follows decides.
      (void)RunCommand("systemctl", {"stop", kSystemdServiceName});
      (void)RunCommand("systemctl", {"disable", kSystemdServiceName});
      (void)RunCommand("rm", {"-f", unitFile});
    }
    // Also reached after an existing unit was removed, so this line may follow "Service Already
    // Exists" in the same run.
    CommonLogger().Println("USB Service Doesn't Exist at :", unitDirectory);
    CommonLogger().Println("Copying Service Unit From :", staging);
    // The text comes back trimmed: a staging file "\nnew unit\n" is installed as "new unit".
    errors::Result<std::string> read = hostutil::ReadFileTrim(staging);
    if (!read) {
      CommonLogger().Println("Unable to read the Service Unit File At :", staging, RecordText(read.error()));
      result = errors::CopyServiceToInitD;
      return;
    }
    // Root's service manager runs what the unit says: only root may ever write to it.
    Error written = hostutil::WriteToFileTrim(unitFile, *read, kUnitFileMode);
    if (!written.Ok()) {
      CommonLogger().Println("Unable to write to the Service Unit File At :", unitFile, RecordText(written));
      result = errors::CopyServiceToInitD;
      return;
    }
    CommonLogger().Println("Successfully Copied Service Handler to :", unitDirectory);
    result = errors::NoError;
  });
}

// Links the init entry to the staging script, where the systemd route copies. Rewriting the
// staging script is therefore enough to update an installed service, and an entry whose target
// exists is left alone.
Error copyServiceToInit(const Places& places) {
  return guarded([&](Error& result) {
    const std::string initDirectory = places.System(kInitDirectory);
    const std::string initScript = places.System(kInitScript);
    const std::string& staging = places.Usb.ScriptStaging;
    // An existing entry links to the staging script, so the script just written takes effect.
    if (IsPathExists(initScript)) {
      CommonLogger().Println("Service Already Exists as :", initDirectory);
      result = errors::NoError;
      return;
    }
    // An entry whose target is gone (a staging script removed by hand) is replaced, not kept.
    if (hostutil::IsEntryExists(initScript)) {
      CommonLogger().Println("Removing Dangling Service Entry :", initScript);
      // errno is saved at once, before another call can change it. ENOENT means the entry vanished
      // after the test above, which is the state wanted here, so it is no failure.
      const int err = unlink(initScript.c_str()) == 0 ? 0 : errno;
      if (err != 0 && err != ENOENT) {
        CommonLogger().Println("Unable to Remove Dangling Service Entry :", initScript, std::strerror(err));
        result = errors::CopyServiceToInitD;
        return;
      }
    }
    CommonLogger().Println("USB Service Doesn't Exist at :", initDirectory);
    CommonLogger().Println("Copying Service Handler From :", staging);
    // Checked beforehand because ln -s links to a missing target without complaint and would leave
    // a dangling entry.
    if (!IsPathExists(staging)) {
      CommonLogger().Println("Service Handler Doesn't Exist At :", staging);
      result = errors::CopyServiceToInitD;
      return;
    }
    (void)RunCommand("chmod", {"+x", staging});
    // Without -f, ln refuses a name that is already taken.
    const auto linked = RunCommand("ln", {"-s", staging, initScript});
    if (!linked) {
      CommonLogger().Println("Unable to Link Service Handler to :", initScript, RecordText(linked.error()));
      result = errors::CopyServiceToInitD;
      return;
    }
    CommonLogger().Println("Successfully Copied Service Handler to :", initDirectory);
    result = errors::NoError;
  });
}

// Needs the layout from InitializeDirectories. The lambda ignores the level, as a failure at any
// startup level gives the same message and error.
Error registerServiceForStartup(const Places& places) {
  return WalkRunLevelLinks(
      places, StartupLinks(CurrentRunLevelDirectories()), true,
      [](int) {
        return RunLevelFailure{"Unable to Create Startup Link :", errors::RegisterServiceStartup};
      },
      "Successfully Registered Service for Startup");
}

// Goes through levels 0, 1 and 6 of the layout, each with its own message on failure.
Error registerServiceForShutdown(const Places& places) {
  return WalkRunLevelLinks(
      places, ShutdownLinks(CurrentRunLevelDirectories()), true,
      [](int level) {
        // Level 1 reports the startup error, unlike 0 and 6. registerWithInit tests for the
        // shutdown error after this step, so a level 1 failure does not take its early return.
        switch (level) {
          case 0:
            return RunLevelFailure{"Unable to Create Shutdown Link :", errors::RegisterServiceShutdown};
          case 1:
            return RunLevelFailure{"Unable to Create Startup Link :", errors::RegisterServiceStartup};
          default:
            return RunLevelFailure{"Unable to Create Reboot Link :", errors::RegisterServiceShutdown};
        }
      },
      "Successfully Registered Service for Shutdown");
}

namespace {

// The SysV registration, also the fall-back when systemd fails.
void registerWithInit(const Places& places, Error& result) {
  // Has to precede the two link steps, which take their directories from the layout set here.
  InitializeDirectories(places.Root);
  // With false the init script is staged instead of the unit. On the fall-back route both staging
  // files exist afterwards.
  result = updateVavidevedPathInServiceFile(false, places.Usb);
  if (!result.Ok()) {
    CommonLogger().Println("Failed to update qvservice file path in Service file");
    return;
  }
  result = copyServiceToInit(places);
  if (result.Code == errors::CopyServiceToInitD.Code) {
    CommonLogger().Println(result.Message);
    return;
  }
  result = registerServiceForStartup(places);
  if (result.Code == errors::RegisterServiceStartup.Code) {
    CommonLogger().Println(result.Message);
    return;
  }
  result = registerServiceForShutdown(places);
  if (result.Code == errors::RegisterServiceShutdown.Code) {
    CommonLogger().Println(result.Message);
    return;
  }
  // The links made above start the service where the boot runs them in name order; a boot by
  // dependencies runs what the system's tool has recorded. A failed installation is not entered.
  if (result.Ok()) RegisterWithSysVTool(places);
  // A missing level 1 link (error 101) ends here too and is returned as it is.
  CommonLogger().Println("Exiting VaVidevedRegister");
}

}  // namespace

// A failure to write the staging unit ends the registration at once, whereas a failed copy or
// enable goes on to SysV init.
Error UsbServiceRegister(const Places& places, const ServiceSteps& steps) {
  return guarded([&](Error& result) {
    CommonLogger().Println("Entered UsbServiceRegister");
    if (steps.SystemdPresent()) {
      result = updateVavidevedPathInServiceFile(true, places.Usb);
      if (!result.Ok()) {
        CommonLogger().Println("Failed to update qvservice file path in Service file");
        return;
      }
      result = copyServiceToSystemD(places);
      if (!result.Ok()) {
        // No return here: control drops to registerWithInit, whose first step replaces this error.
        CommonLogger().Println("Unable to copy the SystemD Service Unit file to", places.System(kSystemdUnitDirectory));
      } else {
        // The unit is enabled by its full path, while stop, disable and start use the service
        // name.
        if (RunCommand("systemctl", {"enable", places.System(kSystemdUnitFile)}).Ok()) {
          CommonLogger().Println("SystemD Service Registration completed using systemctl");
          result = errors::NoError;
          return;
        }
        CommonLogger().Println("Unable to register service using SystemD");
      }
    }
    registerWithInit(places, result);
  });
}

// Asks for systemd anew and does not know which route registered the service. After a failed
// enable the service is linked into SysV init, yet it is started through systemctl.
Error StartQvUsbService(const Places& places, const ServiceSteps& steps) {
  return guarded([&](Error& result) {
    CommonLogger().Println("Starting Agent Service");
    if (!steps.SystemdPresent()) {
      // Success means that the script was launched; its own exit status is not seen here.
      Error started = hostutil::RunCommandAtBackground(places.System(kInitScript), {"start"});
      if (!started.Ok()) {
        CommonLogger().Println("Agent Service failed to start using SystemVInit ", RecordText(started));
        result = errors::StartAgentService;
        return;
      }
      CommonLogger().Println("Agent Service started successfully using SystemVInit");
      result = errors::NoError;
      return;
    }
    // Waits for systemctl, so its exit status decides the result.
    const auto started = RunCommand("systemctl", {"start", kSystemdServiceName});
    if (!started) {
      CommonLogger().Println("Agent Service failed to start using SystemD ", RecordText(started.error()));
      result = errors::StartAgentService;
      return;
    }
    CommonLogger().Println("Agent Service started successfully using SystemD");
    result = errors::NoError;
  });
}

// These forms fetch LivePlaces() at each call and pass it to the overloads above; the steps keep
// their defaults.
Error UsbServiceRegister() { return UsbServiceRegister(LivePlaces()); }
Error StartQvUsbService() { return StartQvUsbService(LivePlaces()); }
Error copyServiceToSystemD() { return copyServiceToSystemD(LivePlaces()); }
Error copyServiceToInit() { return copyServiceToInit(LivePlaces()); }
Error registerServiceForStartup() { return registerServiceForStartup(LivePlaces()); }
Error registerServiceForShutdown() { return registerServiceForShutdown(LivePlaces()); }

}  // namespace usbservice
