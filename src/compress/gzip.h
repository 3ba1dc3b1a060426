// gzip helpers for whole request and response bodies.
//
// GzipIsCompressed tells a gzip body by its magic: more than 9 bytes starting
// with 1f 8b 08 (shorter input is never treated as gzip). GzipUncompress reads
// every gzip member of the input; its output is capped (kMaxUncompressed) so
// that a small hostile body cannot exhaust memory. All functions are pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace compress {

// Upper bound of GzipUncompress's output.
inline constexpr size_t kMaxUncompressed = size_t{64} << 20;

// The cause of the error for output over the cap ("output over N bytes"), so
// that callers can tell a body that is too large from one that is corrupt.
extern const base::Error kErrOutputTooLarge;

// A gzip stream of `data` at the default level, in a string no larger than
// it needs.
std::string GzipCompress(std::string_view data);

bool GzipIsCompressed(std::string_view data);

// Errors: "could not create gzip reader: ..." (bad or short header) and
// "unzip error: ..." (corrupt or truncated data, trailing garbage, output
// over `maxOut`, which wraps kErrOutputTooLarge). Inflation stops as soon as
// the output would pass `maxOut`, so memory stays within it.
base::Result<std::string> GzipUncompress(std::string_view data, size_t maxOut = kMaxUncompressed);

// The decompressed bytes, or `data` itself when it is not gzip or does not
// decompress (output over kMaxUncompressed included).
std::string GzipTryUncompress(std::string_view data);

}  // namespace compress
