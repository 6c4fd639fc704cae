// The HTTP sender unit: the POST loop and the public send.
#include "qvutils/httpsender.h"

namespace qvutils {}  // namespace qvutils
