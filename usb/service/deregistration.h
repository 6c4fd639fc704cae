// Removing the USB service: the systemd unit, the /etc/init.d entry (after the system's SysV tool
// has dropped it) and the run-level links, the names registration creates and those a tool gave
// them. The operations without arguments act on the live system; each stops an unexpected fault
// silently and returns the record set so far.
#pragma once

#include "qvutils/errors/errors.h"
#include "usb/service/names.h"

namespace usbservice {

using qvutils::errors::Error;

// Disables and removes the unit when systemd is present and has systemd forget it (a reload and a
// reset of its failed state), then always removes the SysV entries: through the system's tool
// when there is an init entry, then the entry, the S27/K27 links, and every other run-level link
// to the entry.
Error QvUsbServiceDeRegister();
Error removeServiceFromSystemD();
Error removeServiceFromInit();
// Run-level links in the process-wide directories of InitializeDirectories.
Error deRegisterServiceFromStartup();
Error deRegisterServiceFromShutdown();

// The same at given places.
Error QvUsbServiceDeRegister(const Places& places);
Error removeServiceFromSystemD(const Places& places);
Error removeServiceFromInit(const Places& places);
Error deRegisterServiceFromStartup(const Places& places);
Error deRegisterServiceFromShutdown(const Places& places);

}  // namespace usbservice
