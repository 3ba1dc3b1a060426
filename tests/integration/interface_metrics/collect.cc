/*
 * Turns JSON strings into a collection item, a target and credentials, has the SNMP factory build
 * a collector from them, and calls Collect once per run. The constructor registers the collector
 * type first, because each run goes through the factory. state_ links the runs: it goes in as
 * PrevState and a good outcome replaces it, so the order of runs on one Collection matters.
 */
#include "tests/integration/interface_metrics/collect.h"

#include <mutex>

#include "base/time_source.h"
#include "core/logger.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

namespace interface_metrics_it {
namespace tasks = inventory_agent::tasks;
namespace snmp = inventory_agent::collectors::snmp;

namespace {

// Many Collection objects are built in one test process; the flag limits registration to the first
// of them.
void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { snmp::interface_metrics::RegisterInterfaceMetrics(); });
}

}  // namespace

Collection::Collection(std::string host, uint16_t port, std::string community)
    : host_(std::move(host)), port_(port), community_(std::move(community)) {
  registerOnce();
}

tasks::CollectOutcome Collection::Run(const std::string& typeParams, const std::string& generalParams) {
  nlohmann::ordered_json params;
  // An empty string leaves the key out; other text must be valid JSON, or parse throws out of Run.
  if (!generalParams.empty()) params["generalParams"] = nlohmann::ordered_json::parse(generalParams);
  params["type"] = "interface_metrics";
  params["typeParams"] = nlohmann::ordered_json::parse(typeParams);
  tasks::CollectionItem ci{
      .Name = "ifm", .Id = "ci-ifm", .Type = "SNMP", .Params = base::RawJson(params.dump())};
  tasks::Target target{.Host = host_, .Port = port_, .Protocol = "udp"};
  nlohmann::ordered_json creds = {{"version", "2c"}, {"community", community_}};
  tasks::Auth auth{.Type = "SNMP", .Credentials = base::RawJson(creds.dump())};
  tasks::CollectFactoryParams fp{
      .Ci = ci,
      .Target = target,
      .Auth = auth,
      .Logger = core::GetOrCreateLogger("interface_metrics_it", core::Level::kInfo),
      .PrevState = state_,
      .Time = base::RealTimeSource()};
  auto collector = snmp::NewSnmpCollector(fp);
  if (!collector.ok()) {
    tasks::CollectOutcome out;
    out.Err = collector.error();
    return out;
  }
  tasks::CollectOutcome out = (*collector)->Collect(base::Context::Background());
  // A failed run leaves the previous snapshot in place for the next one.
  if (out.Err.ok() && out.Response.Status == tasks::kStatusOK && out.State != nullptr) state_ = out.State;
  return out;
}

tasks::CollectOutcome Collection::RunIndices(const std::vector<uint32_t>& indices,
                                             const std::string& generalParams) {
  return Run(R"({"ifIndices":)" + IndicesJson(indices) + "}", generalParams);
}

// ordered_json keeps the input's key order, which a byte comparison needs. The contains checks
// stop operator[] from adding top-level keys the document lacks.
std::string StableData(const std::string& data) {
  auto doc = nlohmann::ordered_json::parse(data);
  if (doc.contains("sampleTimestampMs")) doc["sampleTimestampMs"] = 0;
  if (doc.contains("snmpMeta")) {
    auto& meta = doc["snmpMeta"];
    meta["queryTimeMs"] = 0;
    meta["startedAt"] = "T";
    meta["completedAt"] = "T";
  }
  return doc.dump();
}

std::string IndicesJson(const std::vector<uint32_t>& indices) { return nlohmann::json(indices).dump(); }

}  // namespace interface_metrics_it
