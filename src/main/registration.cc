#include "main/registration.h"

#include <cstdio>

#include "core/env.h"
#include "core/http_cmds.h"
#include "core/pprof.h"
#include "core/rpc_base_cmds.h"
#include "core/thread.h"
#include "main/build_info.h"
#include "plugins/inventory_agent/collectors/panorama/panorama_collector.h"
#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "plugins/inventory_agent/collectors/test/test_collector.h"

namespace agent_main {

void RegisterCoreHttpPaths() { core::RegisterHttpCmds(); }

void StartProfiling() {
  core::StartPprofServerFromEnv();
  // The runtime has no lock-contention or blocking profiler to tune; say so
  // rather than pretend the setting took effect.
  const core::CoreEnv& env = core::GetCoreEnv();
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

// This build links no plugin: nothing registers "inventory-agent", and the
// process entry ends start-up with "Could not create inventory agent plugin"
// before it would come here. The collector types register here, so the
// registry is complete before any plugin exists.
void RegisterPlugins() {
  inventory_agent::collectors::test::RegisterTestCollector();
  inventory_agent::collectors::panorama::RegisterPanoramaCollector();
  inventory_agent::collectors::snmp::RegisterSnmpCollector();
  inventory_agent::collectors::snmp::custom_oid::Register();
  inventory_agent::collectors::snmp::device_metrics::Register();
  inventory_agent::collectors::snmp::interface_metrics::RegisterInterfaceMetrics();
}

std::string StartAgentPlugin(core::IPluginIf&, core::CThreadCtx&, const OvIdentity&,
                             const std::optional<std::string>&) {
  core::fatal("Could not create inventory agent plugin");
}

}  // namespace agent_main
