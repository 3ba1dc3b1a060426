// The "interface_metrics" run: one batched GET of the request list, read as
// it arrives, the rows
// and deltas of sample.cc, and the new snapshot as the collection's state.
#include <algorithm>

#include "base/time_source.h"
#include "plugins/inventory_agent/collectors/snmp/framework/run.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

namespace inventory_agent::collectors::snmp::interface_metrics {
namespace {

// The deleter tags a state as this collection's: a state of any other kind
// handed back by mistake is not read as a snapshot.
struct SnapshotDeleter {
  void operator()(const interfaceMetricsState* s) const { delete s; }
};

// GET batches per slice of the request list.
constexpr size_t kBatchesPerSlice = 4;

// The request list fetched slice by slice (whole GET batches each, in one
// reused buffer), so that an index list far beyond what the client's request
// cap allows never exists as one list of OIDs: the GETs sent are those of one
// GetBatched of the whole list, and so is the failure once the client refuses
// more. The answer goes to `reader` as it arrives.
base::Error fetch(const base::Context& ctx, RunnerClient& client, const std::vector<uint32_t>& indices,
                  size_t batch, SampleReader& reader) {
  const size_t total = RequestOidCount(indices);
  const size_t slice = batch * kBatchesPerSlice;
  std::vector<::snmp::Oid> oids;
  for (size_t from = 0; from < total; from += slice) {
    RequestOids(indices, from, slice, oids);
    base::Error err = client.GetBatchedOids(
        ctx, oids, [&](size_t pos, const ::snmp::Varbind& vb) { reader.Add(from + pos, vb); });
    if (!err.ok()) return err;
  }
  return {};
}

CommandStats& stats() {
  static CommandStats s;
  return s;
}

}  // namespace

tasks::CollectorState StateOf(interfaceMetricsState snapshot) {
  return tasks::CollectorState(new interfaceMetricsState(std::move(snapshot)), SnapshotDeleter{});
}

const interfaceMetricsState* SnapshotFrom(const tasks::CollectorState& state) {
  if (state == nullptr || std::get_deleter<SnapshotDeleter>(state) == nullptr) return nullptr;
  return static_cast<const interfaceMetricsState*>(state.get());
}

tasks::CollectOutcome RunInterfaceMetrics(const base::Context& ctx, const SnmpCollectParams& params) {
  base::Result<InterfaceMetricsConfig> cfg = DecodeConfig(params.CollectionParams);
  if (!cfg.ok()) return ConfigFailure(params, cfg.error());
  if (base::Error err = ValidateConfig(&*cfg); !err.ok()) return ConfigFailure(params, err);
  const std::vector<uint32_t>& indices = cfg->IfIndices;
  const interfaceMetricsState* prev = SnapshotFrom(params.PrevState);

  // The batch size the client uses (the run's client fails to build without one).
  base::Result<ClientConfig> clientCfg = ClientConfigFromParams(params);
  const size_t batch = clientCfg.ok() ? static_cast<size_t>(std::max(1, clientCfg->MaxOidsPerGetBatch)) : 1;

  int64_t sampleMs = 0;
  const RunOptions opts{.Type = kType,
                        .Stats = &stats(),
                        .StartFields = {{"n_indices", indices.size()}},
                        .ClientErrorAsIs = true};
  tasks::CollectOutcome out = RunSnmpQuery(
      ctx, params, opts,
      [&](const base::Context& ctx, RunnerClient& client, const RunLogger&, QueryOutput& q) -> base::Error {
        SampleReader reader(indices);
        if (base::Error err = fetch(ctx, client, indices, batch, reader); !err.ok()) return err;
        Sample sample = reader.Finish();
        sampleMs = base::UnixMilli(base::RealTimeSource().Now());
        ApplyDeltas(sample.Rows, sample.UptimeCentis, prev);
        q.State = StateOf(MakeState(sample.Rows, sample.UptimeCentis, sampleMs));

        InterfaceMetricsResponse resp;
        resp.Target = params.Target.Host;
        resp.Port = ReportedPort(params.Target);
        resp.SampleTimestampMs = sampleMs;
        resp.UptimeCentis = sample.UptimeCentis;
        resp.Interfaces = std::move(sample.Rows);
        q.Doc = ResponseJson(resp);
        q.Done = {{"n_indices", indices.size()}, {"n_rows", resp.Interfaces.size()}};
        return {};
      });
  if (out.Err.ok() && out.Response.Status == tasks::kStatusOK) out.Response.Time = sampleMs;
  return out;
}

void RegisterInterfaceMetrics() { RegisterSnmpCollection(std::string(kType), RunInterfaceMetrics, &stats()); }

}  // namespace inventory_agent::collectors::snmp::interface_metrics
