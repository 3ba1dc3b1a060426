// Whole-file reading, the one helper every component uses for its small
// files (configuration, identity, /proc and control-group files).
#pragma once

#include <string>

#include "base/result.h"

namespace base {

// The file's bytes, or an error "read <path>: <reason>". A directory is an
// error, not an empty file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
