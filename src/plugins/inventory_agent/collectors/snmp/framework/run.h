// The common shape of an SNMP runner's run, written once:
//
//   tasks::CollectOutcome runX(const base::Context& ctx, const SnmpCollectParams& p) {
//     XConfig cfg;
//     if (base::Error err = DecodeTypeParams(p.CollectionParams, cfg); !err.ok())
//       return ConfigFailure(p, base::Wrapf(err, "x: params decode: {}", err));
//     return RunSnmpQuery(ctx, p, {.Type = "x", .Stats = &stats, .StartFields = {{"n", 1}}},
//                         [&](const base::Context& ctx, RunnerClient& c, const RunLogger& log,
//                             QueryOutput& out) -> base::Error { ... });
//   }
//
// RunSnmpQuery counts the request, logs "starting collection", builds and
// connects the client (closed on every path), runs the query, finalizes the
// statistics and answers: a cancellation is returned as the error with an
// empty response; any other failure is a "FAILED" response (code 594) whose
// text is the type, ": ", the step ("build client", "connect", "query") and the
// error; success is an "OK" response whose data is the query's document with
// "snmpMeta" appended (to the text, when the query wrote its document as
// text). Every message starts with the type.
//
// The query returns its step's error wrapping the client's error once (for
// example "get: <client error>"), or, with ClientErrorAsIs, the client's error
// itself; the statistics record the client's error.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"

namespace inventory_agent::collectors::snmp {

struct QueryOutput {
  nlohmann::ordered_json Doc = nlohmann::ordered_json::object();  // the type's document
  // Or the document as text, when the type writes it itself: one JSON object,
  // to which "snmpMeta" is appended (reserve room for it to keep one buffer).
  std::string Text{};
  std::vector<core::Field> Done{};  // fields of "collection complete" before query_time_ms
  tasks::CollectorState State{};    // kept for the next run, when the type keeps state
};

using SnmpQuery =
    std::function<base::Error(const base::Context&, RunnerClient&, const RunLogger&, QueryOutput&)>;

struct RunOptions {
  std::string_view Type;
  CommandStats* Stats = nullptr;
  std::vector<core::Field> StartFields{};  // fields of "starting collection"
  bool ClientErrorAsIs = false;            // the query returns the client's errors unwrapped
};

tasks::CollectOutcome RunSnmpQuery(const base::Context& ctx, const SnmpCollectParams& params,
                                   const RunOptions& opts, const SnmpQuery& query);

// A failure before the run (configuration): code 594, no statistics, no counters.
tasks::CollectOutcome ConfigFailure(const SnmpCollectParams& params, const base::Error& err);

// Lenient decoding of "typeParams" when present; absent leaves `out` alone.
template <typename T>
base::Error DecodeTypeParams(const base::RawJson& raw, T& out) {
  if (raw.empty()) return {};
  return base::DecodeJson(raw.text(), out, base::UnknownKeys::kIgnore);
}

// The error for the statistics: the client's error under the step's wrap.
inline base::Error ClientCause(const base::Error& stepErr) {
  base::Error cause = stepErr.cause();
  return cause.ok() ? stepErr : cause;
}

}  // namespace inventory_agent::collectors::snmp
