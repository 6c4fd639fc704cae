/*
 * Turns clock readings into local date and time texts and into millisecond counts.
 */
#include "qvutils/base/timeutil.h"

#include <chrono>
#include <ctime>

namespace qvutils {

namespace {

std::string formatted(const std::tm& parts, const char* format) {
  char buf[32];
  // strftime returns the length written, or 0 when the result does not fit, which gives an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

}  // namespace

LocalDateTime GetSystemCurrentDateTime(std::chrono::system_clock::time_point now) {
  // floor, not to_time_t's rounding: 23:59:59.999 is still the old day.
  const std::time_t second =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  std::tm parts{};
  // localtime_r fills the caller's struct, so threads do not share a static result.
  localtime_r(&second, &parts);
  return {formatted(parts, "%Y-%m-%d"), formatted(parts, "%H:%M:%S")};
}

// This and GetSystemCurrentTime each read the clock anew; a matching pair needs one
// GetSystemCurrentDateTime call.
std::string GetSystemCurrentDate() { return GetSystemCurrentDateTime().Date; }

std::string GetSystemCurrentTime() { return GetSystemCurrentDateTime().Time; }

int64_t SystemTimeMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t GetTimeDifferenceMillisAsUnit(int64_t start, int64_t end) {
  // Past this check the unsigned subtraction is exact, even where the signed one would overflow:
  // from the smallest to the largest int64_t it gives 2^64 - 1.
  if (end <= start) return 0;
  // The difference of two int64_t values always fits in uint64_t.
  return static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
}

}  // namespace qvutils
