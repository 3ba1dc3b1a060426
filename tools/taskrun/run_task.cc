/*
 * Turns a task file into checked task configs, runs one task's collections in order, and formats
 * each result as a JSON line. A collection's type picks a factory from the registry; the collector
 * it makes is run at once, and an error at either step becomes a failed response with its own
 * code. The caller's state map, keyed by collection id, is what carries over from one run to the
 * next.
 */
#include "run_task.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/time_source.h"

namespace taskrun {
namespace tasks = inventory_agent::tasks;
namespace {

tasks::CollectionItemResponse failed(const std::string& id, int64_t code, std::string message) {
  return {.Id = id,
          .Time = base::UnixMilli(base::RealTimeSource().Now()),
          .Status = std::string(tasks::kStatusFailed),
          .Data = {},
          .Error = tasks::ErrorResponse{.Code = code, .Message = std::move(message)}};
}

tasks::CollectionItemResponse runOne(const base::Context& ctx, const tasks::TaskConfig& task,
                                     const tasks::CollectionItem& ci,
                                     const tasks::CollectorRegistry& registry, core::Logger& log,
                                     States& states) {
  const tasks::CollectorRegistry::Registration* reg = registry.Find(ci.Type);
  if (reg == nullptr || !reg->factory) {
    return failed(ci.Id, 590, fmt::format("Unknown collector type: {}", base::Quote(ci.Type)));
  }
  auto prev = states.find(ci.Id);
  tasks::CollectFactoryParams params{
      ci, task.Target, task.Auth, log, prev == states.end() ? nullptr : prev->second, base::RealTimeSource()};
  auto collector = reg->factory(params);
  if (!collector.ok())
    return failed(ci.Id, 591, fmt::format("Failed to create collector: {}", collector.error()));
  tasks::CollectOutcome out = (*collector)->Collect(ctx);
  if (!out.Err.ok()) {
    // The context is looked at only after an error, so a collection that succeeds just as the
    // deadline passes keeps its result. An error with the context done counts as cancelled,
    // whatever the error itself says.
    if (ctx.Done()) return failed(ci.Id, 598, fmt::format("Collection cancelled: {}", out.Err));
    return failed(ci.Id, 594, fmt::format("Collection failed: {}", out.Err));
  }
  // A run that is not OK, or one without state, leaves the stored entry alone, so the next run
  // starts from the last good state.
  if (out.Response.Status == tasks::kStatusOK && out.State) states[ci.Id] = out.State;
  return std::move(out.Response);
}

}  // namespace

base::Result<std::vector<tasks::TaskConfig>> ParseTaskFile(std::string_view text) {
  // taskrun reads at most one byte past the limit, so a larger file arrives as 4194305 bytes and
  // is refused here instead of being parsed cut off.
  if (text.size() > kMaxTaskFileBytes) {
    return base::Errorf("task file of {} bytes exceeds the limit of {} bytes", text.size(),
                        kMaxTaskFileBytes);
  }
  // The first non-blank character picks the decoder; blank text has none and goes to the
  // single-object decoder.
  const size_t first = text.find_first_not_of(" \t\r\n");
  base::Result<std::vector<tasks::TaskConfig>> list =
      first != std::string_view::npos && text[first] == '['
          ? tasks::DecodeTaskList(text)
          : [&]() -> base::Result<std::vector<tasks::TaskConfig>> {
    tasks::TaskConfig t;
    if (base::Error err = base::DecodeJson(text, t); !err.ok()) return err;
    return std::vector<tasks::TaskConfig>{std::move(t)};
  }();
  if (!list.ok()) return list.error();
  if (list->empty()) return base::Error::New("no task in the file");
  for (const tasks::TaskConfig& t : *list) {
    if (t.Id.empty()) return base::Error::New("task without taskId");
    if (t.CollectionCount() == 0) return base::Errorf("task {} has no collections", base::Quote(t.Id));
  }
  return list;
}

std::vector<tasks::CollectionItemResponse> RunTaskOnce(const base::Context& ctx,
                                                       const tasks::TaskConfig& task,
                                                       const tasks::CollectorRegistry& registry,
                                                       core::Logger& log, States& states) {
  std::vector<tasks::CollectionItemResponse> out;
  for (const tasks::CollectionItem& ci :
       task.CollectionItems.value_or(std::vector<tasks::CollectionItem>{})) {
    // Collections not yet started still get a response, so the output matches the task's list: if
    // the first of three is cut short with an error, the codes are 598, 597, 597.
    if (ctx.Done()) {
      out.push_back(failed(ci.Id, 597, "Cancelled before the collection started"));
      continue;
    }
    out.push_back(runOne(ctx, task, ci, registry, log, states));
  }
  return out;
}

std::string ResultLine(const std::string& taskId, const tasks::CollectionItemResponse& r) {
  nlohmann::ordered_json line;
  line["taskId"] = taskId;
  line["id"] = r.Id;
  line["time"] = r.Time;
  line["status"] = r.Status;
  if (!r.Data.empty()) {
    auto data = base::ParseJsonTree<nlohmann::ordered_json>(r.Data);
    if (data.ok() && !data->is_discarded()) {
      line["data"] = std::move(data).value();
    } else {
      line["data"] = r.Data;
    }
  }
  if (r.Error) line["error"] = {{"code", r.Error->Code}, {"message", r.Error->Message}};
  // The replace handler matters for text that is not valid UTF-8: by default dump() throws on it.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace taskrun
