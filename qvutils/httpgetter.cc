// The HTTP getter unit: the download loop, its per-address preparation, the probe and the public downloads.
#include "qvutils/httpgetter.h"

namespace qvutils {}  // namespace qvutils
