// The certificate unit: error codes of TLS failures and the recovery that fetches a root certificate again.
#include "qvutils/certificate.h"

namespace qvutils {}  // namespace qvutils
