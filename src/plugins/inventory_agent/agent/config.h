// The agent configuration document: the two versions the backend uses to say
// what changed, the static configuration of every module (`agentConfig`) and
// the task list (`tasks`).
//
//   InventoryAgentConfig doc;
//   doc.SetDefaultConfig("42");                       // every section, defaults
//   base::Error err = DecodeConfigDocument(bytes, doc);  // the file over them
//
// JSON rules: `configVersion` and `tasksVersion` are always written;
// `agentConfig` and `tasks` are left out when absent. Inside `agentConfig`
// every section key is written, as null when the section is absent. Decoding
// goes into the existing records: present keys replace, absent keys keep
// what was there, a key given as null removes that section, and header maps
// gain the decoded entries. A missing or null `tasks` is absent; an empty list
// is a list. Plain values: copy them freely, no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugins/inventory_agent/common/target_url.h"
#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"
#include "plugins/inventory_agent/sentry/sentry.h"
#include "plugins/inventory_agent/stats_pusher/stats_pusher.h"
#include "plugins/inventory_agent/tasks/publisher.h"
#include "plugins/inventory_agent/tasks/task_model.h"

namespace inventory_agent::agent {

struct FeaturesConfig {
  std::optional<tasks::TasksConfig> TasksConfig{};

  friend auto JsonFields(base::JsonTag<FeaturesConfig>) {
    return base::Fields(base::Field("tasksConfig", &FeaturesConfig::TasksConfig));
  }
};

struct AgentConfig {
  std::optional<common::CommonConfig> Common{};
  std::optional<config_fetcher::ConfigFetcherConfig> ConfigFetcher{};
  std::optional<stats_pusher::StatsPusherConfig> StatsPusher{};
  std::optional<sentry::SentryConfig> Sentry{};
  std::optional<FeaturesConfig> Features{};

  friend auto JsonFields(base::JsonTag<AgentConfig>) {
    using A = AgentConfig;
    return base::Fields(base::Field("common", &A::Common), base::Field("configFetcher", &A::ConfigFetcher),
                        base::Field("statsPusher", &A::StatsPusher), base::Field("sentry", &A::Sentry),
                        base::Field("featuresConfig", &A::Features));
  }
};

struct InventoryAgentConfig {
  std::string ConfigVersion{};
  std::string TasksVersion{};
  std::optional<AgentConfig> Agent{};
  std::optional<std::vector<tasks::TaskConfig>> Tasks{};

  // Creates every absent section of `agentConfig` and writes the defaults
  // into each, whatever was there; every endpoint is http://localhost:8778
  // with `agentId`. The versions and the task list are left alone.
  void SetDefaultConfig(const std::string& agentId);

  // `featuresConfig.tasksConfig`, absent when either part is absent.
  std::optional<tasks::TasksConfig> TasksSection() const;

  friend auto JsonFields(base::JsonTag<InventoryAgentConfig>) {
    using D = InventoryAgentConfig;
    return base::Fields(base::Field("configVersion", &D::ConfigVersion),
                        base::Field("tasksVersion", &D::TasksVersion),
                        base::Field("agentConfig", &D::Agent, base::kOmitEmpty),
                        base::Field("tasks", &D::Tasks, base::kOmitEmpty));
  }
};

// Decodes the JSON `bytes` into `doc` by the rules above (unknown keys are
// ignored). On error `doc` is left as it was.
base::Error DecodeConfigDocument(std::string_view bytes, InventoryAgentConfig& doc);

// The document as JSON with every secret masked, indented with tabs, keys
// sorted: what the banner prints. The task list, most of a large document, is
// redacted one task at a time, so no tree of the whole document is built.
std::string RedactedConfigText(const InventoryAgentConfig& doc);

// JSON text as RedactedConfigText writes it, on one line for a log: the
// whitespace between tokens dropped and the escapes of '<', '>', '&', U+2028
// and U+2029 written as the characters. Works on the text, builds no tree.
std::string CompactConfigText(std::string_view redacted);

}  // namespace inventory_agent::agent
