// Feeds arbitrary bytes to the uevent parser. An accepted message must survive the way the loop
// uses it: property lookups, the USB device its path names (a bare entry name, never a way out of
// the device tree), the owning copy, and its kernel text form, which must parse back to the same
// event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usb/agent/blocking.h"
#include "usb/agent/uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvusbagent;
  static UEventView view;
  static UEventView again;
  if (!ParseUEvent(std::string_view(reinterpret_cast<const char*>(data), size), view).Ok()) return 0;

  (void)view.properties.Get("ID_VENDOR_ID");
  (void)view.properties.Get("DEVNAME");
  const std::string_view device = UsbDeviceOfDevpath(view.devpath);
  if (device.size() > kMaxUsbDeviceName || device.find('/') != std::string_view::npos ||
      device.find("..") != std::string_view::npos ||
      (!device.empty() && view.devpath.find(device) == std::string_view::npos))
    __builtin_trap();
  const UEvent event = UEvent::From(view);
  const std::string text = event.KernelText();
  // The text form repeats the device path, so it can outgrow the size limit; only then may it fail.
  if (!ParseUEvent(text, again).Ok()) {
    if (text.size() <= kMaxUEventSize) __builtin_trap();
    return 0;
  }
  if (again.action != view.action || again.devpath != view.devpath || again.properties.items != view.properties.items)
    __builtin_trap();
  return 0;
}
