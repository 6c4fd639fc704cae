// Internals of the crypto package shared between its source files; not for its users.
#pragma once

#include <cstddef>

#include "qvutils/crypto/crypto.h"

namespace qvutils::crypto::detail {

struct BufferAccess {
  static ProtectedBuffer Make(unsigned char* data, size_t size);
  // Drops the mapping from the buffer without touching it (it has been unmapped already).
  static void Forget(ProtectedBuffer& b);
};

}  // namespace qvutils::crypto::detail
