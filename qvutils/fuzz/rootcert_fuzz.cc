// Feeds arbitrary bytes, as the root certificate the server hands out ("VADuziVE-Server.crt",
// saved unchanged), to the loader of the trusted roots. The file is an in-memory one reached by
// its /proc path, so the whole-file reader runs too; the DS root file is missing, and the
// system's roots are pointed at nothing so that the store holds only what the file brought. A
// missing or broken file is never a failure, and the store never holds more certificates than
// the text has certificate blocks.
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvutils/crypto/crypto.h"

namespace {

size_t certificateBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  size_t count = 0;
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) ++count;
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

  qvutils::crypto::CertPoolResult roots =
      qvutils::crypto::LoadCACertFromFile(path, "/nonexistent/qv-no-ds-root/VADuziVE.crt");
  if (roots.Status.Code != 0 || !roots.Pool || !roots.Pool->Store) __builtin_trap();
  const size_t held = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(roots.Pool->Store.get())));
  if (held > certificateBlocks(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
