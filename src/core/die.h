// Ends the process on a programming error (double registration, impossible
// timer state): the fixed message goes to standard error, then abort().
// Internal to the core; ordinary failures are base::Error values instead.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace core::detail {

[[noreturn]] inline void Die(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace core::detail
