// RFC 3339 texts: whatever parses prints, in UTC, a text that parses to the same instant.
#include <cstdlib>
#include <string_view>

#include "base/quote.h"
#include "base/time_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)base::Quote(text);  // error texts quote the input
  base::Result<base::SystemTime> t = base::ParseRFC3339(text);
  if (!t.ok()) return 0;
  base::Result<base::SystemTime> back = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
  if (!back.ok() || *back != *t) std::abort();
  return 0;
}
