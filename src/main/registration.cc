/*
 * Connects the start-up sequence to the core and the inventory plugin. The registration functions
 * fill the process-wide registries and have to run before the plugin is created by name.
 * StartProfiling reads its settings from the core environment, and StartAgentPlugin comes last
 * because it needs the created plugin and a thread context. A failure in that last step ends the
 * process through core::fatal.
 */
#include "main/registration.h"

#include <cstdio>

#include "core/env.h"
#include "core/http_cmds.h"
#include "core/pprof.h"
#include "core/rpc_base_cmds.h"
#include "core/thread.h"
#include "main/build_info.h"
#include "plugins/inventory_agent/agent/config.h"
#include "plugins/inventory_agent/agent/inventory_agent.h"
#include "plugins/inventory_agent/collectors/panorama/panorama_collector.h"
#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"
#include "plugins/inventory_agent/collectors/snmp/discovery/discovery.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "plugins/inventory_agent/collectors/test/test_collector.h"
#include "plugins/inventory_agent/collectors/url/url_collector.h"

namespace agent_main {

void RegisterCoreHttpPaths() { core::RegisterHttpCmds(); }

void StartProfiling() {
  core::StartPprofServerFromEnv();
  // The runtime has no lock-contention or blocking profiler to tune; say so
  // rather than pretend the setting took effect.
  const core::CoreEnv& env = core::GetCoreEnv();
  // Zero or a negative setting prints nothing. The cast makes the argument match %lld whatever
  // integer type the field has.
  if (env.pprofMutexFraction > 0) {
    std::printf("Mutex contention profiling is not available (fraction=%lld ignored)\n",
                static_cast<long long>(env.pprofMutexFraction));
  }
  if (env.pprofBlockRateNs > 0) {
    std::printf("Block profiling is not available (rate=%lld ns ignored)\n",
                static_cast<long long>(env.pprofBlockRateNs));
  }
}

void RegisterCoreRpcMethods() { core::RegisterBaseCmds(GetBuildInfo()); }

// The agent plugin and its RPC methods, then the collector types, so the
// registry is complete before any plugin exists.
void RegisterPlugins() {
  inventory_agent::agent::RegisterInventoryAgentPlugin();
  inventory_agent::collectors::test::RegisterTestCollector();
  inventory_agent::collectors::panorama::RegisterPanoramaCollector();
  inventory_agent::collectors::snmp::RegisterSnmpCollector();
  inventory_agent::collectors::snmp::custom_oid::Register();
  inventory_agent::collectors::snmp::device_metrics::Register();
  inventory_agent::collectors::snmp::device_import::RegisterDeviceImport();
  inventory_agent::collectors::snmp::interface_metrics::RegisterInterfaceMetrics();
  inventory_agent::collectors::snmp::discovery::RegisterDeviceDiscovery();
  inventory_agent::collectors::url::RegisterUrlCollector();
}

std::string StartAgentPlugin(core::IPluginIf& plugin, core::CThreadCtx& tctx, const OvIdentity& identity,
                             const std::optional<std::string>& config) {
  // The caller holds only the core's plugin interface, while OnCreate is called on the concrete
  // class. A plugin of another type registered under the same name gives null here and ends the
  // process.
  auto* agent = dynamic_cast<inventory_agent::agent::InventoryAgent*>(&plugin);
  if (agent == nullptr) core::fatal("Could not create inventory agent plugin");
  // Designated initialisers must follow the order in which the struct declares its members. The
  // config goes on as an optional, so an absent file stays distinct from an empty one.
  base::Result<inventory_agent::agent::InventoryAgentConfig> active =
      agent->OnCreate({.Tctx = &tctx,
                       .AgentId = identity.agentId,
                       .AgentToken = identity.agentToken,
                       .Build = GetBuildInfo()},
                      config);
  // The result may be dereferenced below only because a failed one ends the process here.
  if (!active.ok()) core::fatal("Failed to init inventory agent. err: {}", active.error());
  // The caller prints this text on standard output, so only the redacted form leaves the function.
  return inventory_agent::agent::RedactedConfigText(*active);
}

}  // namespace agent_main
