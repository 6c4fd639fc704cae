// Feeds arbitrary text to the decryption of stored secrets as it comes from the agent's files and
// the server: the first byte picks the salt key (or the no-salt path of the auth token's layers),
// the rest is the hex ciphertext. Whatever decrypts must encrypt back to the same ciphertext.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvutils/crypto/crypto.h"
#include "qvutils/fuzz/scratchdir.h"
#include "qvutils/testing/crypto_test_support.h"

namespace {

namespace crypto = qvutils::crypto;

void installSettingOnce() {
  static const bool installed = [] {
    crypto::testing::InstallMasterKeyTable(qvutils::fuzz::ScratchDirectory("qvdecryptfuzz"));
    return true;
  }();
  (void)installed;
}

std::string lower(std::string_view hex) {
  std::string out(hex);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  installSettingOnce();
  static const std::string_view kSaltKeys[] = {"", "1700000000", "-2147483648", "abc"};
  const std::string_view saltKey = kSaltKeys[data[0] % 4];
  const std::string_view hex(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] & 0x80) {
    // The auth token's path: a protected password and no salt.
    qvutils::errors::Result<crypto::ProtectedBuffer> password = crypto::Alloc(9);
    if (!password.Ok()) return 0;
    std::string_view key = "dyn-key-1";
    for (size_t i = 0; i < key.size(); ++i) password->data()[i] = static_cast<unsigned char>(key[i]);
    crypto::SecretText plain = crypto::DecryptData(std::move(*password), "", hex);
    if (plain.empty()) return 0;
    qvutils::errors::Result<crypto::ProtectedBuffer> again = crypto::Alloc(9);
    if (!again.Ok()) return 0;
    for (size_t i = 0; i < key.size(); ++i) again->data()[i] = static_cast<unsigned char>(key[i]);
    crypto::AESEncryptor aes;
    aes.Initialize(std::move(*again), "");
    if (aes.Encrypt(plain.view()) != lower(hex)) __builtin_trap();
    return 0;
  }
  crypto::SecretText plain = crypto::DecryptWithSalt(hex, saltKey);
  if (plain.empty()) return 0;
  if (crypto::EncryptWithSalt(plain.view(), saltKey) != lower(hex)) __builtin_trap();
  return 0;
}
