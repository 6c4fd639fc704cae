// Blocking devices: blockusb de-authorizes a device of the kernel's USB device tree by its ids,
// and processmessage handles one accepted event, dropping repeats of a device within four
// seconds through the ID map (or, in a read-only build, making the block device read-only).
#pragma once

#include <chrono>
#include <string>

#include "usb/agent/event.h"

namespace qvusbagent {

inline constexpr const char* kUsbDevicesDirectory = "/sys/bus/usb/devices/";

// De-authorizes the device of kUsbDevicesDirectory whose idVendor and idProduct are the given
// ids, by writing "0" to its "authorized" file.
void blockusb(const std::string& vendorId, const std::string& productId);
// The same over another device tree (for tests).
void blockusbIn(const std::string& devicesDirectory, const std::string& vendorId, const std::string& productId);

// Handles one accepted event as the build's mode says.
void processmessage(const UEvent& event);

struct HandlingOptions {
  bool readOnly = false;
  std::chrono::milliseconds repeatWindow{4000};  // how long a handled device's ids are kept
  std::chrono::milliseconds readOnlyDelay{1000};
  std::string devicesDirectory = kUsbDevicesDirectory;
};
// processmessage with every setting explicit.
void processmessageWith(const UEvent& event, const HandlingOptions& options);

// Starts the worker of the timed tasks ahead of the first event, so no event pays for it.
void PrepareHandling();

// Waits until no removal or read-only task is pending (for tests).
void WaitForPendingTasks();

}  // namespace qvusbagent
