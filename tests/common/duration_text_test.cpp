/*
 * Pins the exact text that DurationText and DurationSeconds give for a duration. A table of
 * nanosecond counts covers the compact form with units, and single checks cover the plain decimal
 * seconds, tiny and negative values included.
 */
#include "common/duration_text.h"

#include <gtest/gtest.h>

namespace rfid_agent::common {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTextTest, CompactForms) {
  // 3'723'000'000'001 ns is 3600 s + 120 s + 3 s + 1 ns, so hours and minutes stay whole and the
  // rest becomes a fraction of the seconds.
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5µs"},
      {1'500'000, "1.5ms"},
      {500'000'000, "500ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {7'200'000'000'000, "2h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-1'500'000'000, "-1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(nanoseconds(c.nanos)), c.text) << c.nanos;
  }
}

TEST(DurationTextTest, SecondsForLogFields) {
  EXPECT_EQ(DurationSeconds(std::chrono::seconds(2)), "2");
  EXPECT_EQ(DurationSeconds(std::chrono::milliseconds(500)), "0.5");
  EXPECT_EQ(DurationSeconds(std::chrono::seconds(60)), "60");
  EXPECT_EQ(DurationSeconds(nanoseconds(0)), "0");
  // Plain decimals at both ends of the range, never an exponent.
  EXPECT_EQ(DurationSeconds(std::chrono::microseconds(100)), "0.0001");
  EXPECT_EQ(DurationSeconds(nanoseconds(1)), "0.000000001");
  EXPECT_EQ(DurationSeconds(std::chrono::seconds(100'000)), "100000");
  EXPECT_EQ(DurationSeconds(std::chrono::seconds(-100'000)), "-100000");
}

}  // namespace
}  // namespace rfid_agent::common
