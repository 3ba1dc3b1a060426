// The "interface_metrics" SNMP collection: status values and traffic counters
// (ifTable, ifXTable, dot3StatsDuplexStatus) of a configured list of
// interfaces of one device, as absolute values and as deltas against the
// previous sample of the same collection.
//
// It is the one SNMP collection that carries state between runs: every
// successful run returns a snapshot of the counters, and the task job hands
// it back as PrevState on the next run. A device restart (uptime going back),
// a changed ifCounterDiscontinuityTime or a counter that falls (a wrap or a
// reset) suppresses the affected deltas instead of reporting a wrong figure.
//
// The run itself (RunInterfaceMetrics, registered by RegisterInterfaceMetrics
// at program start) fetches everything with one batched GET of engine OIDs
// and reads the answer by position as it arrives, with no OID text on the
// way; the steps below it are pure functions over the answer, so tests can
// drive them with hand-made varbinds. Runs on side-job workers, several at once; a run shares
// nothing but the type's atomic counters.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/collectors/snmp/varbind.h"
#include "plugins/inventory_agent/tasks/collector.h"
#include "snmp/value.h"

namespace inventory_agent::collectors::snmp::interface_metrics {

inline constexpr std::string_view kType = "interface_metrics";
inline constexpr std::string_view kSysUpTimeOid = "1.3.6.1.2.1.1.3.0";

// The objects read per interface, in request order (each column OID is
// followed by "." and the index).
struct IfColumn {
  std::string_view Object;  // the MIB object's name
  std::string_view Oid;
};
inline constexpr size_t kColumnsPerInterface = 33;
inline constexpr std::array<IfColumn, kColumnsPerInterface> kIfColumns = {{
    {"ifMtu", "1.3.6.1.2.1.2.2.1.4"},
    {"ifSpeed", "1.3.6.1.2.1.2.2.1.5"},
    {"ifAdminStatus", "1.3.6.1.2.1.2.2.1.7"},
    {"ifOperStatus", "1.3.6.1.2.1.2.2.1.8"},
    {"ifLastChange", "1.3.6.1.2.1.2.2.1.9"},
    {"ifInOctets", "1.3.6.1.2.1.2.2.1.10"},
    {"ifInUcastPkts", "1.3.6.1.2.1.2.2.1.11"},
    {"ifInNUcastPkts", "1.3.6.1.2.1.2.2.1.12"},
    {"ifInDiscards", "1.3.6.1.2.1.2.2.1.13"},
    {"ifInErrors", "1.3.6.1.2.1.2.2.1.14"},
    {"ifInUnknownProtos", "1.3.6.1.2.1.2.2.1.15"},
    {"ifOutOctets", "1.3.6.1.2.1.2.2.1.16"},
    {"ifOutUcastPkts", "1.3.6.1.2.1.2.2.1.17"},
    {"ifOutNUcastPkts", "1.3.6.1.2.1.2.2.1.18"},
    {"ifOutDiscards", "1.3.6.1.2.1.2.2.1.19"},
    {"ifOutErrors", "1.3.6.1.2.1.2.2.1.20"},
    {"ifOutQLen", "1.3.6.1.2.1.2.2.1.21"},
    {"dot3StatsDuplexStatus", "1.3.6.1.2.1.10.7.2.1.19"},
    {"ifHCInOctets", "1.3.6.1.2.1.31.1.1.1.6"},
    {"ifHCInUcastPkts", "1.3.6.1.2.1.31.1.1.1.7"},
    {"ifHCInMulticastPkts", "1.3.6.1.2.1.31.1.1.1.8"},
    {"ifHCInBroadcastPkts", "1.3.6.1.2.1.31.1.1.1.9"},
    {"ifHCOutOctets", "1.3.6.1.2.1.31.1.1.1.10"},
    {"ifHCOutUcastPkts", "1.3.6.1.2.1.31.1.1.1.11"},
    {"ifHCOutMulticastPkts", "1.3.6.1.2.1.31.1.1.1.12"},
    {"ifHCOutBroadcastPkts", "1.3.6.1.2.1.31.1.1.1.13"},
    {"ifHighSpeed", "1.3.6.1.2.1.31.1.1.1.15"},
    {"ifConnectorPresent", "1.3.6.1.2.1.31.1.1.1.17"},
    {"ifCounterDiscontinuityTime", "1.3.6.1.2.1.31.1.1.1.19"},
    {"ifInMulticastPkts", "1.3.6.1.2.1.31.1.1.1.2"},
    {"ifInBroadcastPkts", "1.3.6.1.2.1.31.1.1.1.3"},
    {"ifOutMulticastPkts", "1.3.6.1.2.1.31.1.1.1.4"},
    {"ifOutBroadcastPkts", "1.3.6.1.2.1.31.1.1.1.5"},
}};

// "typeParams".
struct InterfaceMetricsConfig {
  std::vector<uint32_t> IfIndices;

  friend auto JsonFields(base::JsonTag<InterfaceMetricsConfig>) {
    return base::Fields(base::Field("ifIndices", &InterfaceMetricsConfig::IfIndices));
  }
};

// Decodes "typeParams" leniently (unknown keys ignored; empty gives an empty
// list); the error is the decoder's own text.
base::Result<InterfaceMetricsConfig> DecodeConfig(const base::RawJson& typeParams);
// "snmp: interface metrics config is required" when absent, "snmp: ifIndices
// is required" when the list is empty.
base::Error ValidateConfig(const InterfaceMetricsConfig* cfg);

// One counter pair of a row.
struct MetricCounters {
  uint64_t InAbs = 0;
  uint64_t OutAbs = 0;
  std::optional<uint64_t> InDelta;
  std::optional<uint64_t> OutDelta;
};

struct InterfaceMetricsRow {
  uint32_t IfIndex = 0;
  uint64_t Mtu = 0;
  uint64_t SpeedBps = 0;
  int64_t AdminStatus = 0;
  int64_t OperStatus = 0;
  int64_t DuplexStatus = 0;
  std::optional<bool> ConnectorPresent;
  uint64_t OutQLen = 0;
  uint64_t LastChangeCentis = 0;
  uint64_t CounterDiscontinuityCentis = 0;
  MetricCounters Octets;
  MetricCounters Packets;
  MetricCounters UnicastPackets;
  MetricCounters MulticastPackets;
  MetricCounters BroadcastPackets;
  MetricCounters Errors;
  MetricCounters Discards;
  MetricCounters UnknownProtos;
};

struct InterfaceMetricsResponse {
  std::string Target;
  int64_t Port = 0;
  int64_t SampleTimestampMs = 0;
  uint64_t UptimeCentis = 0;
  std::vector<InterfaceMetricsRow> Interfaces;
  // "snmpMeta" follows; the run appends it once the statistics are final.
};

// The snapshot kept between runs. A collection carries one per device for a
// whole cycle, so its size is what the agent holds between cycles: the entries
// are packed, in ascending index order, as base-128 varints (counters far
// below 2^64 and the many zeros take one to five bytes instead of eight), the
// packet totals as what they add to their parts.
struct metricCounterState {
  uint64_t InAbs = 0;
  uint64_t OutAbs = 0;
};
struct interfaceMetricsIfState {
  uint32_t IfIndex = 0;
  uint64_t CounterDiscontinuityCentis = 0;
  metricCounterState Octets, Packets, UnicastPackets, MulticastPackets, BroadcastPackets, Errors, Discards,
      UnknownProtos;
};
class interfaceMetricsState {
 public:
  int64_t SampleTimestampMs = 0;
  uint64_t UptimeCentis = 0;

  // The bytes an entry takes packed, so the additions can be reserved at once.
  static size_t PackedSize(const interfaceMetricsIfState& entry);
  void Reserve(size_t bytes) { packed_.reserve(bytes); }
  // Appends an entry; entries come in ascending index order, one per index.
  void Add(const interfaceMetricsIfState& entry);
  bool Empty() const { return packed_.empty(); }
  // Unpacks the entry at `pos` (0 for the first) into `entry` and moves `pos`
  // past it; false after the last.
  bool Next(size_t& pos, interfaceMetricsIfState& entry) const;
  // The entries, unpacked, in ascending index order.
  std::vector<interfaceMetricsIfState> Entries() const;

 private:
  std::string packed_;
};

// sysUpTime, then the 33 column OIDs of each index in configuration order
// (repeats included): `count` OIDs of the request list from position `from`
// replace the contents of `out` (the run fetches the list slice by slice,
// reusing one buffer; the column OIDs are parsed once per process).
size_t RequestOidCount(const std::vector<uint32_t>& ifIndices);
void RequestOids(const std::vector<uint32_t>& ifIndices, size_t from, size_t count,
                 std::vector<::snmp::Oid>& out);

// What one GET answer says: the uptime and one row per distinct index,
// sorted by index, with absolute values only.
struct Sample {
  uint64_t UptimeCentis = 0;
  std::vector<InterfaceMetricsRow> Rows;
};

// Reads the answer to the request list varbind by varbind, by position, as
// the batches arrive: only the values are kept, per distinct index and column.
// A varbind whose name is not the one requested at its position counts as
// absent; of a repeated index the first answer counts.
class SampleReader {
 public:
  explicit SampleReader(const std::vector<uint32_t>& ifIndices);
  void Add(size_t pos, const ::snmp::Varbind& vb);
  Sample Finish() const;

 private:
  // The answered values of one distinct index, by column.
  struct Values {
    uint32_t IfIndex = 0;
    uint64_t Present = 0;  // a bit per column
    std::array<uint64_t, kColumnsPerInterface> Value{};
  };
  const std::vector<uint32_t>& indices_;
  std::vector<uint32_t> slotOf_;  // configuration position -> its index's entry of values_
  std::vector<Values> values_;    // one per distinct index, ascending
  uint64_t uptime_ = 0;
};

// A whole answer at once (positions 0, 1, ...).
Sample ReadSample(std::span<const ::snmp::Varbind> answer, const std::vector<uint32_t>& ifIndices);

// Fills the deltas of `rows` against `prev` (absent or empty: none). No
// deltas at all when the uptime went back; none for a row whose index is new
// or whose discontinuity time changed; none for a pair's direction whose
// counter fell.
void ApplyDeltas(std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                 const interfaceMetricsState* prev);

// `rows` must be sorted by index without repeats, as a Sample's are; the
// snapshot is sized exactly.
interfaceMetricsState MakeState(const std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                                int64_t sampleTimestampMs);

// The response document's text, keys in order, zero values and absent
// deltas omitted, without "snmpMeta"; `slack` more bytes are reserved for
// what the caller appends.
std::string ResponseText(const InterfaceMetricsResponse& resp, size_t slack = 0);
// The snapshot as a JSON document, in the same style.
nlohmann::ordered_json StateJson(const interfaceMetricsState& state);

// The snapshot as the collection's state, and back: a state that is not an
// interface metrics snapshot gives null (no previous state).
tasks::CollectorState StateOf(interfaceMetricsState snapshot);
const interfaceMetricsState* SnapshotFrom(const tasks::CollectorState& state);

// One run: configuration errors and query failures give "FAILED" responses
// (code 594); success gives the response and the new snapshot as the state;
// a cancellation is returned as the error.
tasks::CollectOutcome RunInterfaceMetrics(const base::Context& ctx, const SnmpCollectParams& params);
// Registers the runner and its counters under "interface_metrics".
void RegisterInterfaceMetrics();

}  // namespace inventory_agent::collectors::snmp::interface_metrics
