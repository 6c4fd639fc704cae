// Helpers of the service operations: an Error record in its default text form ("{message code}")
// and the guard that stops an unexpected fault and returns the record set so far.
#pragma once

#include <string>

#include "qvutils/errors/errors.h"

namespace usbservice {

inline std::string RecordText(const qvutils::errors::Error& e) {
  return "{" + e.Message + " " + std::to_string(e.Code) + "}";
}

// Runs body(result); a fault escaping it is discarded and the result keeps what body had set
// (an empty message with code 0 when nothing was set).
template <class F>
qvutils::errors::Error guarded(F&& body) {
  qvutils::errors::Error result{};
  qvutils::errors::RecoverSilently([&] { body(result); });
  return result;
}

}  // namespace usbservice
