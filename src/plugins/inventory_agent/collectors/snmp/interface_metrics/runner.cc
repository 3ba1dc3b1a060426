// The "interface_metrics" run: one batched GET of the request list, read as
// it arrives, the rows and deltas of sample.cc, the response text of
// response.cc, and the new snapshot as the collection's state.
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

// Room left in the response text for the "snmpMeta" member the run appends.
constexpr size_t kMetaRoom = 512;

// The request list fetched one GET batch at a time into one reused buffer,
// so that an index list far beyond what the client's request cap allows never
// exists as one list of OIDs: the GETs sent are those of one GetBatched of
// the whole list, and so is the failure once the client refuses more. The
// answer goes to `reader` as it arrives.
base::Error fetch(const base::Context& ctx, RunnerClient& client, const std::vector<uint32_t>& indices,
                  size_t batch, SampleReader& reader) {
  const size_t total = RequestOidCount(indices);
  std::vector<::snmp::Oid> oids;
  oids.reserve(std::min(batch, total));
  for (size_t from = 0; from < total; from += batch) {
    RequestOids(indices, from, batch, oids);
    base::Error err = client.GetBatchedOids(
        ctx, oids, [&](size_t pos, const ::snmp::Varbind& vb) { reader.Add(from + pos, vb); });
    if (!err.ok()) return err;
  }
  return {};
}

// The answer read into rows; the reader's values are gone once it returns.
base::Result<Sample> sample(const base::Context& ctx, RunnerClient& client,
                            const std::vector<uint32_t>& indices, size_t batch) {
  SampleReader reader(indices);
  if (base::Error err = fetch(ctx, client, indices, batch, reader); !err.ok()) return err;
  return reader.Finish();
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
        base::Result<Sample> got = sample(ctx, client, indices, batch);
        if (!got.ok()) return got.error();
        sampleMs = base::UnixMilli(base::RealTimeSource().Now());
        ApplyDeltas(got->Rows, got->UptimeCentis, prev);
        q.State = StateOf(MakeState(got->Rows, got->UptimeCentis, sampleMs));

        InterfaceMetricsResponse resp;
        resp.Target = params.Target.Host;
        resp.Port = ReportedPort(params.Target);
        resp.SampleTimestampMs = sampleMs;
        resp.UptimeCentis = got->UptimeCentis;
        resp.Interfaces = std::move(got->Rows);
        q.Text = ResponseText(resp, kMetaRoom);
        q.Done = {{"n_indices", indices.size()}, {"n_rows", resp.Interfaces.size()}};
        return {};
      });
  if (out.Err.ok() && out.Response.Status == tasks::kStatusOK) out.Response.Time = sampleMs;
  return out;
}

void RegisterInterfaceMetrics() { RegisterSnmpCollection(std::string(kType), RunInterfaceMetrics, &stats()); }

}  // namespace inventory_agent::collectors::snmp::interface_metrics
