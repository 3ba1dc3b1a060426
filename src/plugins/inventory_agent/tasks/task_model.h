// The task model: the task records the backend sends, their JSON form, the
// checks a task list must pass before it is applied, and the equality rule
// that decides whether a periodic task changed between two lists.
//
//   auto list = DecodeTaskList(text);               // the `tasks` array
//   for (auto& t : *list) if (auto err = t.ValidateDefinition(); !err.ok()) ...
//   auto [periodic, trigger] = partitionTasksByType(*list);
//
// Raw members (`params`, `credentials`) are kept as their source text and sent
// on unchanged; collectors decode them. A task list repeats these texts (every
// device of a kind has the same parameters, its tasks the same credentials), so
// the tasks module keeps one immutable copy of each distinct text, shared by
// the records that carry it (InternTaskTexts). Everything here is a plain value
// whose shared parts are never changed; SchedulerTickSec() reads its variable
// once and is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace inventory_agent::tasks {

inline constexpr std::string_view kTaskTypePeriodic = "periodic";
inline constexpr std::string_view kTaskTypeTrigger = "trigger";
inline constexpr int kDefaultSchedulerTickSec = 60;

// The scheduler tick (and smallest cadence) the text gives: a decimal integer
// with an optional sign and no blanks, from 1 to 3600, dividing 3600; 60 for
// anything else, an absent or an empty text.
int ParseSchedulerTick(std::optional<std::string_view> text);
// INVENTORY_AGENT_SCHEDULER_TICK_SEC as ParseSchedulerTick reads it, taken on
// the first call and fixed for the life of the process.
int SchedulerTickSec();

// A raw JSON text that copies share: the same bytes, decoded and encoded as
// base::RawJson does, read through the same text()/empty() or as a RawJson.
class SharedRawJson {
 public:
  SharedRawJson() = default;
  SharedRawJson(base::RawJson raw)  // NOLINT: implicit on purpose, it stands in for a RawJson
      : raw_(raw.empty() ? nullptr : std::make_shared<const base::RawJson>(std::move(raw))) {}

  const base::RawJson& raw() const { return raw_ ? *raw_ : kEmpty; }
  operator const base::RawJson&() const { return raw(); }  // NOLINT: implicit on purpose
  const std::string& text() const { return raw().text(); }
  bool empty() const { return raw_ == nullptr; }
  // Whether both hold the very same copy (not merely equal texts).
  bool SharesWith(const SharedRawJson& o) const { return raw_ == o.raw_; }

  friend bool operator==(const SharedRawJson& a, const SharedRawJson& b) { return a.text() == b.text(); }

 private:
  static inline const base::RawJson kEmpty{};
  std::shared_ptr<const base::RawJson> raw_;
};

}  // namespace inventory_agent::tasks
// Decoded and encoded as base::RawJson; "null" is kept as its text too.
template <>
struct base::JsonCodec<inventory_agent::tasks::SharedRawJson> {
  using Shared = inventory_agent::tasks::SharedRawJson;
  static Error Decode(JsonReader& r, Shared& v) {
    v = Shared(RawJson(std::string(r.Skip())));
    return {};
  }
  static void Encode(JsonWriter& w, const Shared& v) { JsonCodec<RawJson>::Encode(w, v.raw()); }
  static bool IsEmpty(const Shared& v) { return v.empty(); }
};

namespace inventory_agent::tasks {

struct Target {
  std::string Host{};
  int64_t Port = 0;
  std::string Protocol{};

  friend bool operator==(const Target&, const Target&) = default;
  friend auto JsonFields(base::JsonTag<Target>) {
    return base::Fields(base::Field("host", &Target::Host), base::Field("port", &Target::Port),
                        base::Field("protocol", &Target::Protocol));
  }
};

struct Auth {
  std::string Type{};
  SharedRawJson Credentials{};  // interpreted by the collector

  // "{Type:%s Credentials:%s}" with the credentials masked ("<redacted>:len=N").
  std::string String() const;
  friend bool operator==(const Auth&, const Auth&) = default;
  friend auto JsonFields(base::JsonTag<Auth>) {
    return base::Fields(base::Field("type", &Auth::Type),
                        base::Field("credentials", &Auth::Credentials, base::kOmitEmpty));
  }
};

struct CollectionItem {
  std::string Name{};
  std::string Id{};    // key of the carried collector state
  std::string Type{};  // collector type in the registry
  SharedRawJson Params{};

  friend bool operator==(const CollectionItem&, const CollectionItem&) = default;
  friend auto JsonFields(base::JsonTag<CollectionItem>) {
    return base::Fields(base::Field("name", &CollectionItem::Name), base::Field("id", &CollectionItem::Id),
                        base::Field("type", &CollectionItem::Type),
                        base::Field("params", &CollectionItem::Params));
  }
};

struct TaskConfig {
  std::string Id{};
  std::string Name{};
  std::string TaskType{};  // "periodic" or "trigger"
  inventory_agent::tasks::Target Target{};
  inventory_agent::tasks::Auth Auth{};
  std::optional<std::vector<CollectionItem>> CollectionItems{};  // absent: null
  int64_t Layer = 0;       // periodic: lower layers of a cadence run first
  int64_t CadenceSec = 0;  // periodic: run period
  int64_t TimeoutSec = 0;  // trigger: time limit

  // The checks against the process's scheduler tick.
  base::Error ValidateDefinition() const { return ValidateDefinitionWithTick(SchedulerTickSec()); }
  base::Error ValidateDefinitionWithTick(int tickSec) const;
  size_t CollectionCount() const { return CollectionItems ? CollectionItems->size() : 0; }
  // Byte for byte the same definition (taskDefinitionsEqual is the looser rule).
  friend bool operator==(const TaskConfig&, const TaskConfig&) = default;

  friend auto JsonFields(base::JsonTag<TaskConfig>) {
    using T = TaskConfig;
    return base::Fields(base::Field("taskId", &T::Id), base::Field("taskName", &T::Name),
                        base::Field("taskType", &T::TaskType), base::Field("target", &T::Target),
                        base::Field("auth", &T::Auth), base::Field("collectionTaskList", &T::CollectionItems),
                        base::Field("layer", &T::Layer, base::kOmitEmpty),
                        base::Field("cadenceSec", &T::CadenceSec, base::kOmitEmpty),
                        base::Field("timeoutSec", &T::TimeoutSec, base::kOmitEmpty));
  }
};

struct ErrorResponse {
  int64_t Code = 0;
  std::string Message{};

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
  friend auto JsonFields(base::JsonTag<ErrorResponse>) {
    return base::Fields(base::Field("code", &ErrorResponse::Code),
                        base::Field("message", &ErrorResponse::Message));
  }
};

inline constexpr std::string_view kStatusOK = "OK";
inline constexpr std::string_view kStatusFailed = "FAILED";
inline constexpr std::string_view kStatusCancelled = "CANCELLED";

// The result of one collection.
struct CollectionItemResponse {
  std::string Id{};  // the collection's id
  int64_t Time = 0;  // Unix milliseconds when produced
  std::string Status{};
  std::string Data{};  // collector output, usually a JSON document as text
  std::optional<ErrorResponse> Error{};

  friend auto JsonFields(base::JsonTag<CollectionItemResponse>) {
    using R = CollectionItemResponse;
    return base::Fields(base::Field("id", &R::Id), base::Field("time", &R::Time),
                        base::Field("status", &R::Status), base::Field("data", &R::Data, base::kOmitEmpty),
                        base::Field("error", &R::Error, base::kOmitEmpty));
  }
};

// Bounds on a task list from outside: larger texts are refused before parsing.
inline constexpr size_t kMaxTaskListBytes = 64 << 20;

// Decodes the `tasks` array (unknown keys ignored); null gives an empty list.
base::Result<std::vector<TaskConfig>> DecodeTaskList(std::string_view text);

// Makes equal `params` and `credentials` texts of the list share one copy,
// byte for byte equal texts only, so that every text reads as decoded.
void InternTaskTexts(std::vector<TaskConfig>& list);

// Both texts non-empty and well-formed: equal when their compact forms are
// (white space does not count, member order and number texts do); otherwise
// byte for byte.
bool rawJSONEqual(const base::RawJson& a, const base::RawJson& b);
// Same identity, schedule, target, auth and collections (see rawJSONEqual).
bool taskDefinitionsEqual(const TaskConfig& a, const TaskConfig& b);

using TaskTable = std::map<std::string, TaskConfig>;
// Periodic and trigger tasks by id, moved out of the list; a later duplicate
// id of the same type wins; other types are dropped.
std::pair<TaskTable, TaskTable> partitionTasksByType(std::vector<TaskConfig> list);

}  // namespace inventory_agent::tasks
