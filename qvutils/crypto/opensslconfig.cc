// OpenSSL reads no configuration file in any program of the agent. The programs carry their own
// OpenSSL, and the endpoint's openssl.cnf (or $OPENSSL_CONF) is written for the system's OpenSSL:
// another distribution's file may include policies ours does not know, and loading it would fail
// every TLS connection. Linked as an object into everything that links libcrypto, and run before
// the C++ static initialisers, so it comes before anything else touches OpenSSL; OpenSSL then
// skips every later request to load its configuration.
#include <openssl/crypto.h>

namespace {

__attribute__((constructor(101))) void loadNoOpenSslConfiguration() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace
