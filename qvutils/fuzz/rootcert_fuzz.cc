// Feeds arbitrary bytes, as the root certificate the server hands out ("VADuziVE-Server.crt",
// saved unchanged), to the loader of the trusted roots. The file is an in-memory one reached by
// its /proc path, so the whole-file reader runs too; the DS root file is missing, and the
// system's roots are pointed at nothing so that the store holds only what the file brought. A
// missing or broken file is never a failure, and the store never holds more certificates than
// the text has certificate blocks.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "qvutils/crypto/crypto.h"

namespace {

// The certificate blocks as OpenSSL's PEM reader finds them with the loader's flags, which is
// how the loader reads the file: the reader takes liberties a byte-for-byte search would not
// (control characters in a BEGIN line read as blanks, for one; PEM_read_bio's compatible mode
// does not, so it would count fewer blocks than the loader takes).
size_t certificateBlocks(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) __builtin_trap();
  size_t count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio_ex(bio, &name, &header, &data, &length, 0) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) ++count;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool noSystemRoots = [] {
    return setenv("SSL_CERT_FILE", "/nonexistent/qv-no-roots.pem", 1) == 0 &&
           setenv("SSL_CERT_DIR", "/nonexistent/qv-no-roots", 1) == 0;
  }();
  if (!noSystemRoots) __builtin_trap();
  static const int fd = memfd_create("VADuziVE-Server.crt", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();

  const auto roots = qvutils::crypto::LoadCACertFromFile(path, "/nonexistent/qv-no-ds-root/VADuziVE.crt");
  if (!roots.Ok() || !*roots || !(*roots)->Store) __builtin_trap();
  const size_t held = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects((*roots)->Store.get())));
  if (held > certificateBlocks(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
