// The core's built-in JSON-RPC methods: API token, build information, liveness,
// logger control, the core's counters, shutdown, profiling and debugging.
//
// RegisterBaseCmds adds, in this order: api_sync_v2 and get_version (no API
// token needed), get_plugin_names, ping, shutdown, logger_set_level,
// logger_get_info, ctx_cnt, debug_cpu_profile_start, debug_cpu_profile_stop,
// debug_gc, debug_heap_profile, debug_print and debug_stack. The process entry
// calls it once, before the thread context exists. The methods run on the main
// loop with the thread context as handler context.
#pragma once

#include "core/build_info.h"

namespace core {

// The client API the token is handed to: name "Pelmar", major 1, minor < 2.
inline constexpr const char* kApiName = "Pelmar";

// get_version answers with `build`.
void RegisterBaseCmds(BuildInfo build);

}  // namespace core
