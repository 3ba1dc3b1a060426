// The process-wide registrations of the components linked into the agent,
// made by explicit calls in start-up order (static initialisers in static
// libraries may be dropped by the linker), and the hand-over to the agent
// plugin once it is created. Everything here runs on the process's main
// thread before any other thread of the agent exists.
#pragma once

#include <optional>
#include <string>

#include "core/plugin_ctx.h"
#include "core/thread_ctx.h"
#include "main/identity.h"

namespace agent_main {

// The core's plain HTTP paths ("/helloworld", "/ping").
void RegisterCoreHttpPaths();
// The profiling server when PPROF_HTTP_PORT > 0, and the profiling rates.
void StartProfiling();
// The core's JSON-RPC methods, with this build's version information.
void RegisterCoreRpcMethods();
// Plugin constructors and the plugins' RPC methods.
void RegisterPlugins();

// Runs the created agent plugin's OnCreate with the thread context, the
// identity and the configuration file's bytes (absent without the flag), and
// returns the active configuration, redacted, as the banner prints it. A
// failure ends the process: "Failed to init inventory agent. err: %v".
std::string StartAgentPlugin(core::IPluginIf& plugin, core::CThreadCtx& tctx, const OvIdentity& identity,
                             const std::optional<std::string>& config);

}  // namespace agent_main
