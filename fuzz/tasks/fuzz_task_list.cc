// Arbitrary bytes as a task list: decoding, validation, partition, the equality
// rules, and the list applied to a running tasks module whose scheduler then
// runs a cycle (reconciliation and launches) must give a clear error or a valid
// schedule, never a crash. The module has no side-job workers, so every launch
// is refused and completes at once, on this thread; its publisher talks to a
// stand-in client that answers 200.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/logger.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/tasks/tasks.h"

namespace {

using namespace inventory_agent;

class OkClient final : public common::HttpClient {
 public:
  base::Result<common::HttpResponse> Do(const base::Context&, const common::HttpRequest&) override {
    common::HttpResponse r;
    r.status = 200;
    return r;
  }
};

struct Module {
  OkClient client;
  std::unique_ptr<core::CThreadCtx> tctx = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = 0});
  std::unique_ptr<core::TimerCtx> tw = core::NewTimerCtxNoTicker();
  tasks::CollectorRegistry registry;
  std::unique_ptr<tasks::Tasks> tasks;

  Module() {
    tasks::TasksConfig cfg;
    cfg.SetDefault("1");
    auto made = tasks::NewTasks({.Initial = tasks::ConfigUpdateMessage{common::CommonConfig{false, "jwt"},
                                                                       cfg, std::vector<tasks::TaskConfig>{}},
                                 .ThreadCtx = tctx.get(),
                                 .AgentId = "1",
                                 .HttpClient = &client,
                                 .TimerCtx = tw.get(),
                                 .Time = nullptr,
                                 .Registry = &registry,
                                 .SchedulerTickSec = 60});
    if (!made.ok()) std::abort();
    tasks = std::move(*made);
    for (const char* name : {"tasks", "tasksPublisher"}) {
      if (core::Logger* l = core::GetLogger(name)) l->SetLevel(core::Level::kFatal);
    }
    tasks->Start();
  }
  // One minute of ticks: at least one scheduler cycle.
  void Minute() {
    for (int i = 0; i < 6000; ++i) tw->HandleTicksMainLoop(tw->GetUnixMilli() + 10);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;  // the decoder's own limit is far larger; keep runs fast
  static Module* module = new Module();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = tasks::DecodeTaskList(text);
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
  auto [periodic, trigger] = tasks::partitionTasksByType(*list);
  for (const auto& [id, t] : periodic) {
    if (!tasks::taskDefinitionsEqual(t, t)) std::abort();
    if (valid && (t.CadenceSec < 60 || 3600 % t.CadenceSec != 0)) std::abort();
  }
  for (const auto& [id, t] : trigger) {
    if (valid && t.TimeoutSec <= 0) std::abort();
  }
  // Encoding what was decoded gives text that decodes again.
  if (auto out = base::EncodeJson(*list); out.ok() && !tasks::DecodeTaskList(*out).ok()) std::abort();

  // Against the running module: accepted lists replace the schedule whole,
  // rejected ones leave it as it was.
  size_t before = module->tasks->GetActiveConfig().second.size();
  base::Error err = module->tasks->UpdateTasks(*list);
  size_t after = module->tasks->GetActiveConfig().second.size();
  if (err.ok()) {
    if (!valid || after != periodic.size() + trigger.size()) std::abort();
  } else if (err.message().empty() || after != before) {
    std::abort();
  }
  module->Minute();
  return 0;
}
