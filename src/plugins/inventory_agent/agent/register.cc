/*
 * Makes the agent available to the process by registering a factory that builds it for a given
 * plugin context, together with its RPC methods.
 */
#include <memory>

#include "core/plugin_ctx.h"
#include "plugins/inventory_agent/agent/inventory_agent.h"
#include "plugins/inventory_agent/agent/rpc_methods.h"

namespace inventory_agent::agent {

void RegisterInventoryAgentPlugin() {
  core::PluginRegister(kPluginName, [](core::PluginCtx& ctx) {
    return core::PluginResult(std::unique_ptr<core::IPluginIf>(std::make_unique<InventoryAgent>(ctx)));
  });
  RegisterAgentRpcMethods();
}

}  // namespace inventory_agent::agent
