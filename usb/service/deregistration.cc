#include "usb/service/deregistration.h"

#include <filesystem>
#include <system_error>

#include "hostutil/command.h"
#include "hostutil/fileio.h"
#include "qvutils/logger/logger.h"
#include "usb/service/osdetect.h"
#include "usb/service/record.h"
#include "usb/service/registration.h"
#include "usb/service/runlevels.h"
#include "usb/service/sysvtool.h"

namespace usbservice {

namespace errors = qvutils::errors;
using hostutil::IsPathExists;
using hostutil::RunCommand;
using qvutils::logger::CommonLogger;

Error removeServiceFromSystemD(const Places& places) {
  return guarded([&](Error& result) {
    const std::string unitDirectory = places.System(kSystemdUnitDirectory);
    const std::string unitFile = places.System(kSystemdUnitFile);
    if (!IsPathExists(unitFile)) {
      CommonLogger().Println("Service Doesn't Exist Already :", unitDirectory);
      result = errors::NoError;
      return;
    }
    if (!RunCommand("rm", {"-f", unitFile}).Ok()) {
      CommonLogger().Println("Failed to Remove Service Unit from :", unitDirectory);
      result = errors::RemoveServiceFromInitD;
      return;
    }
    CommonLogger().Println("Successfully Removed Service Unit from :", unitDirectory);
    result = errors::NoError;
  });
}

Error removeServiceFromInit(const Places& places) {
  return guarded([&](Error& result) {
    const std::string initDirectory = places.System(kInitDirectory);
    const std::string initScript = places.System(kInitScript);
    // The entry itself counts, not what it links to: one whose script is gone must still go, or
    // it blocks every later installation.
    if (!hostutil::IsEntryExists(initScript)) {
      CommonLogger().Println("Service Already Doesn't Exist :", initDirectory);
      result = errors::NoError;
      return;
    }
    if (!RunCommand("rm", {"-f", initScript}).Ok()) {
      CommonLogger().Println("Failed to Remove Service from :", initDirectory);
      result = errors::RemoveServiceFromInitD;
      return;
    }
    CommonLogger().Println("Successfully Removed Service from :", initDirectory);
    result = errors::NoError;
  });
}

Error deRegisterServiceFromStartup(const Places& places) {
  return WalkRunLevelLinks(
      places, StartupLinks(CurrentRunLevelDirectories()), false,
      [](int) { return RunLevelFailure{"Unable to Remove Startup Link :", errors::DeregisterServiceStartup}; },
      "Successfully De-Registered Service from Startup");
}

Error deRegisterServiceFromShutdown(const Places& places) {
  return WalkRunLevelLinks(
      places, ShutdownLinks(CurrentRunLevelDirectories()), false,
      [](int level) {
        switch (level) {
          case 0: return RunLevelFailure{"Unable to Remove Shutdown Link :", errors::DeregisterServiceShutdown};
          case 1: return RunLevelFailure{"Unable to Remove Startup Link :", errors::DeregisterServiceStartup};
          default: return RunLevelFailure{"Unable to Remove Reboot Link :", errors::DeregisterServiceShutdown};
        }
      },
      "Successfully De-Registered Service from Shutdown");
}

namespace {

// Without a reload systemd keeps the removed unit loaded, and a unit whose daemon ended while
// it was active stays listed as failed until its state is reset. Neither failure stops the
// uninstallation.
void forgetServiceInSystemD() {
  if (!RunCommand("systemctl", {"daemon-reload"}).Ok()) {
    CommonLogger().Println("Unable to reload SystemD units");
  }
  if (!RunCommand("systemctl", {"reset-failed", kSystemdServiceName}).Ok()) {
    CommonLogger().Println("Unable to reset the failed state of Service :", kSystemdServiceName);
  }
}

}  // namespace

Error QvUsbServiceDeRegister(const Places& places) {
  return guarded([&](Error& result) {
    CommonLogger().Println("Entered VaVidevedDeRegister");
    if (IsSystemdPresent()) {
      // Not stopped through systemd: the program has ended the daemons already.
      if (RunCommand("systemctl", {"disable", kSystemdServiceName}).Ok()) {
        CommonLogger().Println("SystemD Service De-Registration completed using systemctl");
      }
      // Its failure is logged there; the SysV removal below goes on either way.
      (void)removeServiceFromSystemD(places);
      forgetServiceInSystemD();
    }
    // An earlier SysV installation may be left over on a systemd machine too.
    InitializeDirectories(places.Root);
    // The system's tool reads the entry to know what it removes, so it goes first; and only when
    // there is an entry, so that a machine that never had one is left as it is.
    std::error_code ec;
    if (std::filesystem::symlink_status(places.System(kInitScript), ec).type() !=
        std::filesystem::file_type::not_found) {
      DeregisterWithSysVTool(places);
    }
    result = removeServiceFromInit(places);
    if (result.Code == errors::RemoveServiceFromInitD.Code) {
      CommonLogger().Println(result.Message);
      return;
    }
    result = deRegisterServiceFromStartup(places);
    if (result.Code == errors::DeregisterServiceStartup.Code) {
      CommonLogger().Println(result.Message);
      return;
    }
    result = deRegisterServiceFromShutdown(places);
    if (result.Code == errors::DeregisterServiceShutdown.Code) {
      CommonLogger().Println(result.Message);
      return;
    }
    // Links the tool or an administrator renumbered (S01, K01) point at the removed entry too.
    RemoveLinksToInitScript(places, CurrentRunLevelDirectories());
    // A level 1 link left over (error 106) is returned as it is.
    CommonLogger().Println("Exiting VaVidevedDeRegister");
  });
}

Error QvUsbServiceDeRegister() { return QvUsbServiceDeRegister(LivePlaces()); }
Error removeServiceFromSystemD() { return removeServiceFromSystemD(LivePlaces()); }
Error removeServiceFromInit() { return removeServiceFromInit(LivePlaces()); }
Error deRegisterServiceFromStartup() { return deRegisterServiceFromStartup(LivePlaces()); }
Error deRegisterServiceFromShutdown() { return deRegisterServiceFromShutdown(LivePlaces()); }

}  // namespace usbservice
