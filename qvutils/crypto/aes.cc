// AES-256-CBC of the stored secrets: key and IV from the MD5 key derivation over the master key
// and the installation's salt (made once per process for the same inputs), PKCS #7 padding,
// lower-case hex text; the auth-token decryption.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "qvutils/base/scopeguard.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/crypto/internal/detail.h"
#include "qvutils/logger/logger.h"
#include "qvutils/urlparser/urlparser.h"

namespace qvutils::crypto {

namespace {

using logger::CommonLogger;

constexpr size_t kAesKeyLength = 32;
constexpr size_t kAesBlock = 16;
constexpr int kRounds = 2000;

using EvpMd = std::unique_ptr<EVP_MD, OpenSslFree<EVP_MD, EVP_MD_free>>;
using EvpCipher = std::unique_ptr<EVP_CIPHER, OpenSslFree<EVP_CIPHER, EVP_CIPHER_free>>;

// The algorithms, fetched from the provider once per process: a fetch per use (which the legacy
// EVP_aes_256_cbc() and a fetch per derivation amount to) costs more than the AES of a secret.
// Null when the provider has no such algorithm; every use then fails as it did before.
const EVP_MD* md5() {
  static const EvpMd fetched(EVP_MD_fetch(nullptr, "MD5", nullptr));
  return fetched.get();
}
const EVP_MD* sha256() {
  static const EvpMd fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return fetched.get();
}
const EVP_CIPHER* aes256Cbc() {
  static const EvpCipher fetched(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  return fetched.get();
}

// Lower-case hex digits of bytes.
std::string hexEncode(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes upper- or lower-case hex; on failure error says why and the result is empty.
std::vector<unsigned char> hexDecode(std::string_view hex, std::string& error) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hexValue(hex[i]) < 0) {
      char text[64];
      std::snprintf(text, sizeof text, "invalid byte: %#02x at offset %zu", static_cast<unsigned char>(hex[i]), i);
      error = text;
      return {};
    }
  }
  if (hex.size() % 2 != 0) {
    error = "odd length hex string";
    return {};
  }
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
  }
  return out;
}

// Bytes of a vector wiped before they are released (decrypted plaintext).
struct WipedBytes {
  std::vector<unsigned char> bytes;
  WipedBytes() = default;
  explicit WipedBytes(std::vector<unsigned char> b) : bytes(std::move(b)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() {
    if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
  }
};

std::string_view asText(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::span<const unsigned char> asBytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The signed 32-bit value of a salt key, as strconv-style parsing gives it: 0 for text that is
// not a number, the nearest bound for a number out of range, with the reason in error.
int32_t parseSaltKey(std::string_view text, std::string& error) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool allDigits = !digits.empty();
  for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
  if (!allDigits) {
    error = "parsing \"" + std::string(text) + "\": invalid syntax";
    return 0;
  }
  int64_t value = 0;
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > limit) {
      error = "parsing \"" + std::string(text) + "\": value out of range";
      return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// v + v / 10 in 32 bits, wrapping.
int32_t nextSaltValue(int32_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(v / 10));
}

// The index of the next letter. A negative value is first moved down by 392882580 (wrapping);
// a negative remainder then has no letter.
int32_t saltIndex(int32_t v) {
  if (v >= 0) return v % 51;
  int32_t moved = static_cast<int32_t>(static_cast<uint32_t>(v) - uint32_t{392882580});
  return moved % 51;
}

}  // namespace

std::string generateSalt(std::string_view saltKey) {
  return errors::Recover("crypto.generateSalt()", [&]() -> std::string {
    if (saltKey.empty()) {
      CommonLogger().Println("Empty saltkey. Returning empty salt");
      return {};
    }
    std::string parseError;
    int32_t v = parseSaltKey(saltKey, parseError);
    if (!parseError.empty()) CommonLogger().Println("Error in string to int conversion:", parseError);
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string salt;
    salt.reserve(20);
    for (int i = 0; i < 20; ++i) {
      int32_t index = saltIndex(v);
      if (index < 0) throw std::out_of_range("index out of range [" + std::to_string(index) + "]");
      salt += kLetters[static_cast<size_t>(index)];
      v = nextSaltValue(v);
    }
    return salt;
  });
}

errors::Result<std::vector<unsigned char>> pkcs7Pad(std::span<const unsigned char> data, int blockSize) {
  if (blockSize < 1) return errors::InvalidBlockSize;
  if (data.empty()) return errors::InvalidPkcs7Data;
  const size_t block = static_cast<size_t>(blockSize);
  const size_t n = block - data.size() % block;
  std::vector<unsigned char> out;
  out.reserve(data.size() + n);
  out.assign(data.begin(), data.end());
  // Byte values wrap for blocks over 255, as a byte cannot hold more.
  out.insert(out.end(), n, static_cast<unsigned char>(n & 0xFF));
  return {std::move(out)};
}

errors::Result<std::vector<unsigned char>> pkcs7Unpad(std::span<const unsigned char> data, int blockSize) {
  if (blockSize < 1) return errors::InvalidBlockSize;
  if (data.empty()) return errors::InvalidPkcs7Data;
  const size_t block = static_cast<size_t>(blockSize);
  if (data.size() % block != 0) return errors::InvalidPadding;
  const size_t n = data.back();
  if (n == 0 || n > data.size()) return errors::InvalidPadding;
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (data[i] != n) return errors::InvalidPadding;
  }
  return std::vector<unsigned char>(data.begin(), data.end() - static_cast<std::ptrdiff_t>(n));
}

DerivedKey EVP_BytesToKey(size_t keyLength, size_t ivLength, std::span<const unsigned char> salt,
                          ProtectedBuffer& password, int rounds) {
  return errors::Recover("crypto.EVP_BytesToKey()", [&]() -> DerivedKey {
    DerivedKey out;
    errors::Result<ProtectedBuffer> key = Alloc(keyLength);
    if (!key.Ok()) return out;
    (void)Lock(*key);
    out.Key = std::move(*key);
    out.Iv.assign(ivLength, 0);
    if (password.empty()) return out;  // nothing to derive from: both stay zero

    if (!Protect(password, ReadOnly).Ok()) throw std::runtime_error("password buffer cannot be read");
    auto restore = OnExit([&password] { (void)Protect(password, NoAccess); });

    const EVP_MD* md5Algorithm = md5();
    EvpMdCtx ctx(EVP_MD_CTX_new());
    if (!md5Algorithm || !ctx) throw std::runtime_error(detail::OpenSslError());
    errors::Result<ProtectedBuffer> digest = Alloc(EVP_MAX_MD_SIZE);
    if (!digest.Ok()) throw std::runtime_error(digest.error().Message);
    unsigned char* md = digest->data();
    unsigned int mdLength = 0;
    size_t keyFilled = 0, ivFilled = 0;
    for (bool first = true; keyFilled < keyLength || ivFilled < ivLength; first = false) {
      // previous block || password || salt, assembled in memory of its own.
      const size_t previous = first ? 0 : mdLength;
      errors::Result<ProtectedBuffer> input = Alloc(previous + password.size() + salt.size());
      if (!input.Ok()) throw std::runtime_error(input.error().Message);
      unsigned char* p = input->data();
      if (previous > 0) std::memcpy(p, md, previous);
      std::memcpy(p + previous, password.data(), password.size());
      if (!salt.empty()) std::memcpy(p + previous + password.size(), salt.data(), salt.size());
      bool ok = EVP_DigestInit_ex2(ctx.get(), md5Algorithm, nullptr) == 1 &&
                EVP_DigestUpdate(ctx.get(), p, input->size()) == 1 && EVP_DigestFinal_ex(ctx.get(), md, &mdLength) == 1;
      (void)Free(*input);
      for (int round = 1; ok && round < rounds; ++round) {
        ok = EVP_DigestInit_ex2(ctx.get(), md5Algorithm, nullptr) == 1 &&
             EVP_DigestUpdate(ctx.get(), md, mdLength) == 1 && EVP_DigestFinal_ex(ctx.get(), md, &mdLength) == 1;
      }
      if (!ok) throw std::runtime_error(detail::OpenSslError());
      size_t used = 0;
      while (keyFilled < keyLength && used < mdLength) out.Key.data()[keyFilled++] = md[used++];
      while (ivFilled < ivLength && used < mdLength) out.Iv[ivFilled++] = md[used++];
    }
    return out;
  });
}

std::string detail::OpenSslError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::array<unsigned char, 8> detail::FoldSalt(std::string_view salt) {
  std::array<unsigned char, 8> folded{};
  if (salt.empty()) return folded;
  for (size_t i = 0; i < folded.size(); ++i) folded[i] = static_cast<unsigned char>(salt[i % salt.size()]);
  for (size_t i = folded.size(); i < salt.size(); ++i) folded[i % 8] ^= static_cast<unsigned char>(salt[i]);
  return folded;
}

namespace {

// The key derivations made so far in this process. Several secrets are stored under the same
// password and salt (the client key and its certificate, with the proxy password), and each
// derivation costs thousands of MD5 rounds; the inputs' second derivation is a copy of the first.
// An entry is one protected buffer, locked and at no access while idle: the SHA-256 of the inputs
// (the password itself is not kept), the key, the IV. Kept in memory only, never written anywhere.
class DerivedKeys {
 public:
  // The key and IV of the password and salt, derived now or copied from an earlier derivation.
  // The password is read and left at no access, as EVP_BytesToKey leaves it.
  DerivedKey Derive(std::span<const unsigned char> salt, ProtectedBuffer& password) {
    const std::optional<Identity> id = identity(salt, password);
    if (id) {
      std::lock_guard lock(m_mutex);
      for (ProtectedBuffer& entry : m_entries) {
        if (std::optional<DerivedKey> found = copyIfSame(entry, *id)) return std::move(*found);
      }
    }
    DerivedKey derived = EVP_BytesToKey(kAesKeyLength, kAesBlock, salt, password, kRounds);
    if (id && derived.Key.size() == kAesKeyLength && derived.Iv.size() == kAesBlock) keep(*id, derived);
    return derived;
  }

 private:
  using Identity = std::array<unsigned char, 32>;
  static constexpr size_t kMaxEntries = 8;  // a run uses three or four
  static constexpr size_t kEntrySize = sizeof(Identity) + kAesKeyLength + kAesBlock;

  // SHA-256 of the password's length, the password and the salt (empty or 8 bytes); none when
  // the password cannot be read or hashed, and the derivation is then made without the cache.
  static std::optional<Identity> identity(std::span<const unsigned char> salt, ProtectedBuffer& password) {
    if (!sha256() || !Protect(password, ReadOnly).Ok()) return std::nullopt;
    EvpMdCtx ctx(EVP_MD_CTX_new());
    const uint64_t length = password.size();
    Identity id{};
    unsigned int idLength = 0;
    const bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), &length, sizeof length) == 1 &&
                    EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), id.data(), &idLength) == 1 && idLength == id.size();
    (void)Protect(password, NoAccess);
    if (!ok) {
      ERR_clear_error();
      return std::nullopt;
    }
    return id;
  }

  static std::optional<DerivedKey> copyIfSame(ProtectedBuffer& entry, const Identity& id) {
    if (!Protect(entry, ReadOnly).Ok()) return std::nullopt;
    auto restore = OnExit([&entry] { (void)Protect(entry, NoAccess); });
    if (CRYPTO_memcmp(entry.data(), id.data(), id.size()) != 0) return std::nullopt;
    errors::Result<ProtectedBuffer> key = Alloc(kAesKeyLength);
    if (!key.Ok()) return std::nullopt;
    (void)Lock(*key);
    const unsigned char* at = entry.data() + id.size();
    std::memcpy(key->data(), at, kAesKeyLength);
    DerivedKey out;
    out.Key = std::move(*key);
    out.Iv.assign(at + kAesKeyLength, at + kAesKeyLength + kAesBlock);
    return out;
  }

  // Called with the key buffer still readable, as EVP_BytesToKey returns it.
  void keep(const Identity& id, const DerivedKey& derived) {
    errors::Result<ProtectedBuffer> entry = Alloc(kEntrySize);
    if (!entry.Ok()) return;
    (void)Lock(*entry);
    unsigned char* at = entry->data();
    std::memcpy(at, id.data(), id.size());
    std::memcpy(at + id.size(), derived.Key.data(), kAesKeyLength);
    std::memcpy(at + id.size() + kAesKeyLength, derived.Iv.data(), kAesBlock);
    if (!Protect(*entry, NoAccess).Ok()) return;  // freed, wiped, by its destructor
    std::lock_guard lock(m_mutex);
    m_entries.push_back(std::move(*entry));
    if (m_entries.size() > kMaxEntries) m_entries.pop_front();
  }

  std::mutex m_mutex;
  std::deque<ProtectedBuffer> m_entries;  // guarded by m_mutex; oldest first
};

DerivedKeys& derivedKeys() {
  static DerivedKeys keys;
  return keys;
}

}  // namespace

DerivedKey detail::DeriveAesKey(std::span<const unsigned char> salt, ProtectedBuffer& password) {
  return derivedKeys().Derive(salt, password);
}

AESEncryptor::AESEncryptor() = default;
AESEncryptor::~AESEncryptor() {
  if (!m_iv.empty()) OPENSSL_cleanse(m_iv.data(), m_iv.size());
}

void AESEncryptor::Initialize(ProtectedBuffer password, std::string_view salt) {
  errors::Recover("crypto.Initialize()", [&] {
    m_encrypt.reset();
    m_decrypt.reset();
    const std::array<unsigned char, 8> folded = detail::FoldSalt(salt);
    std::span<const unsigned char> saltBytes;
    if (!salt.empty()) saltBytes = folded;
    const bool havePassword = !password.empty();
    DerivedKey derived;
    if (havePassword) derived = detail::DeriveAesKey(saltBytes, password);
    (void)Free(password);
    // No key, no cipher: encrypting under zeros would store the secret practically in the clear.
    // A missing master key has been logged once already, so it is not logged here on every use.
    if (!havePassword) return;
    if (derived.Key.size() != kAesKeyLength || derived.Iv.size() != kAesBlock) {
      CommonLogger().Println("Error in CipherBlock :", "the key could not be derived");
      return;
    }
    if (!Protect(derived.Key, ReadOnly).Ok()) throw std::runtime_error("key buffer cannot be read");
    EvpCipherCtx enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
    bool ok = enc && dec && aes256Cbc() &&
              EVP_EncryptInit_ex2(enc.get(), aes256Cbc(), derived.Key.data(), nullptr, nullptr) == 1 &&
              EVP_DecryptInit_ex2(dec.get(), aes256Cbc(), derived.Key.data(), nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(enc.get(), 0) == 1 && EVP_CIPHER_CTX_set_padding(dec.get(), 0) == 1;
    (void)Free(derived.Key);
    if (!ok) {
      CommonLogger().Println("Error in CipherBlock :", detail::OpenSslError());
      return;
    }
    m_iv = std::move(derived.Iv);
    m_encrypt = std::move(enc);
    m_decrypt = std::move(dec);
  });
}

std::string AESEncryptor::Encrypt(std::string_view plaintext) const {
  if (!m_encrypt) return {};  // never without a key
  errors::Result<std::vector<unsigned char>> padded = pkcs7Pad(asBytes(plaintext), static_cast<int>(kAesBlock));
  if (!padded) {
    CommonLogger().Println("Error in padding", padded.error());
    return {};
  }
  WipedBytes clear(std::move(*padded));
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), m_encrypt.get()) != 1 ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, m_iv.data(), nullptr) != 1) {
    throw std::runtime_error(detail::OpenSslError());
  }
  std::vector<unsigned char> cipher(clear.bytes.size());
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), cipher.data(), &written, clear.bytes.data(), static_cast<int>(clear.bytes.size())) !=
          1 ||
      static_cast<size_t>(written) != cipher.size()) {
    throw std::runtime_error(detail::OpenSslError());
  }
  return hexEncode(cipher);
}

SecretText AESEncryptor::Decrypt(std::string_view hex) const {
  std::string error;
  std::vector<unsigned char> cipher = hexDecode(hex, error);
  if (!error.empty()) {
    CommonLogger().Println("Error in Decoding", error);
    return {};
  }
  if (!m_decrypt) return {};
  if (cipher.size() % kAesBlock != 0) throw std::runtime_error("ciphertext is not a whole number of blocks");
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), m_decrypt.get()) != 1 ||
      EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, m_iv.data(), nullptr) != 1) {
    throw std::runtime_error(detail::OpenSslError());
  }
  WipedBytes clear(std::vector<unsigned char>(cipher.size()));
  int written = 0;
  if (!cipher.empty() && (EVP_DecryptUpdate(ctx.get(), clear.bytes.data(), &written, cipher.data(),
                                            static_cast<int>(cipher.size())) != 1 ||
                          static_cast<size_t>(written) != cipher.size())) {
    throw std::runtime_error(detail::OpenSslError());
  }
  errors::Result<std::vector<unsigned char>> plain = pkcs7Unpad(clear.bytes, static_cast<int>(kAesBlock));
  if (!plain) {
    CommonLogger().Println("Error in padding", plain.error());
    return {};
  }
  WipedBytes unpadded(std::move(*plain));
  return SecretText(std::string(asText(unpadded.bytes)));
}

std::string EncryptWithSalt(std::string_view plaintext, std::string_view saltKey) {
  return errors::Recover("crypto.EncryptWithSalt()", [&]() -> std::string {
    ProtectedBuffer masterKey = FetchMasterKey();
    std::string salt = generateSalt(saltKey);
    AESEncryptor aes;
    aes.Initialize(std::move(masterKey), salt);
    return aes.Encrypt(plaintext);
  });
}

SecretText DecryptWithSalt(std::string_view hexCiphertext, std::string_view saltKey) {
  return errors::Recover("crypto.DecryptWithSalt()", [&]() -> SecretText {
    ProtectedBuffer masterKey = FetchMasterKey();
    std::string salt = generateSalt(saltKey);
    AESEncryptor aes;
    aes.Initialize(std::move(masterKey), salt);
    return aes.Decrypt(hexCiphertext);
  });
}

SecretText DecryptData(ProtectedBuffer password, std::string_view salt, std::string_view hex) {
  return errors::Recover("crypto.DecryptData()", [&]() -> SecretText {
    AESEncryptor aes;
    aes.Initialize(std::move(password), salt);
    return aes.Decrypt(hex);
  });
}

namespace {

// The code point starting at text[i] and its length in bytes; an invalid sequence is U+FFFD of
// one byte.
std::pair<uint32_t, size_t> decodeRune(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t length = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + length > text.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, length};
}

}  // namespace

SecretText DecryptAuthToken(ProtectedBuffer masterKey, std::string_view value1, std::string_view value2,
                            std::string_view salt) {
  SecretText dynamicKey = DecryptData(std::move(masterKey), salt, value2);
  if (dynamicKey.empty()) {
    CommonLogger().Println("Error decrypting dynamic key.");
    return {};
  }
  errors::Result<ProtectedBuffer> keyBuffer = Alloc(dynamicKey.size());
  if (!keyBuffer.Ok()) {
    CommonLogger().Println("Error in dynamic key allocation");
    return {};
  }
  // One byte per character, at the position of its first byte: the low byte of its code point.
  const std::string_view key = dynamicKey.view();
  for (size_t i = 0; i < key.size();) {
    auto [cp, length] = decodeRune(key, i);
    keyBuffer->data()[i] = static_cast<unsigned char>(cp & 0xFF);
    i += length;
  }
  dynamicKey = SecretText();
  if (!Protect(*keyBuffer, NoAccess).Ok()) {
    CommonLogger().Println("Error in dynamic key allocation");
    return {};
  }
  SecretText token = DecryptData(std::move(*keyBuffer), salt, value1);
  if (token.empty()) {
    CommonLogger().Println("Error decrypting auth token.");
    return {};
  }
  return SecretText(urlparser::EncodeUrlParamAndReplace(token.view(), "%2F", "/"));
}

}  // namespace qvutils::crypto
