// The "interface_metrics" run: one batched GET of the request list, the rows
// and deltas of sample.cc, and the new snapshot as the collection's state.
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

  int64_t sampleMs = 0;
  const RunSpec spec{.Type = kType, .Stats = &stats(), .StartFields = {{"n_indices", indices.size()}}};
  tasks::CollectOutcome out = RunSnmpQuery(
      ctx, params, spec,
      [&](const base::Context& ctx, RunnerClient& client, const RunLogger&, QueryOutput& q) -> base::Error {
        BatchedResult got = client.GetBatched(ctx, RequestOids(indices));
        // The run reports the client's error as it is ("query: <error>"); the
        // wrap with the same text makes it the statistics' error too.
        if (!got.Err.ok()) return base::Error::Wrap(got.Err, got.Err.message());
        Sample sample = ReadSample(got.Varbinds, indices);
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
