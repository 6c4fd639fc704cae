// Internals of the crypto package shared between its source files; not for its users.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "qvutils/crypto/crypto.h"

namespace qvutils::crypto::detail {

struct BufferAccess {
  static ProtectedBuffer Make(unsigned char* data, size_t size);
  // Drops the mapping from the buffer without touching it (it has been unmapped already).
  static void Forget(ProtectedBuffer& b);
};

// The salt text folded to the 8 bytes of the key derivation: repeated to fill them, then every
// byte from index 8 on XORed into byte (index mod 8). Empty text gives zeros (callers use no salt).
std::array<unsigned char, 8> FoldSalt(std::string_view salt);

// The AES-256 key and IV of the stored secrets for a password and salt (empty or 8 bytes): the
// key derivation of EVP_BytesToKey, made once per process for the same inputs and then copied.
// The password is left in place at no access. Empty key on failure.
DerivedKey DeriveAesKey(std::span<const unsigned char> salt, ProtectedBuffer& password);

// The reason of the last OpenSSL failure; the queue is emptied so no later caller sees it.
std::string OpenSslError();

}  // namespace qvutils::crypto::detail
