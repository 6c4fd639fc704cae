/*
 * Formats the local time through one shared strftime helper, and reads the system clock in
 * milliseconds, logging each reading.
 */
#include "qvutils/timeutil.h"

#include <chrono>
#include <ctime>

#include "qvutils/logger/logger.h"

namespace qvutils {

namespace {

std::string localNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buf[32];
  // Returns the length without the terminating zero, or 0 when the text does not fit; a date takes
  // 10 characters.
  size_t n = std::strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

}  // namespace

std::string GetSystemCurrentDate() { return localNow("%Y-%m-%d"); }

std::string GetSystemCurrentTime() { return localNow("%H:%M:%S"); }

int64_t GetSystemTimeMillisAsUint() {
  using namespace std::chrono;
  int64_t millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  logger::CommonLogger().Println("Got System Time :", millis);
  return millis;
}

}  // namespace qvutils
