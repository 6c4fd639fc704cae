#include "qvutils/errors/errors.h"

#include "qvutils/logger/logger.h"

namespace qvutils::errors {

void AppendText(std::string& out, const Error& e) { out += e.Message; }

void LogRecoveredFault(std::string_view label, std::string_view what) {
  logger::CommonLogger().Println("In", label, "=> Recovered from Panic :", what);
}

namespace detail {
std::string describeCurrentException() {
  try {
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
