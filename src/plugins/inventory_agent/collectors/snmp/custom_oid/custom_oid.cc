/*
 * Runs one configured list of OIDs as a single SNMP query. Run decodes and normalizes the config,
 * splits the entries into GET and walk lists, and hands RunSnmpQuery a callback that passes each
 * received varbind through ResultOf into one array. GET results come first, so the report follows
 * config order only within each mode. A config error returns before the query is started. Run and
 * Register share the one counter object behind Stats.
 */
#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"

#include "base/quote.h"
#include "base/time_source.h"
#include "base/utf8.h"
#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"
#include "plugins/inventory_agent/collectors/snmp/framework/run.h"
#include "plugins/inventory_agent/collectors/snmp/framework/text.h"

namespace inventory_agent::collectors::snmp::custom_oid {
namespace {

constexpr std::string_view kType = "custom_oid";

// Values with these tags are reported in hex, with readable text beside it where there is any.
bool octetLike(uint8_t tag) { return tag == 0x04 || tag == 0x44 || tag == 0x78 || tag == 0x79; }

// The text itself when it is non-empty, valid UTF-8 and made of printable
// characters, tabs and line ends only; otherwise empty.
std::string readableText(const VarbindValue& v) {
  // Stays empty for numeric and other alternatives, so those give no text.
  std::string_view s;
  if (const auto* b = std::get_if<Bytes>(&v)) {
    s = {reinterpret_cast<const char*>(b->data()), b->size()};
  } else if (const auto* t = std::get_if<std::string>(&v)) {
    s = *t;
  }
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    // One bad character rejects the whole value, so a cut-off text is never reported.
    if (!r.valid) return {};
    if (!base::IsPrintable(r.code) && r.code != '\t' && r.code != '\n' && r.code != '\r') return {};
    i += r.size;
  }
  return std::string(s);
}

}  // namespace

base::Error NormalizeConfig(CustomOidConfig* cfg) {
  if (cfg == nullptr) return base::Error::New("snmp: custom_oid config is required");
  if (cfg->Oids.empty()) return base::Error::New("snmp: custom_oid requires at least one OID entry");
  for (size_t i = 0; i < cfg->Oids.size(); ++i) {
    OidEntry& e = cfg->Oids[i];
    // Must come before the mode check below, which would refuse an empty mode.
    if (e.Mode.empty()) e.Mode = "get";
    // Trims for the test only; the stored OID keeps its spaces and Run trims it again.
    if (TrimSpace(e.Oid).empty()) return base::Errorf("snmp: custom_oid entry[{}].oid is required", i);
    if (e.Mode != "get" && e.Mode != "walk") {
      return base::Errorf("snmp: custom_oid entry[{}].mode {} is not supported (use \"get\" or \"walk\")", i,
                          base::Quote(e.Mode));
    }
  }
  return {};
}

nlohmann::ordered_json ResultOf(const Varbind& vb) {
  nlohmann::ordered_json r;
  r["oid"] = std::string(StripLeadingDot(vb.Name));
  if (IsExceptionType(vb.Type)) {
    // Empty type and value keep both keys present in exception results.
    r["type"] = "";
    r["value"] = "";
    r["error"] = vb.Type == kTypeNoSuchObject     ? "NoSuchObject"
                 : vb.Type == kTypeNoSuchInstance ? "NoSuchInstance"
                                                  : "EndOfMibView";
    return r;
  }
  r["type"] = PduTypeName(vb.Type);
  if (octetLike(vb.Type)) {
    r["value"] = HexOf(ValueText(vb.Value));
    // An empty octet string gets no textValue either, since empty means unreadable here.
    if (std::string text = readableText(vb.Value); !text.empty()) r["textValue"] = std::move(text);
  } else {
    r["value"] = ValueText(vb.Value);
  }
  return r;
}

tasks::CollectOutcome Run(const base::Context& ctx, const SnmpCollectParams& params) {
  CustomOidConfig cfg;
  if (base::Error err = DecodeTypeParams(params.CollectionParams, cfg); !err.ok()) {
    return ConfigFailure(params, base::Wrapf(err, "custom_oid: params decode: {}", err));
  }
  if (base::Error err = NormalizeConfig(&cfg); !err.ok()) {
    return ConfigFailure(params, base::Wrapf(err, "custom_oid: config validation: {}", err));
  }
  std::vector<std::string> gets, walks;
  for (const OidEntry& e : cfg.Oids) (e.Mode == "get" ? gets : walks).emplace_back(TrimSpace(e.Oid));

  RunOptions opts{.Type = kType, .Stats = &Stats(), .StartFields = {{"n_oids", cfg.Oids.size()}}};
  // The callback holds gets, walks and cfg by reference, so it must not outlive this call.
  return RunSnmpQuery(
      ctx, params, opts,
      [&](const base::Context& ctx, RunnerClient& client, const RunLogger&, QueryOutput& out) {
        // Null turns into an array at the first push_back, so a query without any varbind reports
        // null rather than an empty array.
        nlohmann::ordered_json results = nullptr;
        if (!gets.empty()) {
          BatchedResult got = client.GetBatched(ctx, gets);
          if (!got.Err.ok()) return base::Wrapf(got.Err, "get: {}", got.Err);
          for (const Varbind& vb : got.Varbinds) results.push_back(ResultOf(vb));
        }
        for (const std::string& root : walks) {
          base::Error err = client.BulkWalk(ctx, root, [&](const Varbind& vb) {
            results.push_back(ResultOf(vb));
            return base::Error{};
          });
          // The first failing walk ends the query: later roots are not read, and the document,
          // filled only below, gets none of the results gathered so far.
          if (!err.ok()) return base::Wrapf(err, "walk {}: {}", root, err);
        }
        // Counted before results is moved into the document.
        const size_t n = results.is_null() ? 0 : results.size();
        out.Doc["target"] = params.Target.Host;
        out.Doc["port"] = ReportedPort(params.Target);
        out.Doc["sampleTimestampMs"] = base::UnixMilli(base::RealTimeSource().Now());
        out.Doc["results"] = std::move(results);
        out.Done = {{"n_oids_configured", cfg.Oids.size()}, {"n_results", n}};
        return base::Error{};
      });
}

CommandStats& Stats() {
  // Created on first use and never destroyed, so references to it stay valid through process exit.
  static auto* stats = new CommandStats();
  return *stats;
}

void Register() { RegisterSnmpCollection(std::string(kType), Run, &Stats()); }

}  // namespace inventory_agent::collectors::snmp::custom_oid
