// The SNMP collector framework: one collector type "SNMP" for the task model,
// dispatching each collection to the runner registered for its SNMP
// collection type, and the toolkit those runners share.
//
// At program start every SNMP collection type registers its runner, and the
// "SNMP" type registers with the task model:
//
//   CommandStats& stats = *new CommandStats();     // lives for the process
//   RegisterSnmpCollection("device_metrics", runDeviceMetrics, &stats);
//   RegisterSnmpCollector();                        // tasks::RegisterCollector("SNMP", ...)
//
// A runner takes the run's context and SnmpCollectParams and returns the
// collection's response, its new state (or none) and an error only for a
// cancellation; every other failure is a response with status "FAILED" made by
// FailCollectionWithCode (code 594 from runners, 590 for a type without
// runner). Most runners follow one shape, written once in run.h.
//
// Thread contract: registration happens at start on one thread; afterwards the
// registry, the counter database and the client factory values are only read.
// Collections run on side-job workers, several at once; CommandStats and the
// trace switch are atomics. Each run owns its parameters and client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "core/counters.h"
#include "core/logger.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_config.h"
#include "plugins/inventory_agent/tasks/collector.h"
#include "plugins/inventory_agent/tasks/task_model.h"

namespace inventory_agent::collectors::snmp {

inline constexpr std::string_view kCollectorType = "SNMP";
inline constexpr int64_t kCodeRunnerFailed = 594;
inline constexpr int64_t kCodeNoRunner = 590;
// The caps of every collection's query client, for the whole run. Requests
// count walks, column batches and GETs, not the PDUs of a walk, so a full
// import of a 10,000-interface device counts a few dozen; a walk's varbind cap
// leaves room for tables of 10,000 interfaces (the stack table holds two rows
// per interface) and stops a table that never ends.
inline constexpr int kClientMaxRequests = 1000;
inline constexpr int kClientMaxOidsPerWalk = 50000;
// Longer per-attempt timeouts are cut to one hour (they would overflow the clock).
inline constexpr int64_t kMaxTimeoutMs = 3600 * 1000;

// What a runner receives for one run.
struct SnmpCollectParams {
  tasks::CollectionItem Ci{};
  tasks::Target Target{};
  SnmpAuthConfig Auth{};
  SnmpParams Params{};                // normalised
  base::RawJson CollectionParams{};   // "typeParams", raw (empty when absent)
  tasks::CollectorState PrevState{};  // this collection's state from its last run, or none
  core::Logger* Logger = nullptr;     // the task's logger, or none
};

// A runner's result is the task model's CollectOutcome: the response, the new
// state (none when the runner keeps none) and an error only for cancellation.
using SnmpCollectionRunner =
    std::function<tasks::CollectOutcome(const base::Context&, const SnmpCollectParams&)>;

// Per-type counters; entered in the "snmpCollector" database as
// <type>.requests, .success, .failed and .failedCancel.
struct CommandStats {
  std::atomic<uint64_t> Requests{0};
  std::atomic<uint64_t> Success{0};
  std::atomic<uint64_t> Failed{0};
  std::atomic<uint64_t> FailedCancel{0};
};

// Registers `runner` for `type`; `stats` may be null and must otherwise live
// for the process. An empty type or runner ends the process with
// "RegisterSnmpCollection: invalid arguments", a second registration of a type
// with "RegisterSnmpCollection: duplicate type <type>".
void RegisterSnmpCollection(std::string type, SnmpCollectionRunner runner, CommandStats* stats);
// The runner registered for `type`, or null.
const SnmpCollectionRunner* FindSnmpRunner(std::string_view type);
// The "snmpCollector" counter database (created on first use, without labels).
std::shared_ptr<core::CCounterDb> SnmpCollectorCounterDb();

// Registers the "SNMP" collector type with the task model's registry.
void RegisterSnmpCollector(tasks::CollectorRegistry& registry = tasks::GlobalCollectorRegistry());
// The factory behind "SNMP": decodes and normalises the item's params and the
// task's credentials; its errors are the texts of snmp_config.h.
base::Result<std::unique_ptr<tasks::Collector>> NewSnmpCollector(const tasks::CollectFactoryParams& p);

// A "FAILED" response: id, now, data {"snmpMeta": stats} when stats are given
// (absent otherwise), error {code, the error's text}.
tasks::CollectionItemResponse FailCollectionWithCode(const std::string& ciId, const base::Error& err,
                                                     const QueryMetadata* stats, int64_t code);

// The process-wide SNMP trace switch (on from start; "set_snmp_trace" sets it).
bool SnmpTraceEnabled();
void SetSnmpTraceEnabled(bool on);

// The run's logger: the task's logger with the fields collector "snmp",
// snmp_type, ci_id and target on every line, or one that discards everything.
class RunLogger {
 public:
  RunLogger() = default;
  RunLogger(core::Logger* logger, std::string type, std::string ciId, std::string target);

  void Debugw(core::MessageAt m, std::vector<core::Field> fields = {}) const {
    log(core::Level::kDebug, m, std::move(fields));
  }
  void Infow(core::MessageAt m, std::vector<core::Field> fields = {}) const {
    log(core::Level::kInfo, m, std::move(fields));
  }
  void Warnw(core::MessageAt m, std::vector<core::Field> fields = {}) const {
    log(core::Level::kWarn, m, std::move(fields));
  }
  core::Logger* underlying() const { return logger_; }

 private:
  void log(core::Level level, const core::MessageAt& m, std::vector<core::Field> fields) const;

  core::Logger* logger_ = nullptr;
  std::string type_, ciId_, target_;
};

RunLogger LoggerFromParams(const SnmpCollectParams* params, std::string_view type);

// The query client's settings for a run: the task's host, its port when
// positive (else 161), the credentials, the normalised request tuning, at most
// 1000 requests and 50000 varbinds per walk. A port above 65535 fails.
base::Result<ClientConfig> ClientConfigFromParams(const SnmpCollectParams& params);
base::Result<std::unique_ptr<Client>> NewClientFromParams(const SnmpCollectParams& params);

// The factories every runner obtains its clients through. Tests may replace
// them before any collection runs; they are only read afterwards.
using RunnerClientFromParamsFn =
    std::function<base::Result<std::unique_ptr<RunnerClient>>(const SnmpCollectParams&)>;
extern RunnerClientFromParamsFn NewRunnerClientFromParams;  // default: NewClientFromParams
extern ClientFactory NewRunnerClient;                       // default: NewClient

// The port reported in result documents: the target's port, 161 when not positive.
int64_t ReportedPort(const tasks::Target& target);

}  // namespace inventory_agent::collectors::snmp
