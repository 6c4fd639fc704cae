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

namespace {

// What a removal logs, each line followed by the directory.
struct RemovalLines {
  const char* absent;
  const char* failed;
  const char* removed;
};

// Removes the service's entry in directory ("rm -f") when present. Success also when there was
// nothing to remove; 105 when it could not be removed.
void removeServiceEntry(const std::string& directory, const std::string& entry, bool present, const RemovalLines& lines,
                        Error& result) {
  if (!present) {
    CommonLogger().Println(lines.absent, directory);
    result = errors::NoError;
    return;
  }
  if (!RunCommand("rm", {"-f", entry}).Ok()) {
    CommonLogger().Println(lines.failed, directory);
    result = errors::RemoveServiceFromInitD;
    return;
  }
  CommonLogger().Println(lines.removed, directory);
  result = errors::NoError;
}

}  // namespace

Error removeServiceFromSystemD(const Places& places) {
  return guarded([&](Error& result) {
    const std::string unitFile = places.System(kSystemdUnitFile);
    removeServiceEntry(places.System(kSystemdUnitDirectory), unitFile, IsPathExists(unitFile),
                       {"Service Doesn't Exist Already :", "Failed to Remove Service Unit from :",
                        "Successfully Removed Service Unit from :"},
                       result);
  });
}

Error removeServiceFromInit(const Places& places) {
  return guarded([&](Error& result) {
    const std::string initScript = places.System(kInitScript);
    // The entry itself counts, not what it links to: one whose script is gone must still go, or
    // it blocks every later installation.
    removeServiceEntry(
        places.System(kInitDirectory), initScript, hostutil::IsEntryExists(initScript),
        {"Service Already Doesn't Exist :", "Failed to Remove Service from :", "Successfully Removed Service from :"},
        result);
  });
}

Error deRegisterServiceFromStartup(const Places& places) {
  return WalkRunLevelLinks(
      places, StartupLinks(CurrentRunLevelDirectories()), false,
      [](int) {
        return RunLevelFailure{"Unable to Remove Startup Link :", errors::DeregisterServiceStartup};
      },
      "Successfully De-Registered Service from Startup");
}

Error deRegisterServiceFromShutdown(const Places& places) {
  return WalkRunLevelLinks(
      places, ShutdownLinks(CurrentRunLevelDirectories()), false,
      [](int level) {
        switch (level) {
          case 0:
            return RunLevelFailure{"Unable to Remove Shutdown Link :", errors::DeregisterServiceShutdown};
          case 1:
            return RunLevelFailure{"Unable to Remove Startup Link :", errors::DeregisterServiceStartup};
          default:
            return RunLevelFailure{"Unable to Remove Reboot Link :", errors::DeregisterServiceShutdown};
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
