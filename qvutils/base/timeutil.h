// The current date and time as the library's records and logs carry them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qvutils {

// The local date and time of day of one reading of the clock.
struct LocalDateTime {
  std::string Date;  // YYYY-MM-DD
  std::string Time;  // HH:MM:SS, 24-hour clock
};
// Both from the one time point, so a reading just before midnight never pairs one day's date
// with the next day's time.
[[nodiscard]] LocalDateTime GetSystemCurrentDateTime(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Local date as YYYY-MM-DD.
std::string GetSystemCurrentDate();
// Local time of day as HH:MM:SS (24-hour clock).
std::string GetSystemCurrentTime();
// Milliseconds since 1970-01-01 00:00:00 UTC. GetSystemTimeMillisAsUint (logger.h) logs it too.
int64_t SystemTimeMillis();
// Milliseconds from the start reading to the end reading of SystemTimeMillis, e.g. an
// exchange's latency. A clock set back between the readings gives 0, not a wrapped-around count.
[[nodiscard]] uint64_t GetTimeDifferenceMillisAsUnit(int64_t start, int64_t end);

}  // namespace qvutils
