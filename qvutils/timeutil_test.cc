/*
 * Checks the form of the local date and time texts, and brackets the millisecond reading between
 * two direct readings of the same clock.
 */
#include "qvutils/timeutil.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>

namespace qvutils {
namespace {

TEST(Time, FormsAndMilliseconds) {
  EXPECT_TRUE(RE2::FullMatch(GetSystemCurrentDate(), R"(\d{4}-\d{2}-\d{2})")) << GetSystemCurrentDate();
  // The seconds may begin with 6 because %S gives 60 in a leap second.
  EXPECT_TRUE(RE2::FullMatch(GetSystemCurrentTime(), R"([0-2]\d:[0-5]\d:[0-6]\d)")) << GetSystemCurrentTime();
  using namespace std::chrono;
  int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t millis = GetSystemTimeMillisAsUint();
  int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  // 2^32 milliseconds is about 50 days after the start of 1970.
  EXPECT_GT(millis, int64_t{1} << 32) << "milliseconds must not be cut to 32 bits";
}

}  // namespace
}  // namespace qvutils
