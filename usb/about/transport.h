// The versions of the TLS and HTTP libraries that a program talking to the management server
// carries: OpenSSL, libcurl and the libraries libcurl itself reports as built in (c-ares, zlib
// and the like). Only programs that link them use this, so the others stay free of both.
#pragma once

#include <vector>

#include "usb/about/about.h"

namespace qvabout {

// OpenSSL, libcurl and c-ares (when libcurl resolves names with it) first, then the other
// libraries libcurl names as built in, in libcurl's order.
[[nodiscard]] std::vector<Component> TransportComponents();

}  // namespace qvabout
