/*
 * Crawls a network outward from seed addresses with a pool of worker threads and one coordinator.
 * The coordinator sends targets from its queue through a jobs channel; workers probe each one, try
 * credentials, import the device and collect next hops, then send a result back. Merging a result
 * may put its next hops on the queue, which is how the crawl widens until the work, the deadline
 * or the target cap ends it. Only the coordinator touches the queue and the answer, so they need
 * no lock. The outer functions add config decoding, counters and registration as a collection.
 */
#include "plugins/inventory_agent/collectors/snmp/discovery/discovery.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/time_source.h"
#include "plugins/inventory_agent/collectors/snmp/discovery/targets.h"
#include "plugins/inventory_agent/collectors/snmp/framework/run.h"

namespace inventory_agent::collectors::snmp::discovery {
namespace {

using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

// One address to process, with its remaining hop allowance. With MaxHops 2, seeds carry 2, their
// neighbours 1 and the next level 0, where following stops.
struct Target {
  std::string address;
  int hops = 0;  // further next-hop levels that may be followed from here
};

// The outcome of one job. A failed probe leaves everything but target empty, yet the result is
// still sent, because the coordinator counts one result back for each job it handed out.
struct TargetResult {
  Target target;
  std::optional<DiscoveredDevice> device;
  std::vector<int64_t> usedCredentialIds;
  std::optional<CredentiallessDevice> credentialless;
  std::vector<std::string> nextHops;
};

// kCapped is kept apart from kDuplicate because only a refused new address makes the answer
// partial. An empty address is reported as kDuplicate.
enum class Enqueued { kAdded, kCapped, kDuplicate };

// The crawl's work list: it only grows, `index` only advances, and `seen` holds every address
// ever added, so nothing is processed twice.
struct DiscoveryQueue {
  // On the steady clock, so a change of the system time neither shortens nor stretches the budget.
  std::optional<Clock::time_point> deadline;
  int maxSize = 0;  // 0 or less: unbounded
  int enqueued = 0;
  bool truncated = false;
  std::unordered_set<std::string> seen;
  std::vector<Target> items;
  size_t index = 0;

  bool expired() const { return deadline && Clock::now() > *deadline; }
  bool hasNext() const { return index < items.size(); }

  // The duplicate check comes before the cap check, so meeting a known address again never marks a
  // full queue as truncated. With maxSize 2 and a and b queued, adding a gives kDuplicate, while
  // adding c gives kCapped and sets truncated. The first add also fixes the hop allowance: a later
  // add of the same address with more hops does not raise it.
  Enqueued add(const std::string& address, int hops) {
    if (address.empty() || seen.contains(address)) return Enqueued::kDuplicate;
    if (maxSize > 0 && enqueued >= maxSize) {
      truncated = true;
      return Enqueued::kCapped;
    }
    seen.insert(address);
    items.push_back({address, hops});
    enqueued++;
    return Enqueued::kAdded;
  }
};

int64_t unixMs(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Needs StartedAt to be set already, as the duration is measured from it.
void complete(QueryMetadata& m) {
  m.CompletedAt = SysClock::now();
  m.QueryTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(m.CompletedAt - m.StartedAt).count();
}

void markCancelled(QueryMetadata& m, const base::Error& err) {
  m.Status = kQueryStatusOther;
  m.ErrorMessage = err.message();
  complete(m);
}

// The first reason wins: once the status is no longer OK, later calls change neither status nor
// message.
void markIncomplete(QueryMetadata& m, std::string_view message) {
  if (m.Status != kQueryStatusOK) return;
  m.Status = kQueryStatusIncomplete;
  m.ErrorMessage = message;
}

// What a worker does for one target; reads only immutable state.
class TargetProcessor {
 public:
  // Keeps references to its arguments, so they must outlive the processor. The import config is
  // resolved here once; without one in the parameters, a default-constructed config is used for
  // each device.
  TargetProcessor(const DiscoveryRunParams& p, const DeviceDiscoveryConfig& cfg, const DiscoveryOps& ops,
                  const RunLogger& log)
      : p_(p),
        cfg_(cfg),
        ops_(ops),
        log_(log),
        importConfig_(cfg.Import.value_or(device_import::DeviceImportConfig{})) {}

  // Runs on several worker threads at once, hence const with all per-target state in locals. In
  // snmp_ping mode a target that fails the engine id probe is dropped before any credential is
  // tried; in exhaustive mode there is no probe, and the credentials are tried on every target.
  TargetResult Process(const base::Context& ctx, const Target& target) const {
    TargetResult r;
    r.target = target;
    std::string engineId;
    if (cfg_.ScanMode == kScanSnmpPing) {
      base::Result<std::string> probed = ops_.probeEngineId(ctx, target.address, kDiscoveryPort, p_.Settings);
      if (!probed.ok()) {
        if (!ctx.Done()) {
          log_.Debugw("probe failed; target skipped", {{"target", target.address}, {"err", probed.error()}});
        }
        return r;
      }
      engineId = *probed;
    }
    bool authenticated = false;
    base::Error importErr;
    for (const DeviceDiscoveryCredential& cred : cfg_.Credentials) {
      if (base::Error err =
              ops_.validateCredential(ctx, target.address, kDiscoveryPort, cred.Auth, p_.Settings);
          !err.ok()) {
        // A failure after the context ended says nothing about the credential. Returning here
        // keeps the host from being reported as one that accepts none.
        if (ctx.Done()) return r;
        continue;
      }
      const bool first = !authenticated;
      authenticated = true;
      applyCredential(ctx, r, cred, first, importErr);
      // Next hops are collected once, with the first credential that works, and even when the
      // import failed, so a device that cannot be imported can still lead to its neighbours.
      if (first) r.nextHops = nextHops(ctx, target, cred);
      // With first_hit the first success ends the loop. With the "all" strategy the remaining
      // credentials are still validated, but only to record their ids.
      if (cfg_.CredentialScan != kCredentialAll) break;
    }
    finalize(ctx, r, authenticated, importErr, engineId);
    return r;
  }

 private:
  void applyCredential(const base::Context& ctx, TargetResult& r, const DeviceDiscoveryCredential& cred,
                       bool first, base::Error& importErr) const {
    if (cred.Id != 0) r.usedCredentialIds.push_back(cred.Id);
    // The import runs for the first working credential only; later ones just add their id to the
    // device. If that import failed there is no device to add to, and the id appears only among
    // the used ids.
    if (!first) {
      if (r.device && cred.Id != 0) r.device->AdditionalCredentialIds.push_back(cred.Id);
      return;
    }
    EmbeddedImportRequest req{p_.CollectionId, r.target.address, kDiscoveryPort, cred.Auth,
                              p_.Settings,     importConfig_,    cred.Id,        p_.Log.underlying()};
    base::Result<DiscoveredDevice> imported = ops_.runEmbeddedImport(ctx, req);
    if (imported.ok()) {
      r.device = std::move(*imported);
    } else {
      // Kept for finalize, which logs it as the reason why an authenticated target yields no
      // device.
      importErr = imported.error();
    }
  }

  std::vector<std::string> nextHops(const base::Context& ctx, const Target& target,
                                    const DeviceDiscoveryCredential& cred) const {
    // At zero hops the addresses could not be followed, so the device is spared the query.
    if (target.hops <= 0) return {};
    base::Result<NextHops> hops = ops_.collectAllNextHops(ctx, target.address, kDiscoveryPort, cred.Auth,
                                                          p_.Settings, cfg_.MaxNextHopsPerDevice);
    // Not fatal for the target: the device and credentials already found are kept, and the crawl
    // just does not widen from here.
    if (!hops.ok()) {
      if (!ctx.Done()) {
        log_.Debugw("next-hop collection failed", {{"target", target.address}, {"err", hops.error()}});
      }
      return {};
    }
    // This cut is only logged. Unlike the queue-wide target cap, it does not turn the run's status
    // to incomplete.
    if (hops->truncated) {
      log_.Debugw(
          "per-device next-hop cap reached",
          {{"target", target.address}, {"cap", cfg_.MaxNextHopsPerDevice}, {"n_hops", hops->hops.size()}});
    }
    return std::move(hops->hops);
  }

  void finalize(const base::Context& ctx, TargetResult& r, bool authenticated, const base::Error& importErr,
                const std::string& engineId) const {
    // A host that accepted a credential never goes on the credentialless list, even when its
    // import failed and it is missing from the devices too.
    if (authenticated) {
      if (!r.device) {
        log_.Warnw("authenticated target dropped: embedded import failed",
                   {{"target", r.target.address}, {"err", importErr}});
      }
      return;
    }
    const bool ping = cfg_.ScanMode == kScanSnmpPing;
    log_.Debugw("no credential authenticated against target",
                {{"target", r.target.address},
                 {"n_credentials_tried", cfg_.Credentials.size()},
                 {"credentialless", ping},
                 {"engineID_captured", !engineId.empty()}});
    // Only in ping mode has the host answered a probe by this point. In exhaustive mode a target
    // that took no credential may not exist at all, so it is only logged.
    if (ping) {
      r.credentialless = CredentiallessDevice{
          r.target.address, engineId, ops_.resolveReverseDns(ctx, r.target.address, kReverseDnsTimeout)};
    }
  }

  const DiscoveryRunParams& p_;
  const DeviceDiscoveryConfig& cfg_;
  const DiscoveryOps& ops_;
  const RunLogger& log_;
  const device_import::DeviceImportConfig importConfig_;
};

// The coordinator: owns the queue and the answer; the workers only see the processor.
class Crawl {
 public:
  Crawl(const DiscoveryRunParams& p, const DeviceDiscoveryConfig& cfg, const DiscoveryOps& ops,
        const RunLogger& log)
      : p_(p),
        cfg_(cfg),
        log_(log),
        filters_(NewTargetFilters(cfg.Whitelist, cfg.Blacklist)),
        processor_(p, cfg, ops, log) {}

  // The deadline is set before seeding, so expanding the targets uses up part of the budget.
  // Seeding in turn precedes sizing, because the worker count is derived from the seeds left after
  // filtering and removing duplicates.
  DiscoveryResult Run(const base::Context& ctx) {
    const SysClock::time_point start = SysClock::now();
    DiscoveryResult out;
    out.response.SampleTimestampMs = unixMs(start);
    out.response.SnmpMeta.Status = kQueryStatusOK;
    out.response.SnmpMeta.StartedAt = start;
    if (base::Error err = ctx.Err(); !err.ok()) {
      markCancelled(out.response.SnmpMeta, err);
      out.err = err;
      return out;
    }
    // The budget is bounded before the addition, since a huge millisecond count would overflow the
    // clock's time point.
    if (cfg_.DiscoveryTimeoutMs > 0)
      queue_.deadline =
          Clock::now() + std::chrono::milliseconds(std::min(cfg_.DiscoveryTimeoutMs, kMaxBudgetMs));
    seed();
    const WorkerSizing sizing = SizeWorkers(cfg_, p_.Settings, queue_.items.size(), log_);
    out.err = crawl(ctx, sizing, out.response);
    return out;
  }

 private:
  // Expansion stops as soon as the cap has refused one allowed target: the rest would only be
  // refused too, and a huge prefix would otherwise cost its whole size.
  void seed() {
    queue_.maxSize = cfg_.MaxDiscoveredTargets;
    ExpandTargets(cfg_.Targets, [&](const std::string& target) {
      if (IsAllowedTarget(filters_, target)) queue_.add(target, cfg_.MaxHops);
      return !queue_.truncated;
    });
  }

  // Shutdown order matters: cancelling first releases workers blocked on a channel or busy with a
  // target, and only then can the joins finish. The joins must come before return, because the
  // workers hold references to the two channels, which are locals here. Cancelled and failed runs
  // take this same path.
  base::Error crawl(const base::Context& ctx, const WorkerSizing& sizing, DeviceDiscoveryResponse& resp) {
    auto [workerCtx, cancelWorkers] = base::WithCancel(ctx);
    base::Chan<Target> jobs(static_cast<size_t>(sizing.queueSize));
    base::Chan<TargetResult> results(static_cast<size_t>(sizing.queueSize));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(sizing.workers));
    // Workers start as the work needs them, so a small crawl does not start the whole pool.
    auto ensureWorkers = [&](int inFlight) {
      // Starts at most one thread per call, and only when as many jobs are out as there are
      // threads. With 0 jobs out and no thread, the first starts; with 1 out and 1 thread, the
      // second. With 0 out and 2 threads nothing starts, since one is free.
      if (static_cast<size_t>(inFlight) < workers.size()) return;
      workers.emplace_back([&, wctx = workerCtx] { workerLoop(wctx, jobs, results); });
    };
    base::Error err = coordinate(ctx, sizing.workers, ensureWorkers, jobs, results, resp);
    cancelWorkers();
    jobs.Close();
    for (std::thread& t : workers) t.join();
    return err;
  }

  void workerLoop(const base::Context& ctx, base::Chan<Target>& jobs,
                  base::Chan<TargetResult>& results) const {
    Target job;
    // A take may still hand out a queued job after the context ended; the check stops there.
    while (jobs.Take(ctx, job).ok() && !ctx.Done()) {
      // If the result cannot be delivered there is no one left to read it, so the worker ends.
      if (!results.Put(ctx, processor_.Process(ctx, job)).ok()) return;
    }
  }

  // Alternates between filling the pool and waiting for one result, whose merge may supply more
  // work. An empty queue therefore does not end the crawl while jobs are out; it ends when nothing
  // is in flight after a fill. A passed deadline only stops new jobs, and results from running
  // ones are still awaited and merged.
  base::Error coordinate(const base::Context& ctx, int workerCount,
                         const std::function<void(int)>& ensureWorkers, base::Chan<Target>& jobs,
                         base::Chan<TargetResult>& results, DeviceDiscoveryResponse& resp) {
    int inFlight = 0;
    for (;;) {
      if (base::Error err = ctx.Err(); !err.ok()) return cancelled(resp, err);
      // At most workerCount jobs are out at a time, half of the channel size that SizeWorkers
      // chooses.
      while (inFlight < workerCount && !queue_.expired() && queue_.hasNext()) {
        ensureWorkers(inFlight);
        if (base::Error err = jobs.Put(ctx, queue_.items[queue_.index++]); !err.ok())
          return cancelled(resp, ctx.Err());
        inFlight++;
      }
      if (inFlight == 0) {
        finish(resp);
        return base::Error();
      }
      TargetResult r;
      if (base::Error err = results.Take(ctx, r); !err.ok()) return cancelled(resp, ctx.Err());
      inFlight--;
      merge(std::move(r), resp);
    }
  }

  // Cancellation skips finish, so the response keeps the devices merged so far but gets no
  // credential ids and no credentialless hosts.
  static base::Error cancelled(DeviceDiscoveryResponse& resp, const base::Error& err) {
    markCancelled(resp.SnmpMeta, err);
    return err;
  }

  // Runs on the coordinator's thread, so it may change the queue and answer freely. Devices are
  // appended as results arrive, so their order can differ between runs.
  void merge(TargetResult r, DeviceDiscoveryResponse& resp) {
    if (r.device) resp.Devices.push_back(std::move(*r.device));
    credentialsUsed_.insert(r.usedCredentialIds.begin(), r.usedCredentialIds.end());
    if (r.credentialless) credentialless_[r.target.address] = std::move(*r.credentialless);
    if (r.target.hops > 0 && !r.nextHops.empty()) enqueueNextHops(r.target, r.nextHops);
  }

  // The filters run before the queue, so blocked addresses take up none of the target cap. After
  // the cap is hit the loop goes on, unlike seeding, so that the logged counts cover every
  // candidate.
  void enqueueNextHops(const Target& parent, const std::vector<std::string>& hops) {
    int blocked = 0, duplicates = 0, capped = 0;
    std::vector<std::string> added;
    for (const std::string& hop : hops) {
      if (!IsAllowedTarget(filters_, hop)) {
        blocked++;
        continue;
      }
      switch (queue_.add(hop, parent.hops - 1)) {
        case Enqueued::kAdded:
          added.push_back(hop);
          break;
        case Enqueued::kCapped:
          capped++;
          break;
        case Enqueued::kDuplicate:
          duplicates++;
          break;
      }
    }
    log_.Debugw("next hops enqueued", {{"parent", parent.address},
                                       {"n_candidates", hops.size()},
                                       {"n_added", added.size()},
                                       {"n_blocked", blocked},
                                       {"n_duplicates", duplicates},
                                       {"n_capped", capped},
                                       {"added", added}});
  }

  // Copies the ids and credentialless hosts out of sorted containers, which makes their order
  // independent of worker timing. If both limits were hit, the cap's message is the one kept,
  // because it is marked first.
  void finish(DeviceDiscoveryResponse& resp) {
    resp.CredentialIdsUsed.assign(credentialsUsed_.begin(), credentialsUsed_.end());
    for (auto& [address, device] : credentialless_) resp.CredentiallessDevices.push_back(std::move(device));
    complete(resp.SnmpMeta);
    if (queue_.truncated) {
      log_.Warnw("discovery queue cap reached; results are partial", {{"cap", cfg_.MaxDiscoveredTargets}});
      markIncomplete(resp.SnmpMeta, "snmp: discovery target cap reached");
    }
    // Compared with the clock now, so a crawl whose last result came in after the deadline is
    // incomplete even with an empty queue.
    if (queue_.expired()) markIncomplete(resp.SnmpMeta, "snmp: discovery deadline exceeded");
  }

  const DiscoveryRunParams& p_;
  const DeviceDiscoveryConfig& cfg_;
  const RunLogger& log_;
  const TargetFilters filters_;
  const TargetProcessor processor_;
  DiscoveryQueue queue_;
  std::set<int64_t> credentialsUsed_;
  std::map<std::string, CredentiallessDevice> credentialless_;
};

}  // namespace

// Estimates how many workers get through the seeds within the budget if each one costs a full
// timeout per attempt. Following hops makes the seed count a poor forecast, and no deadline means
// nothing to fit into, so both cases use the ceiling. The result is an upper limit, as threads
// start only on demand.
WorkerSizing SizeWorkers(const DeviceDiscoveryConfig& cfg, const SnmpSettings& settings, size_t seeds,
                         const RunLogger& log) {
  if (cfg.MaxHops > 0) {
    log.Infow("sized discovery workers (maxHops>0, using ceiling)", {{"workers", kMaxWorkers}});
    return {kMaxWorkers, 2 * kMaxWorkers};
  }
  if (cfg.DiscoveryTimeoutMs <= 0) {
    log.Infow("sized discovery workers (no deadline, using ceiling)",
              {{"workers", kMaxWorkers}, {"initial_targets", seeds}});
    return {kMaxWorkers, 2 * kMaxWorkers};
  }
  const auto timeoutMs = static_cast<double>(settings.TimeoutMs > 0 ? settings.TimeoutMs : 15000);
  const auto retries = static_cast<double>(settings.Retries > 0 ? settings.Retries : 2);
  // Worst case per target in seconds, counting the first attempt and the retries: 15000 ms with 2
  // retries gives 45.
  const double tau = timeoutMs * (retries + 1) / 1000;
  const double budget = static_cast<double>(cfg.DiscoveryTimeoutMs) / 1000 * 0.9;
  // With 100 seeds, a tau of 45 and a 60000 ms timeout, the budget is 54 seconds and this gives
  // ceil(4500 / 54) = 84, before the limits below.
  const double computed = std::ceil(tau * static_cast<double>(seeds) / budget);
  double workers = std::min(computed, static_cast<double>(kMaxWorkers));
  workers = std::min(workers, static_cast<double>(seeds));
  // Applied last, so the minimum holds even when there are fewer seeds, or none.
  workers = std::max(workers, static_cast<double>(kMinBudgetedWorkers));
  const int n = static_cast<int>(workers);
  log.Infow("sized discovery workers", {{"initial_targets", seeds},
                                        {"tau_worst_sec", tau},
                                        {"budget_sec", budget},
                                        {"computed", computed},
                                        {"workers", n}});
  return {n, 2 * n};
}

// Uses cfg as given, without defaults or validation, so the caller does both first. A run cut
// short by the cap or the deadline still has an ok err; only its status tells.
DiscoveryResult RunDiscovery(const base::Context& ctx, const DiscoveryRunParams& params,
                             const DeviceDiscoveryConfig& cfg, const DiscoveryOps& ops) {
  const RunLogger& log = params.Log;
  log.Debugw("starting discovery", {{"n_seed_targets", cfg.Targets.size()},
                                    {"n_credentials", cfg.Credentials.size()},
                                    {"max_hops", cfg.MaxHops},
                                    {"scan_mode", cfg.ScanMode},
                                    {"credential_scan", cfg.CredentialScan},
                                    {"timeout_ms", cfg.DiscoveryTimeoutMs}});
  Crawl crawl(params, cfg, ops, log);
  DiscoveryResult out = crawl.Run(ctx);
  if (out.err.ok()) {
    const DeviceDiscoveryResponse& r = out.response;
    log.Debugw("discovery complete", {{"n_devices", r.Devices.size()},
                                      {"n_credentialless", r.CredentiallessDevices.size()},
                                      {"n_credentials_used", r.CredentialIdsUsed.size()},
                                      {"query_time_ms", r.SnmpMeta.QueryTimeMs},
                                      {"status", r.SnmpMeta.Status}});
  }
  return out;
}

// Runs one collection from raw parameters to the item response. Parameters that fail to decode or
// validate return before Requests is counted. A partial crawl counts as a success with status OK,
// and snmpMeta inside the data carries the incomplete mark. stats may be null.
tasks::CollectOutcome RunDeviceDiscovery(const base::Context& ctx, const SnmpCollectParams& p,
                                         const DiscoveryOps& ops, CommandStats* stats) {
  auto count = [stats](std::atomic<uint64_t> CommandStats::*counter) {
    if (stats) (stats->*counter)++;
  };
  base::Result<DeviceDiscoveryConfig> cfg = DecodeDiscoveryConfig(p.CollectionParams.text());
  if (!cfg.ok())
    return ConfigFailure(p, base::Wrapf(cfg.error(), "device_discovery: params decode: {}", cfg.error()));
  cfg->ApplyDefaultsIfUnset();
  if (base::Error err = cfg->Validate(); !err.ok()) {
    return ConfigFailure(p, base::Wrapf(err, "device_discovery: config validation: {}", err));
  }
  count(&CommandStats::Requests);
  DiscoveryRunParams run{p.Ci.Id, p.Params, LoggerFromParams(&p, kTypeDeviceDiscovery)};
  DiscoveryResult r = RunDiscovery(ctx, run, *cfg, ops);
  // Cancellation is handed back as the outcome's error with no item, whereas any other error
  // becomes a failed item that carries the run's metadata.
  if (base::Is(r.err, base::kCanceled)) {
    count(&CommandStats::FailedCancel);
    return {{}, {}, r.err};
  }
  if (!r.err.ok()) {
    count(&CommandStats::Failed);
    return {FailCollectionWithCode(p.Ci.Id, base::Wrapf(r.err, "device_discovery: {}", r.err),
                                   &r.response.SnmpMeta, kCodeRunnerFailed),
            {},
            {}};
  }
  count(&CommandStats::Success);
  tasks::CollectionItemResponse resp;
  resp.Id = p.Ci.Id;
  resp.Time = base::UnixMilli(base::RealTimeSource().Now());
  resp.Status = std::string(tasks::kStatusOK);
  // Texts from devices need not be UTF-8: they are replaced, never a reason to fail.
  resp.Data = DiscoveryResponseJson(r.response)
                  .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return {std::move(resp), {}, {}};
}

// The registered callback runs after this function has returned, so the counters and the
// operations are statics; the lambda uses them without capturing anything.
void RegisterDeviceDiscovery() {
  static CommandStats stats;
  // The factory is read at each call, so a test that replaces NewRunnerClient is honoured.
  ClientFactory clients = [](const ClientConfig& cfg) { return NewRunnerClient(cfg); };
  static const DiscoveryOps ops = NetworkOps(clients);
  RegisterSnmpCollection(
      std::string(kTypeDeviceDiscovery),
      [](const base::Context& ctx, const SnmpCollectParams& p) {
        return RunDeviceDiscovery(ctx, p, ops, &stats);
      },
      &stats);
}

}  // namespace inventory_agent::collectors::snmp::discovery
