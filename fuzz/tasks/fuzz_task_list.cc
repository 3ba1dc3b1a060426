// Arbitrary bytes as a task list: decoding, validation, partition and the
// equality rules must give a clear error or a usable schedule, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/inventory_agent/tasks/task_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;  // the decoder's own limit is far larger; keep runs fast
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = inventory_agent::tasks::DecodeTaskList(text);
  if (!list.ok()) {
    if (list.error().message().empty()) std::abort();
    return 0;
  }
  bool valid = true;
  for (const auto& t : *list) {
    base::Error err = t.ValidateDefinitionWithTick(60);
    if (!err.ok()) {
      if (err.message().empty()) std::abort();
      valid = false;
      break;
    }
  }
  auto [periodic, trigger] = inventory_agent::tasks::partitionTasksByType(*list);
  for (const auto& [id, t] : periodic) {
    if (!inventory_agent::tasks::taskDefinitionsEqual(t, t)) std::abort();
    if (valid && (t.CadenceSec < 60 || 3600 % t.CadenceSec != 0)) std::abort();
  }
  for (const auto& [id, t] : trigger) {
    if (valid && t.TimeoutSec <= 0) std::abort();
  }
  // Encoding what was decoded gives text that decodes again.
  if (auto out = base::EncodeJson(*list); out.ok() && !inventory_agent::tasks::DecodeTaskList(*out).ok()) std::abort();
  return 0;
}
