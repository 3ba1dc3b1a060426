/*
 * Writes the build lines in a fixed order, leaving out a line whose values are all empty.
 */
#include <string>

#include "main/build_info.h"

namespace agent_main {

void PrintVersion(std::ostream& out, const core::BuildInfo& info) {
  auto line = [&out](std::string_view label, std::string_view a, std::string_view b = {}) {
    if (a.empty() && b.empty()) return;
    out << label;
    // With only the date or only the time set, the line appears with no extra blank.
    for (std::string_view item : {a, b}) {
      if (!item.empty()) out << ' ' << item;
    }
    out << '\n';
  };
  line("Build version:", info.version);
  line("Build commit:", info.commit);
  line("Build time:", info.date, info.time);
  line("Build user:", info.user);
}

}  // namespace agent_main
