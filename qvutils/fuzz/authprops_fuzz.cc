// Feeds arbitrary bytes, as the auth-props servlet's answer saved in "auth-props.json", to what
// the agent does with that file before each request: the JSON reader into AuthPropsDetails, then
// the decryption of Value2 with the master key and of Value1 with the dynamic key it gives. The
// file is an in-memory one reached by its /proc path, so the whole-file reader runs too. A record
// that reads is written again and must read back the same; a token that decrypts goes into a
// basic-auth password, so it holds only the characters of its query escaping.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvutils/crypto/authprops.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/fuzz/scratchdir.h"
#include "qvutils/store/json.h"
#include "qvutils/testing/crypto_test_support.h"

namespace {

namespace crypto = qvutils::crypto;
namespace json = qvutils::json;

void installMasterKeyOnce() {
  static const bool installed = [] {
    crypto::testing::InstallMasterKeyTable(qvutils::fuzz::ScratchDirectory("qvauthpropsfuzz"));
    return true;
  }();
  (void)installed;
}

bool escapedQueryText(std::string_view token) {
  for (unsigned char c : token) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '+' || c == '%' || c == '/';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  installMasterKeyOnce();
  static const int fd = memfd_create("auth-props.json", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();

  crypto::AuthPropsDetails props;
  const bool read = qvutils::ReadJsonFileNoPrint(path, props).Ok();
  if (read) {
    json::Document doc;
    crypto::AuthPropsDetails again;
    if (!json::Parse(json::Encode(props, "", "\t"), doc).Ok()) __builtin_trap();
    if (!json::Decode(doc, again).Ok() || !(again == props)) __builtin_trap();
  }
  // As the request's credentials are set: from whatever the read left in the record.
  crypto::SecretText token = crypto::DecryptAuthToken(crypto::FetchMasterKey(), props.M_value1, props.M_value2, "");
  if (!escapedQueryText(token.view())) __builtin_trap();
  return 0;
}
