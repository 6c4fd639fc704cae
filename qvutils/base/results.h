// A text with its status: the shape of the command runner's results, kept while its callers
// move to errors::Result.
#pragma once

#include <string>

#include "qvutils/errors/errors.h"

namespace qvutils {

// A text with its status. Default-constructed it is the empty result a stopped fault leaves.
struct TextResult {
  std::string Text;
  errors::Error Result;
};

}  // namespace qvutils
