// Duration texts as the configuration writes them ("30s", "1h30m", "1.5s").
//
// ParseDuration reads a signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us or µs, ms, s, m, h); "0" alone is zero.
// FormatDuration prints the compact form: "1m0s", "250ms", "1.5s", "24h0m0s",
// "0s", "1.5µs", "100ns", "-2s". Both are pure functions, safe on any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Errors name the input in quotes: `time: invalid duration "abc"`,
// `time: unknown unit "x" in duration "5x"`, `time: missing unit in duration "1"`.
Result<Duration> ParseDuration(std::string_view text);

std::string FormatDuration(Duration d);

}  // namespace base
