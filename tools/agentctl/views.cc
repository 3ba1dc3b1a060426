/*
 * Turns the agent's JSON answer bodies into values or errors, and lays results out as fixed-width
 * text. Lookups yield pointers into the caller's JSON, null when a member is absent; these become
 * optional counts or shortened strings, and a missing one prints as "?". FormatStatus stacks
 * one-line summaries and then the task and queue sections, which bring their own newlines, while
 * the counter and logger tables walk their JSON directly. Nothing is kept between calls.
 */
#include "tools/agentctl/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/json.h"

namespace agentctl {
namespace {

using Json = nlohmann::json;

// At most this many tasks are listed per cadence; the rest are counted.
constexpr size_t kTasksShownPerCadence = 20;
// The publisher's and event reporter's queue capacities.
constexpr uint64_t kPublisherQueue = 5000;
constexpr uint64_t kEventQueue = 256;

// The pointer refers into `obj` and is valid only as long as that is. A member holding JSON null
// is still found, so DecodeAnswer can tell a null `result` from a missing one.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::optional<uint64_t> asCount(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  // Casting a double outside the range of uint64_t is undefined behaviour; 1.8e19 lies just under
  // 2^64, about 1.845e19. NaN fails the first comparison, and a fraction is dropped, so 5.9 gives
  // 5.
  if (v->is_number_float() && v->get<double>() >= 0 && v->get<double>() < 1.8e19) {
    return static_cast<uint64_t>(v->get<double>());
  }
  return std::nullopt;
}

std::string text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? Printable(v->get<std::string>(), 80) : "?";
}

// One database's counters, read as counts; a missing or odd value is "?".
class Counts {
 public:
  Counts(const Json& all, std::string_view db) : db_(member(all, db)) {}
  std::optional<uint64_t> get(std::string_view name) const {
    return db_ == nullptr ? std::nullopt : asCount(member(*db_, name));
  }
  std::string show(std::string_view name) const {
    auto v = get(name);
    return v ? std::to_string(*v) : "?";
  }

 private:
  const Json* db_;
};

// a - b - c, not below zero; absent when a figure is missing.
std::optional<uint64_t> waiting(std::optional<uint64_t> in, std::optional<uint64_t> done,
                                std::optional<uint64_t> dropped) {
  // 17 in, 14 done and 1 dropped leave 2. The comparison comes before the subtraction because
  // unsigned arithmetic would wrap: 3 in against 4 out gives 0, not a huge number.
  if (!in || !done || !dropped) return std::nullopt;
  uint64_t out = *done + *dropped;
  return *in > out ? *in - out : 0;
}

std::string showCount(std::optional<uint64_t> v) { return v ? std::to_string(*v) : "?"; }

// Units that are zero are left out: 5400 gives "1h30m", 3605 gives "1h5s" and 60 gives "1m". Zero
// is also what a task without a usable cadence carries, hence the "?".
std::string cadenceText(int64_t sec) {
  if (sec <= 0) return "?";
  std::string out;
  if (sec >= 3600) out += fmt::format("{}h", sec / 3600);
  if (sec % 3600 >= 60) out += fmt::format("{}m", sec % 3600 / 60);
  if (sec % 60 != 0 || out.empty()) out += fmt::format("{}s", sec % 60);
  return out;
}

std::string backendLine(const Json& counters) {
  Counts fetch(counters, "configFetcher");
  Counts push(counters, "statsPusher");
  auto attempts = fetch.get("fetchAttempts");
  auto ok = fetch.get("fetchSuccesses");
  auto failed = fetch.get("fetchAttemptsFailures");
  // This verdict stands if even one of the three counters is missing or not a count.
  std::string verdict = "unknown (no config fetcher counters)";
  if (attempts && ok && failed) {
    // Zero attempts must be tested before zero successes, since an agent that has not tried yet
    // has both at zero and would otherwise be called unreachable.
    if (*attempts == 0) {
      verdict = "not contacted yet";
    } else if (*ok == 0) {
      verdict = "unreachable";
    } else {
      verdict = *failed == 0 ? "reachable" : "reachable, some attempts failed";
    }
  }
  std::string line =
      fmt::format("{}: {} of {} config fetch attempts ok", verdict, showCount(ok), showCount(attempts));
  if (auto refused = fetch.get("fetchJwtInvalidated"); refused && *refused > 0) {
    line += fmt::format(", {} JWT refusals", *refused);
  }
  line += fmt::format("; stats pushes {} ok, {} failed", push.show("pushSuccesses"), push.show("pushFail"));
  return line;
}

// "RSS 12.3 MiB, CPU 0.412 % (5 min average)"; the average is 0 until the
// monitor has a full window.
std::string resourcesLine(const Json& usage) {
  std::optional<uint64_t> rss = asCount(member(usage, "rssBytes"));
  std::optional<uint64_t> cpu = asCount(member(usage, "cpuPercentMilli"));
  // Bytes are divided by 2^20, so 12897485 shows as 12.3 MiB; the CPU figure is in thousandths of
  // a percent, so 412 shows as 0.412 %.
  std::string rssText = rss ? fmt::format("{:.1f} MiB", static_cast<double>(*rss) / (1 << 20)) : "?";
  std::string cpuText = cpu ? fmt::format("{:.3f} %", static_cast<double>(*cpu) / 1000) : "?";
  return fmt::format("RSS {}, CPU {} (5 min average)", rssText, cpuText);
}

struct TaskRow {
  int64_t cadenceSec = 0;
  int64_t layer = 0;
  std::string id;
  std::string name;
  std::string collections;  // "test, SNMP/device_metrics"
};

// "test", "SNMP/device_import": the collector type and, for SNMP, its collection type.
std::string collectionKinds(const Json& task) {
  const Json* list = member(task, "collectionTaskList");
  if (list == nullptr || !list->is_array() || list->empty()) return "no collections";
  std::vector<std::string> kinds;
  for (const Json& ci : *list) {
    std::string kind = text(ci, "type");
    const Json* params = member(ci, "params");
    // The suffix depends on params having a `type`, not on the collector's name; a `type` that is
    // not a string adds "/?".
    if (params != nullptr && params->is_object() && member(*params, "type") != nullptr) {
      kind += "/" + text(*params, "type");
    }
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  return fmt::format("{}", fmt::join(kinds, ", "));
}

// Splits the configured tasks into triggers and periodic ones, lists both, then adds the outcomes
// from the counters. Whatever is not exactly "trigger" counts as periodic, including a task
// without a taskType.
std::string tasksSection(const Json& config, const Json& counters) {
  const Json* tasks = member(config, "tasks");
  std::map<int64_t, std::vector<TaskRow>> periodic;  // by cadence
  size_t periodicCount = 0;
  std::vector<TaskRow> triggers;
  if (tasks != nullptr && tasks->is_array()) {
    for (const Json& t : *tasks) {
      TaskRow row{.id = text(t, "taskId"), .name = text(t, "taskName"), .collections = collectionKinds(t)};
      const Json* cadence = member(t, "cadenceSec");
      const Json* layer = member(t, "layer");
      if (cadence != nullptr && cadence->is_number_integer()) row.cadenceSec = cadence->get<int64_t>();
      if (layer != nullptr && layer->is_number_integer()) row.layer = layer->get<int64_t>();
      if (text(t, "taskType") == "trigger") {
        triggers.push_back(std::move(row));
      } else {
        ++periodicCount;
        periodic[row.cadenceSec].push_back(std::move(row));
      }
    }
  }
  std::string out = fmt::format("{:<12} {} periodic, {} trigger\n", "tasks", periodicCount, triggers.size());
  auto list = [&out](const std::string& label, std::vector<TaskRow>& rows) {
    // The sort is stable, so tasks of equal layer keep their config order, which also settles
    // which of them fall past the cut.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TaskRow& a, const TaskRow& b) { return a.layer < b.layer; });
    for (size_t i = 0; i < rows.size() && i < kTasksShownPerCadence; ++i) {
      out += fmt::format("  {:<12} layer {:<3} {:<24} {:<24} {}\n", label, rows[i].layer, rows[i].id,
                         rows[i].name, rows[i].collections);
    }
    if (rows.size() > kTasksShownPerCadence) {
      out += fmt::format("  {:<12} ... and {} more\n", label, rows.size() - kTasksShownPerCadence);
    }
  };
  // The map iterates by seconds, so shorter cadences come first; tasks whose cadence was
  // unreadable sit under key 0 as "every ?".
  for (auto& [sec, rows] : periodic) list("every " + cadenceText(sec), rows);
  list("trigger", triggers);

  Counts c(counters, "tasks");
  out += fmt::format("{:<12} cadence runs {} started, {} completed, {} cancelled on overrun\n", "task runs",
                     c.show("cadenceRunsStarted"), c.show("cadenceRunsCompleted"),
                     c.show("cadenceRunsOverrunCancelled"));
  out += fmt::format(
      "{:<12} periodic {} ok, {} failed, {} cancelled; trigger {} ok, {} failed, {} cancelled\n", "",
      c.show("periodicTaskSuccess"), c.show("periodicTaskFailed"), c.show("periodicTaskCancelled"),
      c.show("triggerTaskSuccess"), c.show("triggerTaskFailed"), c.show("triggerTaskCancelled"));
  out += fmt::format("{:<12} {} ok, {} failed, {} cancelled\n", "collections", c.show("collectionSuccess"),
                     c.show("collectionFailed"), c.show("collectionCancelled"));
  return out;
}

std::string queuesSection(const Json& counters) {
  Counts pub(counters, "tasksPublisher");
  Counts ev(counters, "sentry");
  // A dropped message counts as failed too; what was queued and is not yet
  // finished is still waiting (or being sent).
  std::optional<uint64_t> pubFailed = pub.get("publishFailed");
  std::optional<uint64_t> pubFull = pub.get("pubFailedChanFull");
  std::optional<uint64_t> pubSendFailed;
  // With 2 failed, 1 of them on a full queue, 1 is a send failure. Only that part is taken from
  // publishRequests, so 17 requests with 14 published leave 2 waiting.
  if (pubFailed && pubFull) pubSendFailed = *pubFailed > *pubFull ? *pubFailed - *pubFull : 0;
  std::string out = fmt::format(
      "{:<12} {} waiting (queue of {}); {} published, {} failed, {} dropped on a full queue\n", "publisher",
      showCount(waiting(pub.get("publishRequests"), pub.get("publishOk"), pubSendFailed)), kPublisherQueue,
      pub.show("publishOk"), showCount(pubSendFailed), showCount(pubFull));
  out += fmt::format(
      "{:<12} {} waiting (queue of {}); {} sent, {} failed, {} dropped on a full queue\n", "events",
      showCount(waiting(ev.get("sendQueued"), ev.get("sendSuccesses"), ev.get("sendFailures"))), kEventQueue,
      ev.show("sendSuccesses"), ev.show("sendFailures"), ev.show("sendDroppedQueue"));
  return out;
}

}  // namespace

// Checks run from the outside in: JSON, object, id, error, result. The id comes before the error,
// so an error meant for another request is reported as a mismatch, not as this request's failure.
base::Result<Json> DecodeAnswer(std::string_view body, int64_t id) {
  base::Result<Json> doc = base::ParseJsonTree<Json>(body);
  if (!doc.ok()) return base::Wrapf(doc.error(), "the agent's answer is not JSON: {}", doc.error());
  if (!doc->is_object()) return base::Errorf("the agent's answer is not a JSON-RPC answer object");
  const Json* answerId = member(*doc, "id");
  if (answerId == nullptr || !answerId->is_number_integer() || answerId->get<int64_t>() != id) {
    return base::Errorf("the agent's answer is not for request {}", id);
  }
  // A null `error` counts as no error. A real one wins even if `result` is there as well, and its
  // message passes through Printable in text().
  if (const Json* err = member(*doc, "error"); err != nullptr && !err->is_null()) {
    const Json* code = member(*err, "code");
    std::string codeText =
        code != nullptr && code->is_number_integer() ? std::to_string(code->get<int64_t>()) : "?";
    return base::Errorf("the agent answered error {}: {}", codeText, text(*err, "message"));
  }
  const Json* result = member(*doc, "result");
  if (result == nullptr) return base::Errorf("the agent's answer has neither result nor error");
  // Copies the value out, because `result` points into `doc`, which is destroyed on return. An
  // explicit null result is a success.
  return *result;
}

base::Result<uint64_t> DecodePingTicks(std::string_view body) {
  base::Result<Json> doc = base::ParseJsonTree<Json>(body);
  if (!doc.ok()) return base::Wrapf(doc.error(), "the /ping answer is not JSON: {}", doc.error());
  std::optional<uint64_t> ticks = asCount(member(*doc, "ticks"));
  if (!ticks) return base::Errorf("the /ping answer has no tick count");
  return *ticks;
}

std::string Printable(std::string_view in, size_t limit) {
  std::string out;
  out.reserve(std::min(in.size(), limit) + 3);
  for (size_t i = 0; i < in.size() && out.size() < limit; ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F; terminals act on them too.
    bool c1 = c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(in[i + 1]) <= 0x9F;
    // Tab and newline are replaced too, which keeps agent text on its own table line. Other bytes
    // from 0x80 up pass unchanged, so accented letters survive.
    if (c < 0x20 || c == 0x7F || c1) {
      out += '?';
      if (c1) ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Being shorter is not enough, as a replaced C1 pair shrinks the text without a cut; the limit
  // must have been reached too.
  if (out.size() < in.size() && out.size() >= limit) out += "...";
  return out;
}

std::string FormatUptime(uint64_t seconds) {
  // 176461 seconds split into 2, 1, 1 and 1, giving "2d 1h01m01s". Minutes and seconds are padded,
  // and kept when zero, once a larger unit leads: 10805 gives "3h00m05s".
  uint64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (d > 0) return fmt::format("{}d {}h{:02}m{:02}s", d, h, m, s);
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

std::string FormatStatus(const StatusInputs& in) {
  std::string out = fmt::format("{:<12} {}\n", "agent", in.endpoint);
  out += fmt::format("{:<12} {} (commit {}, built {} {})\n", "version", text(in.version, "build_version"),
                     text(in.version, "build_commit"), text(in.version, "build_date"),
                     text(in.version, "build_time"));
  // Ticks are hundredths of a second here: 366100 becomes 3661 seconds, "1h01m01s".
  out += fmt::format("{:<12} {}\n", "uptime", in.ticks ? FormatUptime(*in.ticks / 100) : "?");
  out += fmt::format("{:<12} {}\n", "resources", resourcesLine(in.usage));
  out += fmt::format("{:<12} configVersion \"{}\", tasksVersion \"{}\"\n", "config",
                     text(in.config, "configVersion"), text(in.config, "tasksVersion"));
  out += fmt::format("{:<12} {}\n", "backend", backendLine(in.counters));
  out += tasksSection(in.config, in.counters);
  out += queuesSection(in.counters);
  return out;
}

base::Result<std::string> FormatCounters(const Json& values) {
  if (!values.is_object()) return base::Errorf("the counters answer is not an object of databases");
  std::string out;
  // nlohmann::json keeps object keys sorted, so databases and their counters come out in key order
  // whatever order the agent sent.
  for (const auto& [db, counters] : values.items()) {
    out += Printable(db, 120) + "\n";
    if (!counters.is_object()) {
      out += "  (not a counter map)\n";
      continue;
    }
    for (const auto& [name, value] : counters.items()) {
      // Strings are taken directly because dump() would add quotes and escapes; numbers, booleans
      // and nested values go through dump() and share the default length limit.
      std::string shown = value.is_string() ? Printable(value.get<std::string>())
                          : value.is_null() ? "N/A"
                                            : Printable(value.dump());
      out += fmt::format("  {:<40} {:>14}\n", Printable(name, 80), shown);
    }
  }
  return out;
}

base::Result<std::string> FormatLoggers(const Json& loggers) {
  if (!loggers.is_array()) return base::Errorf("the loggers answer is not a list");
  std::string out = fmt::format("{:<32} {}\n", "service", "level");
  for (const Json& l : loggers) out += fmt::format("{:<32} {}\n", text(l, "service"), text(l, "level"));
  return out;
}

}  // namespace agentctl
