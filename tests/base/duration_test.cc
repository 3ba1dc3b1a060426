/*
 * Checks the conversion between durations and their compact text, in both directions. Two tables
 * drive the parser, one of accepted texts with their exact values and one of refused texts with
 * their full messages. The formatter's table is also fed back through the parser, so the two must
 * agree down to the nanosecond.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The last two rows are the ends of the 64-bit nanosecond range. The negative end has a magnitude
// one larger than the positive end, so the parser has to take the sign into account when it checks
// for overflow.
TEST(ParseDuration, AcceptsConfigurationTexts) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration{0}},
      {"+0", Duration{0}},
      {"-0", Duration{0}},
      {"0s", Duration{0}},
      {"5m", minutes(5)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"250ms", milliseconds(250)},
      {"10us", microseconds(10)},
      {"10\u00b5s", microseconds(10)},
      {"10\u03bcs", microseconds(10)},
      {"100ns", nanoseconds(100)},
      {"-2s", seconds(-2)},
      {"+2s", seconds(2)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"1.0000000001s", seconds(1)},            // below a nanosecond: dropped
      {"0.3333333333333333333h", minutes(20)},  // more fraction digits than fit
      {"0.100000000000000000000h", minutes(6)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Overflow counts as an invalid duration, whether in the number itself or after scaling: 3000000h
// is about 1.08e22 ns, while 64 bits hold about 9.22e18. In the last row the input has a real
// newline, and the message shows it escaped as a backslash and an n.
TEST(ParseDuration, RefusesOtherTextsNamingThem) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5\n", R"(time: unknown unit "\n" in duration "5\n")"},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Once a larger unit is printed, the smaller ones down to seconds follow even when zero, so one
// minute is 1m0s. 3601000000001 ns is 3600 s, 1 s and 1 ns, which gives 1h0m1.000000001s.
TEST(FormatDuration, PrintsCompactForm) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1250), "1.25ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(30), "30s"},
      {minutes(1), "1m0s"},
      {minutes(90), "1h30m0s"},
      {hours(24), "24h0m0s"},
      {seconds(-2), "-2s"},
      {nanoseconds(3601000000001), "1h0m1.000000001s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Reading the text back must restore the exact count, including INT64_MIN, whose magnitude
    // does not fit in a positive 64-bit value.
    Result<Duration> back = ParseDuration(FormatDuration(c.d));
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

}  // namespace
}  // namespace base
