/*
 * Writes the start-up banner to the given stream in one pass: the build lines from PrintVersion,
 * then the agent id and the configuration text.
 */
#include "main/banner.h"

#include <fmt/format.h>

namespace agent_main {

void PrintBanner(std::ostream& out, int64_t agentId, std::string_view redactedConfig,
                 const core::BuildInfo& info) {
  out << "Running inventory agent\n\n"
      << "Build information\n"
      << "-----------------\n";
  PrintVersion(out, info);
  out << "\nConfiguration Parameters\n"
      << "----------------------\n"
      << fmt::format("OV Agent ID: {}\n", agentId) << "\n"
      << redactedConfig << "\n";
}

}  // namespace agent_main
