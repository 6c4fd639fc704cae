#include "qvutils/crypto/crypto.h"
namespace qvutils::crypto {
KeyResult newECDSAKey() { return {}; }
NewKeyResult MakePKey() { return {}; }
KeyResult LoadKeyFromFile(const std::string&) { return {}; }
CsrResult MakeCSR(std::string_view, EVP_PKEY*) { return {}; }
CertPoolResult LoadCACertFromFile(const std::string&, const std::string&) { return {}; }
}
