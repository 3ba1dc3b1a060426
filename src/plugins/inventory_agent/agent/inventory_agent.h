// InventoryAgent: the plugin "inventory-agent", the agent itself.
//
// It owns the configuration document and its two versions, creates and wires
// the modules (event reporter, configuration fetcher, stats pusher, resource
// monitor, tasks) over one shared backend HTTP client, points the process's
// report hooks at the event reporter, hands every changed section of a
// fetched document to the module that owns it, and gathers every module's
// counter databases into the vector "inventory-agent".
//
//   RegisterInventoryAgentPlugin();                       // start-up
//   auto* agent = dynamic_cast<InventoryAgent*>(tctx.Plugins().CreateMust(kPluginName));
//   base::Result<InventoryAgentConfig> active = agent->OnCreate(args, fileBytes);
//   ... main loop: the fetcher's documents and set_config reach publishConfig ...
//   tctx.Delete();                                        // OnRemove: modules closed in order
//
// Versions: a payload's `configVersion` and `tasksVersion` are compared with
// the agent's as texts; each advances only when its part was applied (the
// static sections, or the task list accepted by the tasks module), and the
// fetcher is then told the versions to report. A payload whose versions both
// equal the agent's is counted and changes nothing.
//
// Thread contract: everything runs on the main loop (OnCreate before it
// starts); the modules' workers never call the plugin.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "core/build_info.h"
#include "core/counters.h"
#include "core/logger.h"
#include "core/plugin_ctx.h"
#include "plugins/inventory_agent/agent/config.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"
#include "plugins/inventory_agent/resource_manager/resource_manager.h"
#include "plugins/inventory_agent/sentry/sentry.h"
#include "plugins/inventory_agent/stats_pusher/stats_pusher.h"
#include "plugins/inventory_agent/tasks/tasks.h"

namespace inventory_agent::agent {

inline constexpr const char* kPluginName = "inventory-agent";
inline constexpr const char* kReportComponent = "agent-config";
inline constexpr int kPayloadLogLimit = 2048;
// How long a shutdown waits for the results still queued for the backend.
inline constexpr std::chrono::seconds kResultsDrainGrace{5};

struct InventoryAgentOnCreateArgs {
  core::CThreadCtx* Tctx = nullptr;
  int64_t AgentId = 0;
  std::string AgentToken{};
  core::BuildInfo Build{};  // stamped on reported events
};

// Counter database "inventoryAgent" (main loop only).
struct InventoryAgentCounters {
  uint64_t gotConfig = 0, getConfigParsingFailed = 0, configVersionChange = 0, configVersionNoChange = 0,
           configVersionChangedMissing = 0, tasksVersionChange = 0, tasksVersionNoChange = 0,
           tasksVersionChangedMissing = 0, tasksVersionChangedRejected = 0;
};

class InventoryAgent final : public core::IPluginIf, public core::PluginBase {
 public:
  explicit InventoryAgent(const core::PluginCtx& ctx);
  ~InventoryAgent() override;

  // Builds the document from the defaults and `file` (absent without a
  // configuration file), creates the modules in order and starts them;
  // returns the active configuration. Modules created before a failure are
  // not started.
  base::Result<InventoryAgentConfig> OnCreate(const InventoryAgentOnCreateArgs& args,
                                              const std::optional<std::string>& file);
  void OnRemove(core::PluginCtx& ctx) override;
  // Once the main loop has ended, before the teardown cancels anything: lets
  // the publisher send the results queued so far, at most `grace`.
  void DrainResults(std::chrono::milliseconds grace = kResultsDrainGrace);

  // The vector "inventory-agent"; null before OnCreate made it.
  std::shared_ptr<core::CCounterDbVec> GetCountersDbVec() const { return cdbv_; }

  // The fetcher's results callback: gotConfig += 1, then publishConfig.
  base::Error onConfigFetcherResults(const std::string& bytes);
  // Applies one payload; never fails (the outcome shows in counters and log).
  base::Error publishConfig(std::string_view bytes);
  // The configuration as the modules run it.
  InventoryAgentConfig getActiveConfig() const;

  InventoryAgentCounters& counters() { return cnt_; }
  const std::string& ConfigVersion() const { return configVersion_; }
  const std::string& TasksVersion() const { return tasksVersion_; }
  resource_manager::ResourceManager* ResourceManager() { return resourceManager_.get(); }
  tasks::Tasks* Tasks() { return tasks_.get(); }

 private:
  base::Result<InventoryAgentConfig> buildInitialConfig(const std::optional<std::string>& file);
  // Takes the document's task list into the tasks module.
  base::Error createModules(InventoryAgentConfig doc);
  void applyCommon(const std::optional<common::CommonConfig>& common);
  // A new, non-empty JWT in a payload whose configVersion did not change.
  void takeRenewedJwt(const InventoryAgentConfig& payload);
  // Every module's section of `a`, each with `a`'s common section.
  void handToModules(const AgentConfig& a, const std::optional<tasks::TasksConfig>& tasksSection);
  bool applyStaticConfigUpdate(const InventoryAgentConfig& payload);
  // Hands the payload's task list over (moved out) to the tasks module.
  bool applyDynamicTasksUpdate(InventoryAgentConfig& payload);
  // A changed version whose part the payload lacks: counted, logged and
  // reported; false, so the version stays.
  bool refuseMissingPart(uint64_t& counter, std::string_view versionKey, std::string_view what,
                         std::string_view section, const std::string& version);
  void reportConfigParseFailure(const base::Error& err, std::string_view bytes);

  core::CThreadCtx* tctx_ = nullptr;
  std::string agentId_;
  std::string agentToken_;
  core::BuildInfo build_;
  std::string configVersion_, tasksVersion_;
  core::Logger* logger_ = nullptr;
  bool verbose_ = false;
  std::string jwtToken_;
  InventoryAgentCounters cnt_;
  std::shared_ptr<core::CCounterDb> cdb_;
  std::shared_ptr<core::CCounterDbVec> cdbv_;
  bool removed_ = false;

  // Declared so that the modules go before the client they share.
  std::unique_ptr<common::CloudHttpClient> commonHttpClient_;
  std::shared_ptr<sentry::Sentry> sentry_;
  std::unique_ptr<config_fetcher::ConfigFetcher> configFetcher_;
  std::unique_ptr<stats_pusher::StatsPusher> statsPusher_;
  std::unique_ptr<resource_manager::ResourceManager> resourceManager_;
  std::unique_ptr<tasks::Tasks> tasks_;
};

// Registers the plugin constructor under "inventory-agent" and the agent's
// RPC methods. Once, during start-up.
void RegisterInventoryAgentPlugin();

}  // namespace inventory_agent::agent
