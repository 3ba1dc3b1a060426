/*
 * Converts between time points and RFC 3339 text. The formatters all end in the one taking an
 * offset, which shifts the instant and splits it into a calendar day and a time of day.
 * ParseRFC3339 goes the other way: a Scanner consumes the text from left to right, the fields are
 * range-checked, and the offset is subtracted to get back to UTC.
 */
#include "base/time_format.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "base/quote.h"

namespace base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

}  // namespace

std::string FormatRFC3339Nano(SystemTime t, seconds utc_offset) {
  // Shifting first lets plain UTC calendar arithmetic yield the local fields.
  auto since_epoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()) + utc_offset;
  // Floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch is day -1, 23:59:59.
  auto day = std::chrono::floor<days>(since_epoch);
  std::chrono::year_month_day ymd{std::chrono::sys_days{day}};
  std::chrono::hh_mm_ss<nanoseconds> hms{since_epoch - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (int64_t frac = hms.subseconds().count(); frac != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns becomes "005000000", then "005". A
    // non-zero digit exists, so the trim cannot empty the string.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  int64_t offset_min = std::chrono::duration_cast<std::chrono::minutes>(utc_offset).count();
  if (offset_min == 0) {
    out += 'Z';
  } else {
    char sign = offset_min < 0 ? '-' : '+';
    // The sign is split off because / and % on a negative count would give negative parts: -330
    // minutes prints as -05:30.
    int64_t abs_min = offset_min < 0 ? -offset_min : offset_min;
    out += fmt::format("{}{:02}:{:02}", sign, abs_min / 60, abs_min % 60);
  }
  return out;
}

std::string FormatRFC3339Nano(SystemTime t) { return FormatRFC3339Nano(t, seconds{0}); }

std::string FormatRFC3339NanoLocal(SystemTime t) {
  // Floor picks the second containing t, also before 1970.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm local{};
  // If the zone lookup fails, the time is still printed, in UTC.
  if (localtime_r(&secs, &local) == nullptr) return FormatRFC3339Nano(t);
  return FormatRFC3339Nano(t, seconds{local.tm_gmtoff});
}

namespace {

// A cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  // Reads exactly n digits; false when they are not there.
  bool Digits(size_t n, int& out) {
    // pos never passes s.size(), so the subtraction cannot wrap. On failure pos stays put, though
    // out may already be overwritten.
    if (s.size() - pos < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  }
  bool Literal(char c) { return Either(c, c); }
  // Consumes a character only on a match, so the parser can probe for optional parts such as the
  // fraction.
  bool Either(char a, char b) {
    if (pos >= s.size() || (s[pos] != a && s[pos] != b)) return false;
    ++pos;
    return true;
  }
};

}  // namespace

Result<SystemTime> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Errorf("time: invalid RFC 3339 time {}: {}", Quote(text), why);
  };
  Scanner sc{text};
  int year, month, day, hour, minute, second;
  if (!sc.Digits(4, year) || !sc.Literal('-') || !sc.Digits(2, month) || !sc.Literal('-') ||
      !sc.Digits(2, day) || !sc.Either('T', 't') || !sc.Digits(2, hour) || !sc.Literal(':') ||
      !sc.Digits(2, minute) || !sc.Literal(':') || !sc.Digits(2, second)) {
    return fail("want YYYY-MM-DDTHH:MM:SS");
  }
  int64_t frac_ns = 0;
  if (sc.Literal('.')) {
    size_t start = sc.pos;
    // The first digit counts tenths of a second: ".25" adds 200,000,000 and 50,000,000 ns.
    int64_t scale = 100'000'000;
    for (; sc.pos < text.size() && text[sc.pos] >= '0' && text[sc.pos] <= '9'; ++sc.pos) {
      frac_ns += (text[sc.pos] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
    }
    if (sc.pos == start) return fail("empty fraction");
  }
  int offset_sec = 0;
  if (!sc.Either('Z', 'z')) {
    // The sign is peeked at before Either consumes it, as Either does not tell which character
    // matched.
    bool neg = sc.pos < text.size() && text[sc.pos] == '-';
    int off_h, off_m;
    if (!sc.Either('+', '-') || !sc.Digits(2, off_h) || !sc.Literal(':') || !sc.Digits(2, off_m)) {
      return fail("want Z or a +HH:MM offset");
    }
    if (off_h > 23 || off_m > 59) return fail("zone offset out of range");
    offset_sec = (off_h * 3600 + off_m * 60) * (neg ? -1 : 1);
  }
  if (sc.pos != text.size()) return fail("extra text after the zone");

  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // year_month_day accepts bad fields and reports them through ok(). The month goes first because
  // ymd.ok() would also fail for it and blame the day.
  if (!ymd.month().ok()) return fail("month out of range");
  if (!ymd.ok()) return fail("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");

  int64_t secs = std::chrono::sys_days{ymd}.time_since_epoch().count() * int64_t{86400} + hour * 3600 +
                 minute * 60 + second - offset_sec;
  // The spare second leaves room for frac_ns, so the multiplication and addition below cannot
  // overflow.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;  // what nanoseconds can count
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail("out of the representable range");
  return SystemTime{nanoseconds{secs * 1'000'000'000 + frac_ns}};
}

}  // namespace base
