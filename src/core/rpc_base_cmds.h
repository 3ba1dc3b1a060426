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
#include "core/counters.h"
#include "jsonrpc/handler.h"

namespace core {

class CThreadCtx;

// The client API the token is handed to: name "Pelmar", major 1, minor < 2.
inline constexpr const char* kApiName = "Pelmar";

// get_version answers with `build`.
void RegisterBaseCmds(BuildInfo build);

// The counter methods (ctx_cnt here, get_counters of the agent) over `vec`, on
// the main loop: params decode into ApiCntParams (absent params and null
// members mean false; a decoding error answers -32600 with its text); clear
// answers no result (true), anything else the dump, keys in the order the
// counter databases give them.
jsonrpc::Reply GeneralCounters(CThreadCtx& tctx, CCounterDbVec& vec, const jsonrpc::RawJson& params);

}  // namespace core
