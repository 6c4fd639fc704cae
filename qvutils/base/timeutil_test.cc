/*
 * Checks the shape of the date and time texts, the millisecond clock and the difference of two
 * readings, then the change of day at midnight. Tests on the live clock use patterns and bounds,
 * while the midnight test passes in a fixed time point and can expect exact texts.
 */
#include "qvutils/base/timeutil.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

#include "qvutils/logger/logger.h"

namespace qvutils {
namespace {

TEST(Time, FormsAndMilliseconds) {
  EXPECT_TRUE(RE2::FullMatch(GetSystemCurrentDate(), R"(\d{4}-\d{2}-\d{2})")) << GetSystemCurrentDate();
  // The seconds pattern admits 60, which a leap second can give.
  EXPECT_TRUE(RE2::FullMatch(GetSystemCurrentTime(), R"([0-2]\d:[0-5]\d:[0-6]\d)")) << GetSystemCurrentTime();
  using namespace std::chrono;
  // The readings before and after bracket the tested one, so no exact time has to be guessed.
  int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t millis = GetSystemTimeMillisAsUint();
  int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  // 2^32 ms is about 50 days after the start of 1970; a value cut to 32 bits could not exceed it.
  EXPECT_GT(millis, int64_t{1} << 32) << "milliseconds must not be cut to 32 bits";
}

TEST(Time, DifferenceInMilliseconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* label;
    int64_t start, end;
    uint64_t expected;
  } cases[] = {
      {"same reading", 1700000000000, 1700000000000, 0},
      {"a usual latency", 1700000000000, 1700000000042, 42},
      {"beyond 32 bits", 0, INT64_C(5000000000), UINT64_C(5000000000)},
      {"clock set back", 1700000000042, 1700000000000, 0},
      {"the widest span", kMin, kMax, std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(GetTimeDifferenceMillisAsUnit(c.start, c.end), c.expected);
  }
  const int64_t start = GetSystemTimeMillisAsUint();
  EXPECT_LT(GetTimeDifferenceMillisAsUnit(start, GetSystemTimeMillisAsUint()), uint64_t{60000});
}

TEST(Time, DateAndTimeOfOneReading) {
  std::tm parts{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
  parts.tm_year = 2023 - 1900;
  parts.tm_mon = 11;
  parts.tm_mday = 31;
  parts.tm_hour = 23;
  parts.tm_min = 59;
  parts.tm_sec = 59;
  // -1 lets mktime work out whether daylight saving time applies. It reads the fields as local
  // time, as the tested function does, so the test does not depend on one time zone.
  parts.tm_isdst = -1;
  const auto lastMillisecond =
      std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(999);
  LocalDateTime before = GetSystemCurrentDateTime(lastMillisecond);
  EXPECT_EQ(before.Date, "2023-12-31");
  EXPECT_EQ(before.Time, "23:59:59");
  // One millisecond more must change date and time together.
  LocalDateTime after = GetSystemCurrentDateTime(lastMillisecond + std::chrono::milliseconds(1));
  EXPECT_EQ(after.Date, "2024-01-01");
  EXPECT_EQ(after.Time, "00:00:00");
}

}  // namespace
}  // namespace qvutils
