#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"

#include <array>
#include <map>
#include <optional>

#include "base/time_source.h"
#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"
#include "plugins/inventory_agent/collectors/snmp/framework/run.h"

namespace inventory_agent::collectors::snmp::device_metrics {
namespace {

constexpr std::string_view kType = "device_metrics";
constexpr std::string_view kSysUpTime = "1.3.6.1.2.1.1.3.0";

enum class Conv { kString, kUint, kInt64, kStorageType };

// One reported column: where it is read, its key in the document and how its
// values convert. Listed in document order.
struct ColumnDef {
  std::string_view key;
  std::string_view oid;
  Conv conv;
};

constexpr std::array<ColumnDef, 19> kColumns{{
    {"ciscoMemoryPoolName", "1.3.6.1.4.1.9.9.48.1.1.1.2", Conv::kString},
    {"ciscoMemoryPoolUsed", "1.3.6.1.4.1.9.9.48.1.1.1.5", Conv::kUint},
    {"ciscoMemoryPoolFree", "1.3.6.1.4.1.9.9.48.1.1.1.6", Conv::kUint},
    {"cpmCpuTotalPhysicalIndex", "1.3.6.1.4.1.9.9.109.1.1.1.1.2", Conv::kUint},
    {"cpmCpuTotal1MinRev", "1.3.6.1.4.1.9.9.109.1.1.1.1.7", Conv::kUint},
    {"cpmCpuMemoryUsed", "1.3.6.1.4.1.9.9.109.1.1.1.1.12", Conv::kUint},
    {"cpmCpuMemoryFree", "1.3.6.1.4.1.9.9.109.1.1.1.1.13", Conv::kUint},
    {"entPhysicalDescr", "1.3.6.1.2.1.47.1.1.1.1.2", Conv::kString},
    {"hrDeviceDescr", "1.3.6.1.2.1.25.3.2.1.3", Conv::kString},
    {"hrProcessorLoad", "1.3.6.1.2.1.25.3.3.1.2", Conv::kUint},
    {"hrStorageType", "1.3.6.1.2.1.25.2.3.1.2", Conv::kStorageType},
    {"hrStorageDescr", "1.3.6.1.2.1.25.2.3.1.3", Conv::kString},
    {"hrStorageAllocationUnits", "1.3.6.1.2.1.25.2.3.1.4", Conv::kUint},
    {"hrStorageSize", "1.3.6.1.2.1.25.2.3.1.5", Conv::kUint},
    {"hrStorageUsed", "1.3.6.1.2.1.25.2.3.1.6", Conv::kUint},
    {"jnxOperatingDescr", "1.3.6.1.4.1.2636.3.1.13.1.5", Conv::kString},
    {"jnxOperatingCpu", "1.3.6.1.4.1.2636.3.1.13.1.8", Conv::kUint},
    {"jnxOperatingBuffer", "1.3.6.1.4.1.2636.3.1.13.1.11", Conv::kUint},
    {"jnxOperatingMemory", "1.3.6.1.4.1.2636.3.1.13.1.15", Conv::kInt64},
}};

// The walk groups, in walk order, as ranges of kColumns; each is one
// multi-column walk. The Juniper group is keyed by the hash of its index.
struct Group {
  size_t first, count;
  bool hashed;
};
constexpr std::array<Group, 5> kGroups{{
    {7, 1, false},  // ENTITY-MIB
    {0, 3, false},  // Cisco memory pool
    {3, 4, false},  // Cisco CPU
    {8, 7, false},  // HOST-RESOURCES-MIB
    {15, 4, true},  // Juniper operating
}};

// Row key as decimal text to value; members are written in the order of
// their key texts, as JSON object keys sort.
using ColumnMap = std::map<std::string, nlohmann::ordered_json>;

// A numeric column's value is taken from integers and decimal texts only: a
// value of another kind (a device that puts text or bytes in a counter
// column) is left out rather than reported as 0.
std::optional<nlohmann::ordered_json> convert(Conv conv, const Varbind& vb) {
  switch (conv) {
    case Conv::kString:
      return PduToString(vb);
    case Conv::kStorageType:
      return StorageTypeCode(PduToString(vb));
    case Conv::kUint:
      if (!HasNumericValue(vb)) return std::nullopt;
      return static_cast<int64_t>(PduToUint(vb));
    case Conv::kInt64:
      if (!HasNumericValue(vb)) return std::nullopt;
      return PduToInt64(vb);
  }
  return std::nullopt;
}

// One column's values by row key, and the values left out.
struct ColumnData {
  ColumnMap values;
  size_t skipped = 0;
  std::string firstSkipped;  // OID of the first value left out
};

void store(ColumnData& into, Conv conv, std::string key, const Varbind& vb) {
  if (auto v = convert(conv, vb)) {
    into.values[std::move(key)] = std::move(*v);
  } else if (into.skipped++ == 0) {
    into.firstSkipped = std::string(StripLeadingDot(vb.Name));
  }
}

Column columnFor(const ColumnDef& col, bool hashed, ColumnData& into) {
  if (hashed) {
    return ColumnHashed(std::string(col.oid), -4, [&into, conv = col.conv](uint32_t key, const Varbind& vb) {
      store(into, conv, std::to_string(static_cast<int32_t>(key)), vb);
    });
  }
  return ColumnTable(std::string(col.oid), [&into, conv = col.conv](uint32_t key, const Varbind& vb) {
    store(into, conv, std::to_string(key), vb);
  });
}

using Tables = std::array<ColumnData, kColumns.size()>;

// Walks every group; the first failing group ends the query.
base::Error walkTables(const base::Context& ctx, RunnerClient& client, Tables& tables) {
  for (const Group& g : kGroups) {
    std::vector<Column> cols;
    for (size_t i = g.first; i < g.first + g.count; ++i)
      cols.push_back(columnFor(kColumns[i], g.hashed, tables[i]));
    if (base::Error err = client.BulkWalkColumns(ctx, cols); !err.ok()) {
      return base::Wrapf(err, "cpu_mem_tables: {}", err);
    }
  }
  return {};
}

void warnSkipped(const Tables& tables, const RunLogger& log) {
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (tables[i].skipped == 0) continue;
    log.Warnw("device_metrics: values that are not numbers left out",
              {{"column", kColumns[i].key},
               {"n_skipped", tables[i].skipped},
               {"first_oid", tables[i].firstSkipped}});
  }
}

size_t entries(const Tables& tables, std::string_view key) {
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (kColumns[i].key == key) return tables[i].values.size();
  }
  return 0;
}

}  // namespace

int64_t StorageTypeCode(std::string_view oid) {
  oid = StripLeadingDot(oid);
  constexpr std::string_view kPrefix = "1.3.6.1.2.1.25.2.1.";
  if (oid.size() != kPrefix.size() + 1 || !oid.starts_with(kPrefix)) return 0;
  const char d = oid.back();
  return d >= '1' && d <= '8' ? d - '0' : 0;
}

tasks::CollectOutcome Run(const base::Context& ctx, const SnmpCollectParams& params) {
  DeviceMetricsConfig cfg;
  if (base::Error err = DecodeTypeParams(params.CollectionParams, cfg); !err.ok()) {
    return ConfigFailure(params, base::Wrapf(err, "device_metrics: params decode: {}", err));
  }
  RunOptions opts{.Type = kType, .Stats = &Stats(), .StartFields = {{"fetch_cpu_mem", cfg.FetchCpuMem}}};
  return RunSnmpQuery(
      ctx, params, opts,
      [&](const base::Context& ctx, RunnerClient& client, const RunLogger& log, QueryOutput& out) {
        const int64_t sampleMs = base::UnixMilli(base::RealTimeSource().Now());
        auto got = client.Get(ctx, {std::string(kSysUpTime)});
        if (!got.ok()) return base::Wrapf(got.error(), "sysuptime: {}", got.error());
        uint64_t uptime = 0;
        for (const Varbind& vb : *got) {
          if (StripLeadingDot(vb.Name) == kSysUpTime) {
            uptime = PduToUint(vb) / 100;
            break;
          }
        }
        Tables tables;
        if (cfg.FetchCpuMem) {
          if (base::Error err = walkTables(ctx, client, tables); !err.ok()) return err;
          warnSkipped(tables, log);
        }
        out.Doc["target"] = params.Target.Host;
        out.Doc["port"] = ReportedPort(params.Target);
        out.Doc["sampleTimestampMs"] = sampleMs;
        if (uptime != 0) out.Doc["uptimeSeconds"] = static_cast<int64_t>(uptime);
        for (size_t i = 0; i < kColumns.size(); ++i) {
          if (tables[i].values.empty()) continue;
          nlohmann::ordered_json m = nlohmann::ordered_json::object();
          for (auto& [key, value] : tables[i].values) m[key] = std::move(value);
          out.Doc[std::string(kColumns[i].key)] = std::move(m);
        }
        out.Done = {{"uptime_seconds", uptime},
                    {"n_cpu_rows", entries(tables, "hrProcessorLoad")},
                    {"n_storage_rows", entries(tables, "hrStorageDescr")},
                    {"n_juniper_rows", entries(tables, "jnxOperatingDescr")}};
        return base::Error{};
      });
}

CommandStats& Stats() {
  static auto* stats = new CommandStats();
  return *stats;
}

void Register() { RegisterSnmpCollection(std::string(kType), Run, &Stats()); }

}  // namespace inventory_agent::collectors::snmp::device_metrics
