// This build's own information, filled once from what the configure step
// recorded, and the "Build ..." lines of --version and the banner. Constant
// data; any thread may read it.
#pragma once

#include <ostream>

#include "core/build_info.h"

namespace agent_main {

const core::BuildInfo& GetBuildInfo();

// Size limit of a log file in MiB, as the log writers use it.
inline constexpr int kLogFileMaxSize = 10;

// Writes the non-empty build lines ("Build version: ...", "Build commit: ...",
// "Build time: <date> <time>", "Build user: ...").
void PrintVersion(std::ostream& out, const core::BuildInfo& info = GetBuildInfo());

}  // namespace agent_main
