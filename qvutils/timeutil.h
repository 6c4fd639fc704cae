// The current date and time as the library's records and logs carry them.
#pragma once

#include <cstdint>
#include <string>

namespace qvutils {

// Local date as YYYY-MM-DD.
std::string GetSystemCurrentDate();
// Local time of day as HH:MM:SS (24-hour clock).
std::string GetSystemCurrentTime();
// Milliseconds since 1970-01-01 00:00:00 UTC; logs "Got System Time :" with it.
int64_t GetSystemTimeMillisAsUint();

}  // namespace qvutils
