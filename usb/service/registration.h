// Registering and starting the USB service: systemd first (the unit installed and enabled through
// systemctl), SysV init as the fall-back (/etc/init.d entry, run-level links, then the system's
// own SysV tool where it has one), and the start.
// The operations without arguments act on the live system and the process-wide USB paths.
#pragma once

#include <functional>

#include "qvutils/errors/errors.h"
#include "usb/service/names.h"

namespace usbservice {

using qvutils::errors::Error;

// systemd counts as present when "systemctl --version" succeeds.
[[nodiscard]] bool IsSystemdPresent();

// Registers the service: the unit through systemd, else (or when that fails) SysV init.
[[nodiscard]] Error UsbServiceRegister();
// Starts it: through systemctl when systemd is present, else the init script in the background.
[[nodiscard]] Error StartQvUsbService();

[[nodiscard]] Error copyServiceToSystemD();
[[nodiscard]] Error copyServiceToInit();
// Run-level links into the process-wide directories of InitializeDirectories.
[[nodiscard]] Error registerServiceForStartup();
[[nodiscard]] Error registerServiceForShutdown();

// The steps of registering and starting that a test may replace, to make one fail or throw;
// the defaults are the live ones.
struct ServiceSteps {
  std::function<bool()> SystemdPresent = IsSystemdPresent;
};

// The same at given places.
[[nodiscard]] Error UsbServiceRegister(const Places& places, const ServiceSteps& steps = {});
[[nodiscard]] Error StartQvUsbService(const Places& places, const ServiceSteps& steps = {});
[[nodiscard]] Error copyServiceToSystemD(const Places& places);
[[nodiscard]] Error copyServiceToInit(const Places& places);
[[nodiscard]] Error registerServiceForStartup(const Places& places);
[[nodiscard]] Error registerServiceForShutdown(const Places& places);

}  // namespace usbservice
