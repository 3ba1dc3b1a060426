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
// The run itself (RunInterfaceMetrics) fetches everything with one batched
// GET; the steps below it are pure functions over the answer, so tests can
// drive them with hand-made varbinds. Any thread; nothing shared.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/query_metadata.h"
#include "plugins/inventory_agent/collectors/snmp/varbind.h"

namespace inventory_agent::collectors::snmp::interface_metrics {

inline constexpr std::string_view kType = "interface_metrics";
inline constexpr std::string_view kSysUpTimeOid = "1.3.6.1.2.1.1.3.0";
// Column OIDs read per interface, in request order.
inline constexpr size_t kColumnsPerInterface = 33;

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
  QueryMetadata SnmpMeta;
};

// The snapshot kept between runs.
struct metricCounterState {
  uint64_t InAbs = 0;
  uint64_t OutAbs = 0;
};
struct interfaceMetricsIfState {
  uint64_t CounterDiscontinuityCentis = 0;
  metricCounterState Octets, Packets, UnicastPackets, MulticastPackets, BroadcastPackets, Errors, Discards,
      UnknownProtos;
};
struct interfaceMetricsState {
  int64_t SampleTimestampMs = 0;
  uint64_t UptimeCentis = 0;
  std::map<uint32_t, interfaceMetricsIfState> Interfaces;
};

// sysUpTime, then the 33 column OIDs of each index in configuration order
// (repeats included).
std::vector<std::string> RequestOids(const std::vector<uint32_t>& ifIndices);

// What one GET answer says: the uptime and one row per distinct index,
// sorted by index, with absolute values only.
struct Sample {
  uint64_t UptimeCentis = 0;
  std::vector<InterfaceMetricsRow> Rows;
};
Sample ReadSample(const std::vector<Varbind>& answer, const std::vector<uint32_t>& ifIndices);

// Fills the deltas of `rows` against `prev` (absent or empty: none). No
// deltas at all when the uptime went back; none for a row whose index is new
// or whose discontinuity time changed; none for a pair's direction whose
// counter fell.
void ApplyDeltas(std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                 const interfaceMetricsState* prev);

interfaceMetricsState MakeState(const std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                                int64_t sampleTimestampMs);

// The JSON documents, keys in order, zero values and absent deltas omitted.
nlohmann::ordered_json RowJson(const InterfaceMetricsRow& row);
nlohmann::ordered_json ResponseJson(const InterfaceMetricsResponse& resp);
nlohmann::ordered_json StateJson(const interfaceMetricsState& state);

}  // namespace inventory_agent::collectors::snmp::interface_metrics
