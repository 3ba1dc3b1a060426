/*
 * Checks helpers that turn values into text: quoting, HTTP status phrases, header keys and RFC
 * 3339 times. The tests are mainly tables of input and wanted text run through one loop. The time
 * tests also read text back, so formatter and parser must agree on the same nanosecond count. One
 * test changes the process's TZ variable and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/http_text.h"
#include "base/quote.h"
#include "base/time_format.h"

namespace base {
namespace {

TEST(Quote, EscapesLikeTheQuoteVerb) {
  const struct {
    // A std::string because one input starts with a NUL and needs an explicit length.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"task-1 ok", R"("task-1 ok")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},  // printable: kept
      {"\u0085\u00a0\u200b\ufeff\u2028", R"("\u0085\u00a0\u200b\ufeff\u2028")"},       // C1, spaces, format
      {"\U000F0000\U000E0001", R"("\U000f0000\U000e0001")"},                           // private use, tag
      {"\xff\xc3(", R"("\xff\xc3(")"},                                                 // invalid bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                           // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                                   // overlong form
      {"\xe2\x82", R"("\xe2\x82")"},                                                   // cut sequence
      {"id \"7\"\tcaf\u00e9\x01\xff-end",
       "\"id \\\"7\\\"\\tcaf\u00e9\\x01\\xff-end\""},  // plain runs between escapes
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// Codes without a phrase, here 299 and -1, give empty text.
TEST(StatusText, GivesStandardPhrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(401), "Unauthorized");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(299), "");
  EXPECT_EQ(StatusText(-1), "");
}

// The first letter of a word is raised and the rest lowered, with a hyphen starting a new word.
// One byte that may not stand in a key leaves the whole key as it came: "bad key" does not even
// get its capital B.
TEST(CanonicalHeaderKey, CapitalisesWordsOfValidKeys) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"x--a", "X--A"},
      {"1abc-2def", "1abc-2def"},
      {"", ""},
      {"bad key", "bad key"},  // invalid bytes: unchanged
      {"bad:key", "bad:key"},
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
}

SystemTime At(int64_t unix_ns) { return SystemTime{std::chrono::nanoseconds{unix_ns}}; }

// The digit separator splits whole seconds from the nine digits of nanoseconds.
constexpr int64_t kSample = 1797799276'500000000;  // 2026-12-20T20:41:16.5Z

TEST(RFC3339, FormatsWithTrimmedFractionAndZone) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The -1 row pins rounding towards the past: one nanosecond before the epoch is second 59 of the
  // previous minute plus 999999999 ns, not a negative fraction.
  const struct {
    int64_t unix_ns;
    seconds offset;
    const char* want;
  } cases[] = {
      {kSample, seconds{0}, "2026-12-20T20:41:16.5Z"},
      {kSample - 500000000, seconds{0}, "2026-12-20T20:41:16Z"},
      {kSample + 1, seconds{0}, "2026-12-20T20:41:16.500000001Z"},
      {kSample, hours(1), "2026-12-20T21:41:16.5+01:00"},
      {kSample, -(hours(5) + minutes(30)), "2026-12-20T15:11:16.5-05:30"},
      {kSample, hours(4), "2026-12-21T00:41:16.5+04:00"},  // crosses midnight
      {0, seconds{0}, "1970-01-01T00:00:00Z"},
      {-1, seconds{0}, "1969-12-31T23:59:59.999999999Z"},
      {951782400'000000000, seconds{0}, "2000-02-29T00:00:00Z"},
  };
  // The offset changes the written form but not the instant: 21:41:16.5+01:00 parses back to the
  // same count as 20:41:16.5Z.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(c.unix_ns), c.offset), c.want);
    Result<SystemTime> back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->time_since_epoch().count(), c.unix_ns) << c.want;
  }
  EXPECT_EQ(FormatRFC3339Nano(At(kSample)), "2026-12-20T20:41:16.5Z");
}

TEST(RFC3339, LocalFormUsesTheHostZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv points to; afterwards old serves just as
  // a "was set" flag.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Paris", 1);
  // Makes the C library read TZ again after the change.
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(At(kSample)), "2026-12-20T21:41:16.5+01:00");
  // The instant is 22:41:16 UTC on 20 July, so the two summer hours carry it into the next day.
  EXPECT_EQ(FormatRFC3339NanoLocal(At(1784587276'000000000)), "2026-07-21T00:41:16+02:00");  // summer time
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(At(kSample)), "2026-12-20T20:41:16.5Z");
  // An unset TZ and an empty one mean different zones, so the unset state is restored as such.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(RFC3339, ParseAcceptsVariantsAndRefusesTheRest) {
  // The fraction has ten digits. The first nine give 500000000 ns and the final 9 is cut off;
  // rounding would give 500000001.
  Result<SystemTime> lower = ParseRFC3339("2026-12-20t21:41:16.5000000009+01:00");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->time_since_epoch().count(), kSample);  // digits past nanoseconds dropped
  ASSERT_TRUE(ParseRFC3339("2026-12-20T20:41:16.5z").ok());

  // Leap second 60 and hour 24 are refused too. The year 3000 is well formed, but a signed 64-bit
  // count of nanoseconds ends in 2262.
  const struct {
    const char* in;
    const char* why;
  } bad[] = {
      {"", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-12-20 20:41:16Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-12-20T20:41:16", "want Z or a +HH:MM offset"},
      {"2026-12-20T20:41:16+0100", "want Z or a +HH:MM offset"},
      {"2026-12-20T20:41:16.Z", "empty fraction"},
      {"2026-12-20T20:41:16Zx", "extra text after the zone"},
      {"2026-13-20T20:41:16Z", "month out of range"},
      {"2026-02-29T20:41:16Z", "day out of range"},
      {"2026-12-20T24:00:00Z", "time of day out of range"},
      {"2026-12-20T20:41:60Z", "time of day out of range"},
      {"2026-12-20T20:41:16+24:00", "zone offset out of range"},
      {"3000-01-01T00:00:00Z", "out of the representable range"},
  };
  for (const auto& c : bad) {
    Result<SystemTime> got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), fmt::format("time: invalid RFC 3339 time \"{}\": {}", c.in, c.why));
  }
}

}  // namespace
}  // namespace base
