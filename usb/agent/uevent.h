// The uevent message parser: turns one netlink message, in the kernel form
// ("ACTION@DEVPATH\0KEY=VALUE\0...") or the libudev form (binary header, then KEY=VALUE\0 items),
// into a UEventView that points into the message. Also the libudev header's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvutils/errors/errors.h"
#include "usb/agent/event.h"

namespace qvusbagent {

// The libudev header as udev sends it on group 2. The magic is in network byte order, the other
// fields in host order (udev and the daemon share the machine).
struct LibudevHeader {
  char prefix[8];             // "libudev\0"
  uint32_t magic;             // htonl(kLibudevMagic)
  uint32_t headerSize;        // sizeof(LibudevHeader)
  uint32_t propertiesOffset;  // from the start of the message
  uint32_t propertiesLength;  // bytes of NUL-terminated KEY=VALUE items
  uint32_t filterSubsystemHash;
  uint32_t filterDevtypeHash;
  uint32_t filterTagBloomHi;
  uint32_t filterTagBloomLo;
};
static_assert(sizeof(LibudevHeader) == 40);

inline constexpr uint32_t kLibudevMagic = 0xFEEDCAFE;
inline constexpr std::string_view kLibudevPrefix{"libudev\0", 8};

// Bounds that keep a hostile or corrupt message from costing unbounded memory: the source's
// receive buffer (larger messages arrive cut and are dropped) and the property count (real
// events carry a few dozen).
inline constexpr size_t kMaxUEventSize = 64 * 1024;
inline constexpr size_t kMaxUEventProperties = 1024;

// Parses message into out, whose views then point into message; out.properties keeps its
// capacity across calls, so a parse allocates nothing once it has grown. Returns NoError, or the
// reason (code -1) when the message is not a well-formed uevent (out is then unspecified).
//
// Both forms require every item to end with a NUL and to hold a "=" after a non-empty name; a cut
// last item is rejected rather than handled with a partial value. The action word (in the libudev
// form the ACTION property) must be a known one; it is compared without regard to letter case and
// reported in lower case. The device path (in the libudev form DEVPATH) must not be empty.
qvutils::errors::Error ParseUEvent(std::string_view message, UEventView& out);

// The known action word equal to word (ignoring letter case), as a static lower-case text; empty
// when word is not an action.
std::string_view KnownAction(std::string_view word);

}  // namespace qvusbagent
