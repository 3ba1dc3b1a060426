// What the build knows about itself: version and commit (from git), the date,
// time and user of the configure step, and the toolchain. Each text is empty
// when the build set nothing. Constant data; any thread may read it.
#pragma once

#include <ostream>
#include <string_view>

namespace agent_main {

struct BuildInfo {
  std::string_view version;    // VerBuild
  std::string_view commit;     // VerBuildCommit
  std::string_view date;       // VerBuildDate
  std::string_view time;       // VerBuildTime
  std::string_view user;       // VerBuildUser
  std::string_view toolchain;  // compiler that built the program
};

const BuildInfo& GetBuildInfo();

// Size limit of a log file in MiB, as the log writers use it.
inline constexpr int kLogFileMaxSize = 10;

// Writes the non-empty build lines ("Build version: ...", "Build commit: ...",
// "Build time: <date> <time>", "Build user: ...").
void PrintVersion(std::ostream& out, const BuildInfo& info = GetBuildInfo());

}  // namespace agent_main
