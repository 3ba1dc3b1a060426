/*
 * Converts duration text to nanoseconds and back. The parser takes number-and-unit groups off the
 * front of the text, checks each against the limit, adds it to an unsigned total and applies the
 * sign last. The formatter splits the unsigned magnitude and builds the text outwards from the
 * seconds. Both work on magnitudes because the most negative count has no positive signed
 * counterpart.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace base {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},  // micro sign
    {"\u03bcs", 1000},  // Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", 60ull * 1000 * 1000 * 1000},
    {"h", 3600ull * 1000 * 1000 * 1000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) { return Errorf("time: invalid duration {}", Quote(text)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single zero may go without a unit, "-0" and "+0" included; "00" goes on and fails for
  // the missing unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return Invalid(text);
    // Integer part; overflow is remembered and reported once the unit is known.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      // Tests whole * 10 + digit against kLimit without computing it, so nothing wraps. Once
      // overflow is set, the remaining digits are still consumed.
      if (whole > (kLimit - digit) / 10) overflow = true;
      whole = overflow ? whole : whole * 10 + digit;
    }
    bool had_whole = i > 0;
    // Fraction: digits past what fits are dropped, they cannot change the result.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      bool frac_full = false;
      for (++i; i < s.size() && IsDigit(s[i]); ++i) {
        had_frac = true;
        // scale stops growing together with frac, so frac / scale keeps its leading digits.
        if (frac_full || frac > (kLimit - 1) / 10) {
          frac_full = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    // "5.s" and ".5s" pass; a point without digits does not.
    if (!had_whole && !had_frac) return Invalid(text);
    s.remove_prefix(i);

    // The unit runs to the next digit or point: "1h30m" yields "h" first, and a blank or second
    // sign becomes part of an unknown unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Errorf("time: missing unit in duration {}", Quote(text));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Errorf("time: unknown unit {} in duration {}", Quote(unit_name), Quote(text));
    }

    if (overflow || whole > kLimit / unit->ns) return Invalid(text);
    uint64_t value = whole * unit->ns;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns; the cast drops
      // any part of a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->ns) / scale));
      if (value > kLimit) return Invalid(text);
    }
    // Adding first could wrap: two values of 2^63 sum to zero.
    if (value > kLimit - total) return Invalid(text);
    total += value;
  }
  if (neg) return Duration{static_cast<int64_t>(0 - total)};  // two's complement: exact for 1<<63
  // 2^63 fits only as a negative count.
  if (total > kLimit - 1) return Invalid(text);
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end: 1500 with prec 3 drops two zeros, keeps 5 and leaves 1, giving
  // "1.5".
  std::string digits;
  bool printing = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    printing = printing || digit != '0';
    if (printing) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  out += std::to_string(v);
  if (!digits.empty()) {
    out += '.';
    out += digits;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t count = d.count();
  bool neg = count < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude 2^63 does not fit
  // the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out;
  if (u < 1000 * 1000 * 1000) {
    if (u == 0) return "0s";
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000 * 1000) {
      AppendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
  } else {
    AppendFraction(out, u % 60'000'000'000, 9);  // seconds within the minute
    out += 's';
    uint64_t minutes = u / 60'000'000'000;
    if (minutes > 0) {
      // Larger units go in front: 5400 s becomes "0s", then "30m0s", then "1h30m0s".
      out.insert(0, std::to_string(minutes % 60) + "m");
      uint64_t hours = minutes / 60;
      if (hours > 0) out.insert(0, std::to_string(hours) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace base
