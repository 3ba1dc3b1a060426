#include "plugins/inventory_agent/agent/config.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::agent {
namespace {

using Headers = std::map<std::string, std::string>;
// The endpoint record when its section holds one, else null.
using TargetSlot = std::function<common::TargetURLConfig*(InventoryAgentConfig&)>;

common::TargetURLConfig* present(std::optional<common::TargetURLConfig>& target) {
  return target ? &*target : nullptr;
}

// Every endpoint of the document, with its path in the JSON text.
struct Endpoint {
  std::vector<const char*> path;  // up to the targetUrl object
  TargetSlot slot;
};

const std::vector<Endpoint>& endpoints() {
  static const std::vector<Endpoint> all = {
      {{"agentConfig", "configFetcher", "targetUrl"},
       [](InventoryAgentConfig& d) {
         return d.Agent && d.Agent->ConfigFetcher ? present(d.Agent->ConfigFetcher->TargetURL) : nullptr;
       }},
      {{"agentConfig", "statsPusher", "targetUrl"},
       [](InventoryAgentConfig& d) {
         return d.Agent && d.Agent->StatsPusher ? present(d.Agent->StatsPusher->TargetURL) : nullptr;
       }},
      {{"agentConfig", "sentry", "targetUrl"},
       [](InventoryAgentConfig& d) {
         return d.Agent && d.Agent->Sentry ? present(d.Agent->Sentry->TargetURL) : nullptr;
       }},
      {{"agentConfig", "featuresConfig", "tasksConfig", "publisher", "targetUrl"},
       [](InventoryAgentConfig& d) -> common::TargetURLConfig* {
         if (!d.Agent || !d.Agent->Features || !d.Agent->Features->TasksConfig) return nullptr;
         auto& publisher = d.Agent->Features->TasksConfig->Publisher;
         return publisher ? &publisher->TargetURL : nullptr;
       }},
  };
  return all;
}

// Whether the text gives the endpoint a header object (not null, not absent).
bool givesHeaderObject(const nlohmann::json& tree, const std::vector<const char*>& path) {
  const nlohmann::json* at = &tree;
  for (const char* key : path) {
    if (!at->is_object()) return false;
    auto it = at->find(key);
    if (it == at->end()) return false;
    at = &*it;
  }
  if (!at->is_object()) return false;
  auto it = at->find("httpHeaders");
  return it != at->end() && it->is_object();
}

}  // namespace

void InventoryAgentConfig::SetDefaultConfig(const std::string& agentId) {
  if (!Agent) Agent.emplace();
  AgentConfig& a = *Agent;
  a.Common.emplace().SetDefault();
  a.ConfigFetcher.emplace().SetDefault(agentId);
  a.StatsPusher.emplace().SetDefault(agentId);
  a.Sentry.emplace().SetDefault(agentId);
  if (!a.Features) a.Features.emplace();
  if (!a.Features->TasksConfig) a.Features->TasksConfig.emplace();
  a.Features->TasksConfig->Publisher.emplace().SetDefault(agentId);
}

std::optional<tasks::TasksConfig> InventoryAgentConfig::TasksSection() const {
  if (!Agent || !Agent->Features) return std::nullopt;
  return Agent->Features->TasksConfig;
}

base::Error DecodeConfigDocument(std::string_view bytes, InventoryAgentConfig& doc) {
  // The decoder replaces maps whole; the header maps of the endpoints gain
  // the decoded entries instead, so keep what they held.
  std::vector<Headers> before;
  for (const Endpoint& e : endpoints()) {
    auto* slot = e.slot(doc);
    before.push_back(slot != nullptr ? slot->HTTPHeaders : Headers{});
  }
  InventoryAgentConfig decoded = doc;
  if (base::Error err = base::DecodeJson(bytes, decoded); !err.ok()) return err;
  bool anyHeaders = false;
  for (const Headers& h : before) anyHeaders = anyHeaders || !h.empty();
  if (anyHeaders) {
    base::Result<nlohmann::json> tree = base::ParseJsonTree(bytes);
    if (!tree.ok()) return tree.error();
    for (size_t i = 0; i < endpoints().size(); ++i) {
      auto* slot = endpoints()[i].slot(decoded);
      if (slot == nullptr || !givesHeaderObject(*tree, endpoints()[i].path)) continue;
      for (const auto& [name, value] : before[i]) slot->HTTPHeaders.emplace(name, value);
    }
  }
  doc = std::move(decoded);
  return {};
}

std::string RedactedConfigText(const InventoryAgentConfig& doc) {
  base::Result<std::string> text = base::EncodeJson(doc);
  if (!text.ok()) return std::string(common::kRedacted);
  return common::RedactJSON(*text);
}

}  // namespace inventory_agent::agent
