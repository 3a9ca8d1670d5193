// The text form of durations in the compile log line.
#include <gtest/gtest.h>

#include "platform/duration.hpp"

namespace {

TEST(FormatDuration, UnitsAndDecimals) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  };
  // A fraction loses its trailing zeros (1'500 gives "1.5µs"), and the largest unit that fits is
  // chosen. From a minute up, hours and minutes come first and zero fields are kept ("1h0m0.5s").
  // The fraction of seconds can reach nanoseconds, and a negative value takes a leading '-'.
  const Case cases[] = {
      {0, "0s"},
      {7, "7ns"},
      {12'000, "12µs"},
      {1'500, "1.5µs"},
      {850'250'000, "850.25ms"},
      {1'000'000, "1ms"},
      {1'500'000'000, "1.5s"},
      {1'000'000'000, "1s"},
      {123'250'000'000, "2m3.25s"},
      {3'600'500'000'000, "1h0m0.5s"},
      {60'000'000'001, "1m0.000000001s"},
      {-1'500'000'000, "-1.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(platform::FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

} // namespace
