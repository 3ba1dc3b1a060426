/*
 * Turns the JSON text of a task list into checked records and decides when two definitions count
 * as the same. A text is measured and parsed, its records are validated against a scheduler tick,
 * equal raw texts are merged, and the list is split into one table per task type. The split drops
 * a record of another type without an error, so validation has to come first for such a record to
 * be refused. Nothing is kept between calls except the tick, which is read from the environment
 * once.
 */
#include "plugins/inventory_agent/tasks/task_model.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::tasks {

int ParseSchedulerTick(std::optional<std::string_view> text) {
  if (!text || text->empty()) return kDefaultSchedulerTickSec;
  std::string_view s = *text;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign leaves nothing to read, and at most nine digits keep v far below the int64_t
  // limit.
  if (s.empty() || s.size() > 9) return kDefaultSchedulerTickSec;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultSchedulerTickSec;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  // A tick of 45 passes, since 3600 is 80 * 45; a tick of 7 leaves a remainder of 2 and gives the
  // default.
  if (v < 1 || v > 3600 || 3600 % v != 0) return kDefaultSchedulerTickSec;
  return static_cast<int>(v);
}

int SchedulerTickSec() {
  static const int tick = [] {
    const char* v = std::getenv("INVENTORY_AGENT_SCHEDULER_TICK_SEC");
    return ParseSchedulerTick(v == nullptr ? std::nullopt : std::optional<std::string_view>(v));
  }();
  return tick;
}

std::string Auth::String() const {
  return fmt::format("{{Type:{} Credentials:{}}}", Type, common::MaskSecret(Credentials.text()));
}

base::Error TaskConfig::ValidateDefinitionWithTick(int tick) const {
  if (TaskType == kTaskTypeTrigger) {
    if (TimeoutSec > 0) return {};
    return base::Errorf("task {} timeoutSec must be positive for trigger tasks", Id);
  }
  if (TaskType == kTaskTypePeriodic) {
    if (CadenceSec < tick) return base::Errorf("task {} cadenceSec must be at least {} seconds", Id, tick);
    if (CadenceSec % tick != 0) {
      return base::Errorf("task {} cadenceSec must be a multiple of the scheduler tick ({} seconds)", Id,
                          tick);
    }
    // With a tick of 60, a cadence of 300 passes, 90 fails the multiple check above and 420 fails
    // here, as 3600 % 420 is 240. The check against a positive tick comes first and rules out a
    // division by zero.
    if (3600 % CadenceSec != 0) return base::Errorf("task {} cadenceSec must divide one hour exactly", Id);
    return {};
  }
  return base::Errorf("task {} has unsupported taskType {}", Id, TaskType);
}

base::Result<std::vector<TaskConfig>> DecodeTaskList(std::string_view text) {
  if (text.size() > kMaxTaskListBytes) {
    return base::Errorf("task list of {} bytes exceeds the limit of {} bytes", text.size(),
                        kMaxTaskListBytes);
  }
  return base::ParseJson<std::vector<TaskConfig>>(text);
}

void InternTaskTexts(std::vector<TaskConfig>& list) {
  // Keyed by the text the first holder owns: it outlives the table.
  std::unordered_map<std::string_view, SharedRawJson> seen;
  auto intern = [&](SharedRawJson& text) {
    if (text.empty()) return;
    // A text already seen leaves the table as it is, and the record swaps its own copy for the
    // first holder's.
    auto [it, fresh] = seen.try_emplace(text.text(), text);
    if (!fresh) text = it->second;
  };
  for (TaskConfig& t : list) {
    intern(t.Auth.Credentials);
    if (!t.CollectionItems) continue;
    for (CollectionItem& c : *t.CollectionItems) intern(c.Params);
  }
}

bool rawJSONEqual(const base::RawJson& a, const base::RawJson& b) {
  if (!a.empty() && !b.empty()) {
    auto ca = base::CompactJson(a.text());
    auto cb = base::CompactJson(b.text());
    // When either text does not parse, the bytes decide, so two identical malformed texts still
    // count as equal.
    if (ca.ok() && cb.ok()) return *ca == *cb;
  }
  return a.text() == b.text();
}

namespace {
bool collectionsEqual(const std::optional<std::vector<CollectionItem>>& a,
                      const std::optional<std::vector<CollectionItem>>& b) {
  // An absent list equals only another absent one, not an empty one.
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const CollectionItem& x = (*a)[i];
    const CollectionItem& y = (*b)[i];
    if (x.Id != y.Id || x.Name != y.Name || x.Type != y.Type || !rawJSONEqual(x.Params, y.Params))
      return false;
  }
  return true;
}
}  // namespace

bool taskDefinitionsEqual(const TaskConfig& a, const TaskConfig& b) {
  return a.Id == b.Id && a.Name == b.Name && a.TaskType == b.TaskType && a.Layer == b.Layer &&
         a.CadenceSec == b.CadenceSec && a.TimeoutSec == b.TimeoutSec && a.Target == b.Target &&
         a.Auth.Type == b.Auth.Type && rawJSONEqual(a.Auth.Credentials, b.Auth.Credentials) &&
         collectionsEqual(a.CollectionItems, b.CollectionItems);
}

std::pair<TaskTable, TaskTable> partitionTasksByType(std::vector<TaskConfig> list) {
  TaskTable periodic, trigger;
  for (TaskConfig& t : list) {
    if (t.TaskType == kTaskTypePeriodic) {
      // The key is copied first, because the record that owns the id is moved away in the same
      // call.
      std::string id = t.Id;
      periodic.insert_or_assign(std::move(id), std::move(t));
    } else if (t.TaskType == kTaskTypeTrigger) {
      std::string id = t.Id;
      trigger.insert_or_assign(std::move(id), std::move(t));
    }
  }
  return {std::move(periodic), std::move(trigger)};
}

}  // namespace inventory_agent::tasks
