/*
 * Maps SNMP collection types to runner functions and supplies what the runners share: failure
 * responses, a logger that carries the run's fields, and query client settings. NewSnmpCollector
 * decodes a task's params and credentials into a SnmpCollector, whose Collect looks the type up in
 * the registry, calls the runner with the stored params and traces request and response around it.
 * The registry takes no lock, so types have to be registered before collections start.
 */
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/quote.h"
#include "base/time_source.h"
#include "core/die.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::collectors::snmp {
namespace {

struct Entry {
  SnmpCollectionRunner runner;
  CommandStats* stats = nullptr;
};

// Allocated on first call and not freed, so registration works from static initialisers in other
// files and runners stay reachable during static destruction. std::less<> lets FindSnmpRunner
// search with a string_view without building a string. Map nodes do not move, so a runner pointer
// handed out stays valid when more types are added.
std::map<std::string, Entry, std::less<>>& registry() {
  static auto* r = new std::map<std::string, Entry, std::less<>>();
  return *r;
}

// The flag guards no other data, which is why relaxed loads and stores suffice. It is read anew
// for each trace, so a run may log its request and not its response.
std::atomic<bool> traceOn{true};

// The request as the trace shows it; secrets are masked before logging.
struct TraceRequest {
  tasks::Target Target;
  SnmpAuthConfig Auth;
  SnmpParams GeneralParams;
  base::RawJson CollectionParams;
  bool HasPrevState = false;
  friend auto JsonFields(base::JsonTag<TraceRequest>) {
    using T = TraceRequest;
    return base::Fields(base::Field("target", &T::Target), base::Field("auth", &T::Auth),
                        base::Field("snmpGeneralParams", &T::GeneralParams),
                        base::Field("snmpCollectionParams", &T::CollectionParams),
                        base::Field("hasPrevState", &T::HasPrevState));
  }
};

// Logs `payload` (JSON text) redacted at debug level as "SNMP <label> trace".
void trace(core::Logger* logger, std::string_view label, const base::Result<std::string>& payload,
           std::vector<core::Field> fields) {
  if (logger == nullptr || !SnmpTraceEnabled() || !logger->Enabled(core::Level::kDebug)) return;
  // Redaction comes before parsing, so the logged tree is built from the redacted text alone. An
  // encoding error from the caller passes through as the tree's error and ends in the warning
  // below.
  base::Result<nlohmann::json> tree = payload.ok() ? base::ParseJsonTree(common::RedactJSON(payload.value()))
                                                   : base::Result<nlohmann::json>(payload.error());
  if (!tree.ok() || tree->is_discarded()) {
    const std::string why = tree.ok() ? "invalid JSON" : tree.error().message();
    logger->Warnw("failed to marshal SNMP trace payload", {{"label", label}, {"error", why}});
    return;
  }
  fields.emplace_back("payload", std::move(tree).value());
  logger->LogFields(core::Level::kDebug, fmt::format("SNMP {} trace", label), fields);
}

class SnmpCollector final : public tasks::Collector {
 public:
  SnmpCollector(std::string type, SnmpCollectParams params)
      : type_(std::move(type)), params_(std::move(params)) {}

  tasks::CollectOutcome Collect(const base::Context& ctx) override {
    traceRequest();
    tasks::CollectOutcome out;
    if (const SnmpCollectionRunner* runner = FindSnmpRunner(type_)) {
      out = (*runner)(ctx, params_);
    } else {
      base::Error err =
          base::Errorf("snmp: no runner registered for type {} (build/import bug)", base::Quote(type_));
      // A type without a runner gives a failed response, not a collection error: err goes into the
      // response and the trace, while out.Err is left unset.
      out.Response = FailCollectionWithCode(params_.Ci.Id, err, nullptr, kCodeNoRunner);
      traceResponse(out.Response, err);
      return out;
    }
    traceResponse(out.Response, out.Err);
    return out;
  }

 private:
  void traceRequest() const {
    if (params_.Logger == nullptr || !SnmpTraceEnabled()) return;
    TraceRequest req{params_.Target, params_.Auth, params_.Params, params_.CollectionParams,
                     params_.PrevState != nullptr};
    trace(params_.Logger, "request", base::EncodeJson(req),
          {{"ci_id", params_.Ci.Id}, {"ci_name", params_.Ci.Name}, {"snmp_type", type_}});
  }

  void traceResponse(const tasks::CollectionItemResponse& resp, const base::Error& runErr) const {
    if (params_.Logger == nullptr || !SnmpTraceEnabled()) return;
    std::vector<core::Field> fields{
        {"ci_id", resp.Id}, {"snmp_type", type_}, {"status", resp.Status}, {"time", resp.Time}};
    if (resp.Error) {
      fields.emplace_back("resp_code", resp.Error->Code);
      fields.emplace_back("resp_message", resp.Error->Message);
    }
    if (!runErr.ok()) fields.emplace_back("run_error", runErr.message());
    // Data is empty after a failure without stats. Empty text is not valid JSON, so "null" stands
    // in to keep trace() from warning instead of logging the response.
    trace(params_.Logger, "response", resp.Data.empty() ? std::string("null") : resp.Data, std::move(fields));
  }

  std::string type_;
  SnmpCollectParams params_;
};

// Saturates instead of truncating: with a 32-bit int, 3000000000 becomes 2147483647, where a plain
// cast would give a negative number.
int clampInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// A result holding a Client pointer is not a result holding a RunnerClient pointer, so the error
// and the value are passed on separately and the pointer is converted on the way.
RunnerClientFromParamsFn NewRunnerClientFromParams =
    [](const SnmpCollectParams& params) -> base::Result<std::unique_ptr<RunnerClient>> {
  auto c = NewClientFromParams(params);
  if (!c.ok()) return c.error();
  return std::unique_ptr<RunnerClient>(std::move(c).value());
};

ClientFactory NewRunnerClient = DefaultClientFactory();

void RegisterSnmpCollection(std::string type, SnmpCollectionRunner runner, CommandStats* stats) {
  if (type.empty() || !runner) core::FatalMessage("RegisterSnmpCollection: invalid arguments");
  if (registry().contains(type)) core::FatalMessage("RegisterSnmpCollection: duplicate type " + type);
  if (stats != nullptr) {
    // The database receives addresses inside *stats, which is why stats must live as long as the
    // process. The names are built from type here, before the emplace at the end moves it away.
    SnmpCollectorCounterDb()->Add({
        {.Counter = &stats->Requests,
         .Name = type + ".requests",
         .Help = "Total SNMP collection requests",
         .Unit = "num",
         .Info = core::ScInfo},
        {.Counter = &stats->Success,
         .Name = type + ".success",
         .Help = "Successful SNMP collections",
         .Unit = "num",
         .Info = core::ScInfo},
        {.Counter = &stats->Failed,
         .Name = type + ".failed",
         .Help = "Failed SNMP collections",
         .Unit = "num",
         .Info = core::ScWarning},
        {.Counter = &stats->FailedCancel,
         .Name = type + ".failedCancel",
         .Help = "SNMP collections cancelled",
         .Unit = "num",
         .Info = core::ScInfo},
    });
  }
  registry().emplace(std::move(type), Entry{std::move(runner), stats});
}

const SnmpCollectionRunner* FindSnmpRunner(std::string_view type) {
  auto it = registry().find(type);
  return it == registry().end() ? nullptr : &it->second.runner;
}

std::shared_ptr<core::CCounterDb> SnmpCollectorCounterDb() {
  // This static pointer keeps one reference for the life of the process; callers get copies that
  // share the same database.
  static auto* db = new std::shared_ptr<core::CCounterDb>(core::NewCCounterDb("snmpCollector"));
  return *db;
}

base::Result<std::unique_ptr<tasks::Collector>> NewSnmpCollector(const tasks::CollectFactoryParams& p) {
  base::Result<SnmpConfig> cfg = DecodeSnmpConfig(p.Ci.Params);
  if (!cfg.ok()) return cfg.error();
  // The credentials are read for the decoded type, so the config has to be decoded first.
  base::Result<SnmpAuthConfig> auth = SnmpAuthFromTask(cfg->Type, p.Auth);
  if (!auth.ok()) return auth.error();
  // Everything but the logger is held by value in the params. Logger is a bare pointer, so the
  // task's logger must outlive the collector. Whether the type has a runner is not tested here;
  // Collect reports that.
  SnmpCollectParams params{.Ci = p.Ci,
                           .Target = p.Target,
                           .Auth = std::move(auth).value(),
                           .Params = *cfg->GeneralParams,
                           .CollectionParams = cfg->TypeParams,
                           .PrevState = p.PrevState,
                           .Logger = &p.Logger};
  return std::unique_ptr<tasks::Collector>(new SnmpCollector(cfg->Type, std::move(params)));
}

void RegisterSnmpCollector(tasks::CollectorRegistry& registry) {
  registry.Register(std::string(kCollectorType), NewSnmpCollector, SnmpCollectorCounterDb());
}

tasks::CollectionItemResponse FailCollectionWithCode(const std::string& ciId, const base::Error& err,
                                                     const QueryMetadata* stats, int64_t code) {
  tasks::CollectionItemResponse r;
  r.Id = ciId;
  r.Time = base::UnixMilli(base::RealTimeSource().Now());
  r.Status = std::string(tasks::kStatusFailed);
  if (stats != nullptr) {
    nlohmann::ordered_json env;
    env["snmpMeta"] = QueryMetadataJson(*stats);
    // The replace handler swaps invalid UTF-8 for U+FFFD; the library's default would throw while
    // a failure is being reported.
    r.Data = env.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  r.Error = tasks::ErrorResponse{.Code = code, .Message = err.message()};
  return r;
}

bool SnmpTraceEnabled() { return traceOn.load(std::memory_order_relaxed); }
void SetSnmpTraceEnabled(bool on) { traceOn.store(on, std::memory_order_relaxed); }

RunLogger::RunLogger(core::Logger* logger, std::string type, std::string ciId, std::string target)
    : logger_(logger), type_(std::move(type)), ciId_(std::move(ciId)), target_(std::move(target)) {}

void RunLogger::log(core::Level level, const core::MessageAt& m, std::vector<core::Field> fields) const {
  if (logger_ == nullptr || !logger_->Enabled(level)) return;
  std::vector<core::Field> all{
      {"collector", "snmp"}, {"snmp_type", type_}, {"ci_id", ciId_}, {"target", target_}};
  // A field of the call replaces the run's field of that name in place: a key
  // twice in one line would leave readers to pick one.
  for (core::Field& f : fields) {
    // The search also covers fields this call has already appended, so of two with the same key
    // the later value wins, in the earlier one's place.
    auto same = std::find_if(all.begin(), all.end(), [&](const core::Field& a) { return a.key == f.key; });
    if (same != all.end()) {
      same->value = std::move(f.value);
    } else {
      all.push_back(std::move(f));
    }
  }
  logger_->LogFields(level, m, all);
}

RunLogger LoggerFromParams(const SnmpCollectParams* params, std::string_view type) {
  // A default RunLogger has a null logger_, so log() returns at its first test and runners can log
  // without checking for a logger.
  if (params == nullptr || params->Logger == nullptr) return RunLogger();
  return RunLogger(params->Logger, std::string(type), params->Ci.Id, params->Target.Host);
}

// Has no upper limit: 70000 comes back as 70000, although ClientConfigFromParams refuses it.
int64_t ReportedPort(const tasks::Target& target) { return target.Port > 0 ? target.Port : kDefaultSnmpPort; }

base::Result<ClientConfig> ClientConfigFromParams(const SnmpCollectParams& params) {
  // Has to come before the cast to uint16_t below, which would wrap: 65697 would become port 161.
  if (params.Target.Port > 65535) {
    return base::Errorf("snmp: target port {} is out of range", params.Target.Port);
  }
  ClientConfig c;
  c.Target = params.Target.Host;
  c.Port = static_cast<uint16_t>(params.Target.Port > 0 ? params.Target.Port : kDefaultSnmpPort);
  c.Version = params.Auth.Version;
  c.Community = params.Auth.Community;
  c.V3 = params.Auth.V3;
  // A TimeoutMs of 7200000 is cut to 3600000; smaller values pass unchanged.
  c.Timeout = std::chrono::milliseconds(std::min(params.Params.TimeoutMs, kMaxTimeoutMs));
  c.Retries = clampInt(params.Params.Retries);
  c.MaxOidsPerGetBatch = clampInt(params.Params.MaxOidsPerPdu);
  c.MaxRepetitions = clampInt(params.Params.MaxRepetitions);
  c.MaxRepeatingOidsPerPdu = clampInt(params.Params.MaxRepeatingOidsPerPdu);
  c.RateLimitBps = params.Params.RateLimitBps;
  c.MaxRequests = kClientMaxRequests;
  c.MaxOidsPerWalk = kClientMaxOidsPerWalk;
  return c;
}

base::Result<std::unique_ptr<Client>> NewClientFromParams(const SnmpCollectParams& params) {
  base::Result<ClientConfig> cfg = ClientConfigFromParams(params);
  if (!cfg.ok()) return cfg.error();
  return NewClient(*cfg);
}

}  // namespace inventory_agent::collectors::snmp
