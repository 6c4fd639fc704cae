// Registering and starting the USB service: systemd first (the unit installed and enabled through
// systemctl), SysV init as the fall-back (/etc/init.d entry and run-level links), and the start.
// The operations without arguments act on the live system and the process-wide USB paths.
#pragma once

#include "qvutils/errors/errors.h"
#include "usb/service/names.h"

namespace usbservice {

using qvutils::errors::Error;

// systemd counts as present when "systemctl --version" succeeds.
bool IsSystemdPresent();

// Registers the service: the unit through systemd, else (or when that fails) SysV init.
Error UsbServiceRegister();
// Starts it: through systemctl when systemd is present, else the init script in the background.
Error StartQvUsbService();

Error copyServiceToSystemD();
Error copyServiceToInit();
// Run-level links into the process-wide directories of InitializeDirectories.
Error registerServiceForStartup();
Error registerServiceForShutdown();

// The same at given places.
Error UsbServiceRegister(const Places& places);
Error StartQvUsbService(const Places& places);
Error copyServiceToSystemD(const Places& places);
Error copyServiceToInit(const Places& places);
Error registerServiceForStartup(const Places& places);
Error registerServiceForShutdown(const Places& places);

}  // namespace usbservice
