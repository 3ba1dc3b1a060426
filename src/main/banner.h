// The start-up banner on standard output: build information, the agent id and
// the active configuration. The configuration must already be redacted: the
// banner prints what it is given.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "main/build_info.h"

namespace agent_main {

// `redactedConfig` is the active configuration as JSON indented with tabs and
// passed through redaction; a line feed is added after it.
void PrintBanner(std::ostream& out, int64_t agentId, std::string_view redactedConfig,
                 const core::BuildInfo& info = GetBuildInfo());

}  // namespace agent_main
