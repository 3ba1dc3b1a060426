// The agent's JSON-RPC methods: get_config, get_counters, get_resource_usage,
// set_backend_trace, set_snmp_trace, set_config, test_sentry_error and
// test_sentry_crash. All need no API token and run on the main loop; the
// methods that need the plugin look "inventory-agent" up on every call.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace inventory_agent::agent {

// Registers the eight methods; once, during start-up.
void RegisterAgentRpcMethods();

// The largest configuration file set_config reads: far above any real
// document, low enough that a runaway file cannot exhaust memory.
inline constexpr size_t kMaxConfigFileBytes = size_t{64} << 20;

// The bytes of the regular file at `path` (symbolic links are followed), at
// most `limit` of them. Anything but a regular file (a directory, a device, a
// pipe) is refused without reading, and so is a file longer than `limit`,
// also one that grows while it is read. Errors: "read <path>: <reason>".
base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit = kMaxConfigFileBytes);

}  // namespace inventory_agent::agent
