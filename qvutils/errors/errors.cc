/*
 * Keeps one process-wide fault sink and turns the exception being handled into the text that
 * Recover reports to it.
 */
#include "qvutils/errors/errors.h"

#include <atomic>

namespace qvutils::errors {

void AppendText(std::string& out, const Error& e) { out += e.Message; }

namespace {
std::atomic<FaultSink> faultSink{nullptr};
}

void SetFaultSink(FaultSink sink) { faultSink.store(sink); }

void LogRecoveredFault(std::string_view label, std::string_view what) {
  if (const FaultSink sink = faultSink.load()) sink(label, what);
}

namespace detail {
std::string describeCurrentException() {
  try {
    // Needs an exception being handled: a rethrow with none active calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Message;
  } catch (...) {
    return "unknown fault";
  }
}
}  // namespace detail

}  // namespace qvutils::errors
