// The time stamp of an agent log line ("YYYY/MM/DD HH:MM:SS.uuuuuu", local time) as microseconds
// since the epoch, for the benchmarks that time a program's steps from its own log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace qvbench {

// -1 when the line does not begin with a time stamp.
[[nodiscard]] inline int64_t LogLineMicros(const std::string& line) {
  struct tm tm {};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &micros) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000000 + micros;
}

}  // namespace qvbench
