// RFC 3339 date-times with fractional seconds up to nanoseconds, trailing
// zeros dropped: "2026-12-20T20:41:16.5Z", "2026-12-20T21:41:16+01:00"
// (no fraction when it is zero; "Z" whenever the offset is zero).
// Pure functions, safe on any thread (the local zone is read with localtime_r).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

// In UTC.
std::string FormatRFC3339Nano(SystemTime t);
// In the host's local time zone, with its offset at that instant.
std::string FormatRFC3339NanoLocal(SystemTime t);
// At a fixed offset east of UTC (whole minutes are printed).
std::string FormatRFC3339Nano(SystemTime t, std::chrono::seconds utc_offset);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" may be
// lower case). Errors read `time: invalid RFC 3339 time "<text>": <reason>`.
Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace base
