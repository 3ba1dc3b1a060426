// One task run locally, as the agent's task job would run it, for operators
// trying a task against a device without a backend (the taskrun tool).
//
//   auto tasks = ParseTaskFile(text);          // one task object or a task list
//   std::vector<CollectionItemResponse> out = RunTaskOnce(ctx, task, registry, log, states);
//   for (auto& r : out) puts(ResultLine(r).c_str());
//
// Collections run one after another through the collector registry with the
// task's target and auth; results carry the task job's codes (590 unknown
// collector type, 591 collector creation failed, 594 collection error, 598
// cancelled while running). States returned by "OK" collections are kept in
// `states` for the next run of the same task. Runs on the calling thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/logger.h"
#include "plugins/inventory_agent/tasks/collector.h"
#include "plugins/inventory_agent/tasks/task_model.h"

namespace taskrun {

// Task files from outside are refused above this size before parsing.
inline constexpr size_t kMaxTaskFileBytes = 4 << 20;

using States = std::map<std::string, inventory_agent::tasks::CollectorState, std::less<>>;

// A JSON task object, or a non-empty array of them; each needs an id and collections.
base::Result<std::vector<inventory_agent::tasks::TaskConfig>> ParseTaskFile(std::string_view text);

std::vector<inventory_agent::tasks::CollectionItemResponse> RunTaskOnce(
    const base::Context& ctx, const inventory_agent::tasks::TaskConfig& task,
    const inventory_agent::tasks::CollectorRegistry& registry, core::Logger& log, States& states);

// One result as a compact JSON line: {"taskId", "id", "time", "status",
// "data" (the collector's document as JSON, or its text when it is not
// JSON; omitted when empty), "error" (omitted when none)}.
std::string ResultLine(const std::string& taskId, const inventory_agent::tasks::CollectionItemResponse& r);

}  // namespace taskrun
