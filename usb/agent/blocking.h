// Blocking devices: blockusb de-authorizes a device of the kernel's USB device tree, and
// processmessage handles one accepted event. An event blocks when udev calls it a disk, an MTP
// device or an iPhone, or when it is a whole block disk below a USB device (USB storage, whatever
// its udev type). The device of an event is the USB device its DEVPATH names, when that entry has
// the event's ids (the sweep passes the device of udev's path alike); only otherwise is it searched
// by ids, preferring entries not yet de-authorized. An event without ids takes those of its USB
// device. Repeats of one device within four seconds are dropped through the ID map while the device
// is still de-authorized; another device of the same model is not a repeat. A read-only build instead makes the block device read-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "qvutils/errors/errors.h"
#include "usb/agent/event.h"

namespace qvusbagent {

inline constexpr const char* kUsbDevicesDirectory = "/sys/bus/usb/devices/";

// The longest USB device name taken from a DEVPATH ("bus-port.port...": seven tiers fit easily).
inline constexpr size_t kMaxUsbDeviceName = 31;

// The entry of the USB device tree that a kernel device path names: its last component of the
// form "bus-port[.port...]", or that part of an interface component "bus-port[.port...]:c.i".
// Empty when there is none, or when the path is not a plain kernel path (a "." or ".." component).
// The result is a view into devpath and never holds "/" or "..".
[[nodiscard]] std::string_view UsbDeviceOfDevpath(std::string_view devpath);

struct UsbIds {
  std::string vendor;
  std::string product;
};
// The trimmed "idVendor" and "idProduct" of an entry of a device tree (device from
// UsbDeviceOfDevpath); a read failure is logged and returned. A card reader's disk has no ids in
// its event: the ids of the USB device it lies below stand in.
[[nodiscard]] qvutils::errors::Result<UsbIds> ReadUsbIds(const std::string& devicesDirectory, std::string_view device);

// De-authorizes a device of kUsbDevicesDirectory with the given ids, by writing "0" to its
// "authorized" file: the first such entry in name order that is not de-authorized yet, else the
// first such entry.
void blockusb(const std::string& vendorId, const std::string& productId);
// The same over another device tree; with device (an entry name from UsbDeviceOfDevpath), that
// entry when its ids are the given ones, and the search only when they are not.
void blockusbIn(const std::string& devicesDirectory, const std::string& vendorId, const std::string& productId,
                std::string_view device = {});

// Whether processmessage de-authorizes the device of an event (repeats aside): ID_TYPE "disk", an
// ID_MTP_DEVICE, the model "iPhone", or USB storage (UsbStorageDevice, whole disks).
[[nodiscard]] bool ShouldBlock(const UEvent& event);

// Handles one accepted event as the build's mode says.
void processmessage(const UEvent& event);

struct HandlingOptions {
  bool readOnly = false;
  std::chrono::milliseconds repeatWindow{4000};  // how long a handled device is remembered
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
