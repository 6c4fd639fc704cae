// Helpers of the service operations: an Error record in its default text form ("{message code}")
// and the guard that stops an unexpected fault and returns the record set so far.
#pragma once

#include <string>

#include "qvutils/errors/errors.h"

namespace usbservice {

inline std::string RecordText(const qvutils::errors::Error& e) {
  return "{" + e.Message + " " + std::to_string(e.Code) + "}";
}

// Runs body(result); a fault escaping it is discarded and the result keeps the failure body had
// set. A stopped fault is never success: with no failure set, the result is "Unknown error caused
// panic" -4, as it is when body ends without setting anything.
template <class F>
qvutils::errors::Error guarded(F&& body) {
  qvutils::errors::Error result = qvutils::errors::UnknownPanic;
  bool completed = false;
  qvutils::errors::RecoverSilently([&] {
    body(result);
    completed = true;
  });
  if (!completed && result.Ok()) result = qvutils::errors::UnknownPanic;
  return result;
}

}  // namespace usbservice
