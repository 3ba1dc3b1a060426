// The "device_import" collection type's runner and the embedded import of
// discovery: client set-up, counters, the answer document and the state.
#include <fmt/format.h>

#include "base/time_format.h"
#include "base/time_source.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

// The function-local static gives one counter set for the whole process, so the pointer handed out
// at registration stays valid and sees what each run adds.
CommandStats& stats() {
  static CommandStats s;
  return s;
}

// Closes the client on every path out of a run.
struct ClientCloser {
  // Borrowed, not owned. Both users declare the closer after the owning pointer, so it is
  // destroyed first and Close still reaches a live client.
  RunnerClient* c;
  ~ClientCloser() { c->Close(); }
};

// The returned callback holds `log` by reference, so it must not outlive the logger. Both callers
// keep theirs in a local that lasts past the import.
SectionFailedFn warnOnFailure(const RunLogger& log) {
  return [&log](std::string_view feature, const base::Error& err) {
    log.Warnw("optional import sub-feature failed",
              {{"feature", std::string(feature)}, {"err", err.message()}});
  };
}

// Reports a failure as a response with its code and leaves Err empty. `meta` is null when the run
// stopped before the import gave any query metadata.
tasks::CollectOutcome failed(const SnmpCollectParams& p, const base::Error& err, const QueryMetadata* meta) {
  return {.Response = FailCollectionWithCode(p.Ci.Id, err, meta, kCodeImportFailed), .State = {}, .Err = {}};
}

tasks::CollectOutcome run(const base::Context& ctx, const SnmpCollectParams& p) {
  DeviceImportConfig cfg;
  // Empty parameters keep the defaults of DeviceImportConfig. A decode failure returns before
  // Requests is incremented, so it moves no counter.
  if (!p.CollectionParams.empty()) {
    if (base::Error err = base::DecodeJson(p.CollectionParams.text(), cfg, base::UnknownKeys::kIgnore);
        !err.ok()) {
      return failed(p, base::Wrapf(err, "device_import: params decode: {}", err), nullptr);
    }
  }
  const RunLogger log = LoggerFromParams(&p, kTypeName);
  ++stats().Requests;
  log.Debugw("starting collection");
  // This cast checks nothing at run time: PrevState has to be the ImportState an earlier run
  // returned. A null state stays null and reaches the import as no cache.
  auto prev = std::static_pointer_cast<const ImportState>(p.PrevState);

  base::Result<std::unique_ptr<RunnerClient>> client = NewRunnerClientFromParams(p);
  if (!client.ok()) {
    ++stats().Failed;
    return failed(p, base::Wrapf(client.error(), "device_import: build client: {}", client.error()), nullptr);
  }
  ClientCloser closer{client->get()};
  if (base::Error err = (*client)->Connect(ctx); !err.ok()) {
    ++stats().Failed;
    return failed(p, base::Wrapf(err, "device_import: connect: {}", err), nullptr);
  }

  ImportOutcome out = collectImport(ctx, **client, cfg, 0, prev.get(), p.Target.Host, ReportedPort(p.Target),
                                    warnOnFailure(log));
  // Taken before the error checks because a failed import also returns its state, which lets the
  // next run reuse the sections that did pass.
  auto state = std::make_shared<const ImportState>(std::move(out.State));
  if (!out.Err.ok()) {
    // Cancellation travels in Err, with neither response nor state, and has its own counter so
    // that it does not inflate Failed.
    if (base::Is(out.Err, base::kCanceled)) {
      ++stats().FailedCancel;
      return {.Response = {}, .State = {}, .Err = out.Err};
    }
    ++stats().Failed;
    tasks::CollectOutcome r = failed(p, base::Wrapf(out.Err, "device_import: {}", out.Err), &out.Meta);
    r.State = std::move(state);
    return r;
  }

  const size_t nInterfaces = out.Response.Interfaces ? out.Response.Interfaces->IfName.size() : 0;
  log.Debugw("collection complete",
             {{"n_interfaces", static_cast<int64_t>(nInterfaces)}, {"query_time_ms", out.Meta.QueryTimeMs}});
  out.Response.SnmpMeta = out.Meta;
  std::string data;
  // The replace handler covers bad UTF-8; any other JSON exception becomes a failed response, and
  // the new state is not returned with it.
  try {
    // Texts from the device may hold bytes that are not UTF-8; they are replaced.
    data = ToJson(out.Response).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    ++stats().Failed;
    const base::Error err = base::Error::New(e.what());
    return failed(p, base::Wrapf(err, "device_import: marshal response: {}", err), nullptr);
  }
  ++stats().Success;
  return {.Response = {.Id = p.Ci.Id,
                       .Time = base::UnixMilli(base::RealTimeSource().Now()),
                       .Status = std::string(tasks::kStatusOK),
                       .Data = std::move(data),
                       .Error = std::nullopt},
          .State = std::move(state),
          .Err = {}};
}

}  // namespace

void RegisterDeviceImport() { RegisterSnmpCollection(std::string(kTypeName), run, &stats()); }

// Runs the same import for a caller inside the plugin: there is no previous state, the new state
// is dropped, the counters stay untouched, and errors come back without the runner's prefixes.
base::Result<DeviceImportResponse> RunEmbeddedImport(const base::Context& ctx,
                                                     const SnmpCollectParams& params,
                                                     const DeviceImportConfig& cfg, int64_t credentialId) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  const RunLogger log = LoggerFromParams(&params, kTypeName);
  base::Result<std::unique_ptr<RunnerClient>> client = NewRunnerClientFromParams(params);
  if (!client.ok()) return client.error();
  ClientCloser closer{client->get()};
  if (base::Error err = (*client)->Connect(ctx); !err.ok()) return err;
  ImportOutcome out = collectImport(ctx, **client, cfg, credentialId, nullptr, params.Target.Host,
                                    ReportedPort(params.Target), warnOnFailure(log));
  if (!out.Err.ok()) return out.Err;
  out.Response.SnmpMeta = out.Meta;
  // Response is a member of a local, so a plain return would copy it; the explicit move avoids
  // that.
  return std::move(out.Response);
}

}  // namespace inventory_agent::collectors::snmp::device_import
