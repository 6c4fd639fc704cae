// Feeds arbitrary bytes to the logger's settings reader ("conf/LoggerDetails.json"): the decoder
// must stop every input with a reason or a map of texts, and every value must read as a number.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "qvutils/logger/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvutils::logger;
  std::unordered_map<std::string, std::string> decoded;
  if (!DecodeLoggerDetails(std::string(reinterpret_cast<const char*>(data), size), decoded).Ok()) return 0;
  for (const auto& [key, value] : decoded) {
    const int64_t number = ParseLoggerDecimal(value);
    // Only digits (after one sign) make a number; a value without a digit is always 0.
    if (value.find_first_of("0123456789") == std::string::npos && number != 0) __builtin_trap();
    (void)ParseLoggerDecimal(key);
  }
  return 0;
}
