// Stored-secret encryption of the agent: page-locked, access-protected buffers for key material,
// the master key assembled at run time from its setting, AES-256-CBC under an MD5 key derivation
// with a per-installation salt, the auth-token decryption, the client's P-256 key and its CSR,
// and the root-certificate store for TLS. Decrypted values come back as SecretText, wiped on release.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvutils/crypto/handles.h"
#include "qvutils/errors/errors.h"

namespace qvutils::crypto {

namespace detail {
struct BufferAccess;
}

enum ProtectionFlag : int { NoAccess = 1, ReadOnly = 2, ReadWrite = 6 };

// One anonymous private mapping of its own. Move-only; the destructor frees it (ReadWrite, wipe, munmap).
class ProtectedBuffer {
 public:
  ProtectedBuffer() = default;  // empty, owns nothing
  ProtectedBuffer(ProtectedBuffer&& other) noexcept;
  ProtectedBuffer& operator=(ProtectedBuffer&& other) noexcept;
  ProtectedBuffer(const ProtectedBuffer&) = delete;
  ProtectedBuffer& operator=(const ProtectedBuffer&) = delete;
  ~ProtectedBuffer();

  unsigned char* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_data == nullptr || m_size == 0; }

 private:
  friend struct detail::BufferAccess;
  void release() noexcept;

  unsigned char* m_data = nullptr;
  size_t m_size = 0;
};

[[nodiscard]] errors::Result<ProtectedBuffer> Alloc(size_t length);
[[nodiscard]] errors::Error Lock(ProtectedBuffer& b);
[[nodiscard]] errors::Error Protect(ProtectedBuffer& b, int flag);
void Wipe(ProtectedBuffer& b);
[[nodiscard]] errors::Error Free(ProtectedBuffer& b);  // leaves b empty on success

// Secret text in ordinary memory (decrypted values): wiped over its whole capacity when destroyed
// or reassigned. Move-only. Never printed by the library's text forms.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return m_text; }
  const char* c_str() const { return m_text.c_str(); }
  size_t size() const { return m_text.size(); }
  bool empty() const { return m_text.empty(); }

 private:
  void wipe() noexcept;
  std::string m_text;
};

// The master key: 25 bytes at NoAccess, or an empty buffer when its setting cannot be used.
// The setting is read at each call from Paths().MasterKeyTableFile; a broken one is logged once.
[[nodiscard]] ProtectedBuffer FetchMasterKey();
// Whether FetchMasterKey can give a key now: "No Error" 0, or why not (code -1; logged once as
// FetchMasterKey logs it). Without the key every stored secret reads as empty, which must not be
// taken for a damaged secret: callers check this before they would replace or fetch one.
[[nodiscard]] errors::Error CheckMasterKey();
// Reads the setting from path instead (empty: back to Paths()) and lets a failure be logged again.
// Paths() is joined once per process, and a test program needs several settings.
void SetMasterKeyTablePathForTesting(std::string path);
[[nodiscard]] std::string generateSalt(std::string_view saltKey);

class AESEncryptor {
 public:
  AESEncryptor();
  ~AESEncryptor();
  AESEncryptor(const AESEncryptor&) = delete;
  AESEncryptor& operator=(const AESEncryptor&) = delete;

  void Initialize(ProtectedBuffer password, std::string_view salt);     // consumes (frees) the password
  [[nodiscard]] std::string Encrypt(std::string_view plaintext) const;  // lower-case hex, empty on failure
  [[nodiscard]] SecretText Decrypt(std::string_view hex) const;         // empty on failure

 private:
  // The expanded AES key lives in the two cipher contexts (one per direction, each operation works
  // on a copy); the raw key is freed once they exist. Without a key both stay empty.
  EvpCipherCtx m_encrypt;
  EvpCipherCtx m_decrypt;
  std::vector<unsigned char> m_iv;
};

struct DerivedKey {
  ProtectedBuffer Key;
  std::vector<unsigned char> Iv;
};
[[nodiscard]] DerivedKey EVP_BytesToKey(size_t keyLength, size_t ivLength, std::span<const unsigned char> salt,
                                        ProtectedBuffer& password, int rounds);  // empty salt span = no salt

errors::Result<std::vector<unsigned char>> pkcs7Pad(std::span<const unsigned char> data, int blockSize);
errors::Result<std::vector<unsigned char>> pkcs7Unpad(std::span<const unsigned char> data, int blockSize);

[[nodiscard]] std::string EncryptWithSalt(std::string_view plaintext, std::string_view saltKey);  // hex text
[[nodiscard]] SecretText DecryptWithSalt(std::string_view hexCiphertext, std::string_view saltKey);
[[nodiscard]] SecretText DecryptData(ProtectedBuffer password, std::string_view salt, std::string_view hex);
[[nodiscard]] SecretText DecryptAuthToken(ProtectedBuffer masterKey, std::string_view value1, std::string_view value2,
                                          std::string_view salt);

errors::Result<EvpPkey> newECDSAKey();
// A new private key and its PEM encrypted for the key file.
struct NewKey {
  EvpPkey Key;
  std::string EncryptedPem;
};
errors::Result<NewKey> MakePKey();  // salt key: M_qvInstallTime of the current server information
errors::Result<EvpPkey> LoadKeyFromFile(const std::string& path);
// The PEM "CERTIFICATE REQUEST".
errors::Result<std::string> MakeCSR(std::string_view commonName, EVP_PKEY* key);

// Root certificates for TLS: the system's roots plus the ones added. Shared between connections (a
// connection's TLS setup takes its own reference with SSL_CTX_set1_cert_store); the system's roots
// are looked up in their directory when a chain needs them and cached in the store, under the
// store's own lock.
struct CertPool {
  X509StorePtr Store;
};
// Where the systems the agent runs on keep their trusted roots: bundle files and hashed
// directories, each list in the order searched. SSL_CERT_FILE and SSL_CERT_DIR, when set, come
// before them. Root prefixes every place, so that a test can stand in for a system.
struct SystemRootPlaces {
  std::vector<std::string> Bundles;
  std::vector<std::string> Directories;
};
SystemRootPlaces KnownSystemRootPlaces(const std::string& root = "");
// Missing or unreadable files are logged, not failures: the pool always comes back.
errors::Result<std::shared_ptr<const CertPool>> LoadCACertFromFile(
    const std::string& rootCaPath, const std::string& dsRootCaPath,
    const SystemRootPlaces& places = KnownSystemRootPlaces());

}  // namespace qvutils::crypto
