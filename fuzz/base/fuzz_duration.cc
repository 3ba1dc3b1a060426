// Duration texts: whatever parses prints in a form that parses to the same value.
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d.ok()) return 0;
  base::Result<base::Duration> back = base::ParseDuration(base::FormatDuration(*d));
  if (!back.ok() || *back != *d) std::abort();
  return 0;
}
