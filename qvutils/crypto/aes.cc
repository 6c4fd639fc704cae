#include "qvutils/crypto/crypto.h"
namespace qvutils::crypto {
// Bodies in progress.
AESEncryptor::AESEncryptor() = default;
AESEncryptor::~AESEncryptor() = default;
void AESEncryptor::Initialize(ProtectedBuffer, std::string_view) {}
std::string AESEncryptor::Encrypt(std::string_view) const { return {}; }
SecretText AESEncryptor::Decrypt(std::string_view) const { return {}; }
DerivedKey EVP_BytesToKey(size_t, size_t, std::span<const unsigned char>, ProtectedBuffer&, int) { return {}; }
PaddedData pkcs7Pad(std::span<const unsigned char>, int) { return {{}, errors::InvalidBlockSize}; }
PaddedData pkcs7Unpad(std::span<const unsigned char>, int) { return {{}, errors::InvalidBlockSize}; }
std::string EncryptWithSalt(std::string_view, std::string_view) { return {}; }
SecretText DecryptWithSalt(std::string_view, std::string_view) { return {}; }
SecretText DecryptData(ProtectedBuffer, std::string_view, std::string_view) { return {}; }
SecretText DecryptAuthToken(ProtectedBuffer, std::string_view, std::string_view, std::string_view) { return {}; }
std::string generateSalt(std::string_view) { return {}; }
}
