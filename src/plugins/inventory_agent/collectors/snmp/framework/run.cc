/*
 * Runs one SNMP query from start to response: it obtains a client, connects, calls the runner's
 * query and wraps the output with the query metadata. Each return of RunSnmpQuery counts exactly
 * one of Success, Failed or FailedCancel against the one Requests counted at the start, provided
 * the options carry stats.
 */
#include "plugins/inventory_agent/collectors/snmp/framework/run.h"

#include "base/time_source.h"

namespace inventory_agent::collectors::snmp {
namespace {

void bump(std::atomic<uint64_t>* counter) {
  if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
}

// Closes the client when the run ends, whatever the path.
struct ClientCloser {
  // Not owned. The closer is declared after the unique_ptr and so is destroyed first, which means
  // Close() still has a live client.
  RunnerClient* client;
  ~ClientCloser() { client->Close(); }
};

constexpr auto kReplaceInvalid = nlohmann::ordered_json::error_handler_t::replace;

std::string withMeta(nlohmann::ordered_json doc, const QueryMetadata& meta) {
  doc["snmpMeta"] = QueryMetadataJson(meta);
  return doc.dump(-1, ' ', false, kReplaceInvalid);
}

// The object's text with "snmpMeta" as its last member.
std::string withMeta(std::string text, const QueryMetadata& meta) {
  // Needs the text of a JSON object that ends in its closing brace, with nothing after it.
  text.pop_back();  // the closing brace
  // An empty object leaves just "{" and takes no comma, while {"a":1} becomes
  // {"a":1,"snmpMeta":...}.
  if (text.size() > 1) text += ',';
  text += "\"snmpMeta\":";
  text += QueryMetadataJson(meta).dump(-1, ' ', false, kReplaceInvalid);
  text += '}';
  return text;
}

}  // namespace

// Takes no RunOptions and so moves no counters.
tasks::CollectOutcome ConfigFailure(const SnmpCollectParams& params, const base::Error& err) {
  tasks::CollectOutcome out;
  out.Response = FailCollectionWithCode(params.Ci.Id, err, nullptr, kCodeRunnerFailed);
  return out;
}

tasks::CollectOutcome RunSnmpQuery(const base::Context& ctx, const SnmpCollectParams& params,
                                   const RunOptions& opts, const SnmpQuery& query) {
  CommandStats* st = opts.Stats;
  auto fail = [&](std::string_view step, const base::Error& err, const QueryMetadata* meta) {
    bump(st ? &st->Failed : nullptr);
    tasks::CollectOutcome out;
    out.Response = FailCollectionWithCode(params.Ci.Id, base::Wrapf(err, "{}: {}: {}", opts.Type, step, err),
                                          meta, kCodeRunnerFailed);
    return out;
  };

  const RunLogger log = LoggerFromParams(&params, opts.Type);
  bump(st ? &st->Requests : nullptr);
  log.Debugw(fmt::format("{}: starting collection", opts.Type), opts.StartFields);

  base::Result<std::unique_ptr<RunnerClient>> client = NewRunnerClientFromParams(params);
  if (!client.ok()) return fail("build client", client.error(), nullptr);
  ClientCloser closer{client->get()};
  if (base::Error err = (*client)->Connect(ctx); !err.ok()) return fail("connect", err, nullptr);

  QueryOutput q;
  base::Error err = query(ctx, **client, log, q);
  // Finalize runs before the error is examined, so a failed query still reports its metadata in
  // the response.
  const QueryMetadata meta =
      (*client)->Finalize(err.ok() ? QueryStatus(kQueryStatusOK) : ClassifySnmpError(err),
                          opts.ClientErrorAsIs ? err : ClientCause(err));
  if (!err.ok()) {
    if (base::Is(err, base::kCanceled)) {
      // A cancellation counts apart from failures and returns only the error; the response and any
      // state the query left in q are dropped.
      bump(st ? &st->FailedCancel : nullptr);
      return {.Response = {}, .State = {}, .Err = err};
    }
    return fail("query", err, &meta);
  }

  q.Done.emplace_back("query_time_ms", meta.QueryTimeMs);
  log.Debugw(fmt::format("{}: collection complete", opts.Type), std::move(q.Done));

  std::string data;
  // Adding a member to a Doc that is neither an object nor null throws, and that becomes a failed
  // response. Success is counted only after this step.
  try {
    data = q.Text.empty() ? withMeta(std::move(q.Doc), meta) : withMeta(std::move(q.Text), meta);
  } catch (const nlohmann::json::exception& e) {
    return fail("marshal response", base::Error::New(e.what()), nullptr);
  }
  bump(st ? &st->Success : nullptr);
  tasks::CollectOutcome out;
  out.Response = {.Id = params.Ci.Id,
                  .Time = base::UnixMilli(base::RealTimeSource().Now()),
                  .Status = std::string(tasks::kStatusOK),
                  .Data = std::move(data),
                  .Error = std::nullopt};
  out.State = std::move(q.State);
  return out;
}

}  // namespace inventory_agent::collectors::snmp
