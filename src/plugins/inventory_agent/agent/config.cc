#include "plugins/inventory_agent/agent/config.h"

#include <algorithm>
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

namespace {

// `value` encoded and redacted; the bare mask when it cannot be encoded.
template <typename T>
std::string redacted(const T& value) {
  base::Result<std::string> text = base::EncodeJson(value);
  if (!text.ok()) return std::string(common::kRedacted);
  return common::RedactJSON(*text);
}

// `text` with every line after the first indented by `depth` more tabs (a
// line feed in JSON text is always between tokens, never inside a string).
void appendIndented(std::string& out, std::string_view text, size_t depth) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(depth, '\t');
  }
}

// The escapes the redactor writes for characters a log line may carry as
// they are.
constexpr std::pair<std::string_view, std::string_view> kPlainEscapes[] = {
    {"\\u003c", "<"}, {"\\u003e", ">"}, {"\\u0026", "&"}, {"\\u2028", "\u2028"}, {"\\u2029", "\u2029"},
};

}  // namespace

std::string RedactedConfigText(const InventoryAgentConfig& doc) {
  // The rest of the document with an empty task list, then each task redacted
  // on its own and written into that list at the depth it has in the document.
  InventoryAgentConfig rest;
  rest.ConfigVersion = doc.ConfigVersion;
  rest.TasksVersion = doc.TasksVersion;
  rest.Agent = doc.Agent;
  if (doc.Tasks) rest.Tasks.emplace();
  std::string head = redacted(rest);
  // Keys are sorted and a top-level key is the only one indented by one tab.
  constexpr std::string_view kEmptyList = "\n\t\"tasks\": []";
  const size_t at = head.find(kEmptyList);
  if (!doc.Tasks || doc.Tasks->empty() || at == std::string::npos) return head;

  const size_t open = at + kEmptyList.size() - 1;  // the list's ']'
  std::string out(head, 0, open);
  for (size_t i = 0; i < doc.Tasks->size(); ++i) {
    out += i == 0 ? "\n\t\t" : ",\n\t\t";
    std::string task = redacted((*doc.Tasks)[i]);
    // A task too deep to walk comes back as its bare mask: still a list entry.
    if (task.empty() || task.front() != '{') task = nlohmann::json(task).dump();
    appendIndented(out, task, 2);
  }
  out += "\n\t";
  out.append(head, open, std::string::npos);
  return out;
}

std::string CompactConfigText(std::string_view redacted) {
  std::string out;
  out.reserve(redacted.size());
  bool inString = false;
  for (size_t i = 0; i < redacted.size(); ++i) {
    const char c = redacted[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      inString = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      std::string_view rest = redacted.substr(i);
      auto plain = std::find_if(std::begin(kPlainEscapes), std::end(kPlainEscapes),
                                [&](const auto& e) { return rest.starts_with(e.first); });
      if (plain != std::end(kPlainEscapes)) {
        out += plain->second;
        i += plain->first.size() - 1;
        continue;
      }
      out.push_back(c);  // the escaped character goes out as it is
      if (++i < redacted.size()) out.push_back(redacted[i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace inventory_agent::agent
