#include "qvutils/crypto/crypto.h"
namespace qvutils::crypto {
ProtectedBuffer FetchMasterKey() { return {}; }
}
