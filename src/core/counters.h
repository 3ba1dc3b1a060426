// Counter databases: named counters that refer to live variables.
//
// A component keeps its counts in ordinary variables (plain or atomic integers,
// floats, texts, a function computed on read) and describes them once in a
// CCounterDb; counting costs one increment, reading happens only when someone
// asks (RPC dumps, the stats pusher). Databases are grouped in a CCounterDbVec.
//
//   auto db = core::NewCCounterDb("tasks", {
//       {.Counter = &launched_, .Name = "launched", .Help = "tasks launched",
//        .Unit = "ops", .Info = core::ScInfo},
//       {.Counter = &failed_, .Name = "failed", .Help = "tasks failed",
//        .Info = core::ScWarning},
//   });
//   auto vec = core::NewCCounterDbVec("tasks");
//   vec->Add(db);
//
// Thread contract: databases and vectors are built, read and cleared on the
// main loop only. Counts written by other threads must be atomics (or an
// AtomicValue) so that those reads are sound. Programming errors (a name added
// twice, labels not in pairs) end the process with a fixed message.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/thread_annotations.h"

namespace core {

using Json = nlohmann::ordered_json;

// Severity class of a counter.
using ScType = uint8_t;
inline constexpr ScType ScInfo = 18;     // informational
inline constexpr ScType ScWarning = 19;  // failures and warnings
inline constexpr ScType ScError = 20;    // errors

// Bit mask of export targets; every database and vector starts with all (7).
using CountersExportTarget = uint8_t;
inline constexpr CountersExportTarget kAllExportTargets = 7;

// A thread-safe holder of any JSON value (for counters set from several threads).
class AtomicValue {
 public:
  void Store(Json v);
  // Nothing until the first Store.
  std::optional<Json> Load() const;

 private:
  mutable base::Mutex mu_;
  std::optional<Json> v_ IA_GUARDED_BY(mu_);
};

// What a counter refers to: one of the supported live-value kinds, or nothing.
class CounterRef {
 public:
  using Fn = std::function<uint64_t()>;
  using Kind = std::variant<std::monostate, uint64_t*, uint32_t*, float*, double*, std::string*,
                            std::atomic<uint64_t>*, AtomicValue*, Fn>;

  CounterRef() = default;
  CounterRef(uint64_t* p) : k_(p) {}               // NOLINT: implicit on purpose
  CounterRef(uint32_t* p) : k_(p) {}               // NOLINT
  CounterRef(float* p) : k_(p) {}                  // NOLINT
  CounterRef(double* p) : k_(p) {}                 // NOLINT
  CounterRef(std::string* p) : k_(p) {}            // NOLINT
  CounterRef(std::atomic<uint64_t>* p) : k_(p) {}  // NOLINT
  CounterRef(AtomicValue* p) : k_(p) {}            // NOLINT
  // Any callable returning the count, e.g. a lambda: .Counter = [this] { return q_.size(); }.
  template <typename F>
    requires std::is_invocable_r_v<uint64_t, F&>
  CounterRef(F f) : k_(Fn(std::move(f))) {}  // NOLINT

  const Kind& kind() const { return k_; }

 private:
  Kind k_;
};

// One counter. Fields in the order modules fill them with designated
// initialisers; the JSON keys are name, help, unit, no_clear, zero, info,
// skip_obs (Live is not written).
struct CCounterRec {
  CounterRef Counter{};
  std::string Name{};
  std::string Help{};
  std::string Unit{};
  bool NoClear = false;   // ClearValue leaves the value alone
  bool DumpZero = false;  // shown even when zero
  ScType Info = 0;
  bool SkipObs = false;  // not sent to the backend by the stats pusher
  // The value is live state of its owner (a clock, a level the owner counts
  // up and down), not a count: ClearValue never touches it, since that would
  // corrupt the owner. Not serialised; set wherever such state is exposed.
  bool Live = false;

  bool IsZero() const;
  bool IsValid() const { return DumpZero || !IsZero(); }
  bool IsNumeric() const;
  std::string GetValAsString() const;
  void ClearValue();
  // The value as it appears in value maps (null for a record without value).
  Json Value() const;
  // "%-30s : %10s \n" with name and value, when zero, DumpZero or not zero.
  void Dump(bool zero, std::ostream& os) const;
  Json MarshalValue() const;       // {"cnt": value}
  Json MarshalMetaAndVal() const;  // the record's keys, in order
};

// Runs before a database's values are read or cleared.
class CCounterOp {
 public:
  virtual void PreUpdate() = 0;

 protected:
  ~CCounterOp() = default;
};

class CCounterDb {
 public:
  // Labels are key, value, key, value...; an odd count ends the process.
  explicit CCounterDb(std::string baseName, const std::vector<std::string>& labels = {});

  const std::string& Name() const { return name_; }
  const std::string& BaseName() const { return baseName_; }
  const std::map<std::string, std::string>& Labels() const { return labels_; }
  const std::vector<CCounterRec>& Vec() const { return vec_; }
  const std::vector<CCounterRec>& VecObs() const { return vecObs_; }
  // Counter names in insertion order.
  std::vector<std::string> Names() const;

  // Adding a name twice ends the process.
  CCounterDb& Add(std::initializer_list<CCounterRec> recs);
  CCounterDb& Add(std::vector<CCounterRec> recs);
  CCounterDb& AddObs(std::vector<CCounterRec> recs);
  CCounterDb& SetIOpt(CCounterOp* op);  // not owned; must outlive the database
  CCounterDb& SetExportTarget(CountersExportTarget mask);
  bool IsExporterEnabled(CountersExportTarget t) const { return (exportTarget_ & t) != 0; }

  void PreUpdate();
  void ClearValues();
  // name -> value, keys in byte order; zero counters left out unless `zero`
  // or their DumpZero is set.
  Json MarshalValues(bool zero);
  Json MarshalValuesObs(bool zero);
  // {"name", "meta", "BaseName", "Labels"}.
  Json MarshalMetaJson() const;
  std::string MarshalMeta() const { return MarshalMetaJson().dump(); }
  const std::vector<CCounterRec>& GetObsCounters() const { return vecObs_.empty() ? vec_ : vecObs_; }
  void Dump(bool zero, std::ostream& os);
  std::string String();  // JSON of MarshalValues(false)

 private:
  Json marshal(const std::vector<CCounterRec>& recs, bool zero);

  std::string name_;
  std::vector<CCounterRec> vec_;
  std::string baseName_;
  std::map<std::string, std::string> labels_;
  std::vector<CCounterRec> vecObs_;
  CCounterOp* iOpt_ = nullptr;
  CountersExportTarget exportTarget_ = 0;
  std::set<std::string> validator_;
};

// Decoded parameters of the counter RPC methods; absent and null members are
// false/empty.
struct ApiCntParams {
  bool meta = false;
  bool zero = false;
  std::vector<std::string> mask;
  bool clear = false;
};
void from_json(const nlohmann::json& j, ApiCntParams& p);

class CCounterDbVec {
 public:
  explicit CCounterDbVec(std::string baseName, const std::vector<std::string>& labels = {});

  const std::string& Name() const { return name_; }
  const std::string& BaseName() const { return baseName_; }
  const std::map<std::string, std::string>& Labels() const { return labels_; }
  const std::vector<std::shared_ptr<CCounterDb>>& Vec() const { return vec_; }

  // Adding a database name twice ends the process.
  CCounterDbVec& Add(std::shared_ptr<CCounterDb> db);
  CCounterDbVec& AddVec(const CCounterDbVec& other);
  // Removes the first database of that name; an unknown name changes nothing.
  void Remove(const std::string& name);
  // A new vector sharing the same database objects.
  std::shared_ptr<CCounterDbVec> Clone() const;
  void ClearValues();
  CCounterDbVec& SetExportTarget(CountersExportTarget mask);
  bool IsExporterEnabled(CountersExportTarget t) const { return (exportTarget_ & t) != 0; }
  CountersExportTarget GetExportTarget() const { return exportTarget_; }

  // db name -> that database's values; databases with no value left out.
  Json MarshalValues(bool zero);
  // The same, for the databases named in `names` only.
  Json MarshalValuesMask(bool zero, const std::vector<std::string>& names);
  // db name -> database meta, keys in byte order.
  Json MarshalMetaJson() const;
  std::string MarshalMeta() const { return MarshalMetaJson().dump(); }
  void Dump(bool zero, std::ostream& os);
  std::string String();

  // The body of the counter RPC methods (ctx_cnt, get_counters): clear (then
  // no result: the RPC layer answers true), else meta, else the masked
  // values when a mask is given, else all values.
  std::optional<Json> GeneralCounters(const ApiCntParams& p);

 private:
  std::string name_;
  std::vector<std::shared_ptr<CCounterDb>> vec_;
  std::string baseName_;
  std::map<std::string, std::string> labels_;
  std::set<std::string> validator_;
  CountersExportTarget exportTarget_ = kAllExportTargets;
};

// Labels are key, value, key, value...; an odd count ends the process.
std::shared_ptr<CCounterDb> NewCCounterDb(std::string baseName, const std::vector<std::string>& labels = {});
// A database and its records in one declaration.
std::shared_ptr<CCounterDb> NewCCounterDb(std::string baseName, std::initializer_list<CCounterRec> recs);
std::shared_ptr<CCounterDbVec> NewCCounterDbVec(std::string baseName,
                                                const std::vector<std::string>& labels = {});

}  // namespace core
