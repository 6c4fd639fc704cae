// The result shapes of the library's helpers: a text with its status, and where an operation's
// unexpected faults go (logged under its label by the library, discarded silently by the
// service programs' helpers, which share these implementations).
#pragma once

#include <string>

#include "qvutils/errors/errors.h"

namespace qvutils {

// A text with its status. Default-constructed it is the empty result a stopped fault leaves.
struct TextResult {
  std::string Text;
  errors::Error Result;
};

enum class Faults {
  Logged,  // "In <label> => Recovered from Panic : ..." through the common log
  Silent,  // discarded
};

// The label to hand to errors::Recover: empty when faults are discarded.
constexpr std::string_view FaultLabel(Faults faults, std::string_view label) {
  return faults == Faults::Logged ? label : std::string_view{};
}

}  // namespace qvutils
