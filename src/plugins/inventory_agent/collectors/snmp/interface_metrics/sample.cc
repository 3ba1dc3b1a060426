// The pure steps of an interface metrics run: the request list, reading one
// GET answer into rows, deltas against the previous snapshot, the snapshot
// and the JSON forms.
#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <unordered_map>

#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

namespace inventory_agent::collectors::snmp::interface_metrics {
namespace {

// Positions in kIfColumns.
enum Col : size_t {
  kMtu,
  kSpeed,
  kAdminStatus,
  kOperStatus,
  kLastChange,
  kInOctets,
  kInUcast,
  kInNUcast,
  kInDiscards,
  kInErrors,
  kInUnknownProtos,
  kOutOctets,
  kOutUcast,
  kOutNUcast,
  kOutDiscards,
  kOutErrors,
  kOutQLen,
  kDuplexStatus,
  kHCInOctets,
  kHCInUcast,
  kHCInMulticast,
  kHCInBroadcast,
  kHCOutOctets,
  kHCOutUcast,
  kHCOutMulticast,
  kHCOutBroadcast,
  kHighSpeed,
  kConnectorPresent,
  kDiscontinuityTime,
  kInMulticast,
  kInBroadcast,
  kOutMulticast,
  kOutBroadcast,
};

// The eight counter pairs of a row and of its snapshot, in document order.
struct CounterPair {
  std::string_view key;
  MetricCounters InterfaceMetricsRow::*row;
  metricCounterState interfaceMetricsIfState::*state;
};
using R = InterfaceMetricsRow;
using S = interfaceMetricsIfState;
constexpr std::array<CounterPair, 8> kPairs = {{
    {"octets", &R::Octets, &S::Octets},
    {"packets", &R::Packets, &S::Packets},
    {"unicastPackets", &R::UnicastPackets, &S::UnicastPackets},
    {"multicastPackets", &R::MulticastPackets, &S::MulticastPackets},
    {"broadcastPackets", &R::BroadcastPackets, &S::BroadcastPackets},
    {"errors", &R::Errors, &S::Errors},
    {"discards", &R::Discards, &S::Discards},
    {"unknownProtos", &R::UnknownProtos, &S::UnknownProtos},
}};

std::string_view withoutLeadingDot(std::string_view name) {
  return !name.empty() && name.front() == '.' ? name.substr(1) : name;
}

// The answer's varbinds of one interface, by column.
class RowAnswer {
 public:
  RowAnswer(const std::unordered_map<std::string_view, const Varbind*>& byName, uint32_t ifIndex) {
    const std::string suffix = "." + std::to_string(ifIndex);
    for (size_t c = 0; c < kColumnsPerInterface; ++c) {
      std::string name(kIfColumns[c].Oid);
      name += suffix;
      auto it = byName.find(name);
      cols_[c] = it == byName.end() ? nullptr : it->second;
    }
  }
  bool present(Col c) const { return cols_[c] != nullptr; }
  uint64_t value(Col c) const { return present(c) ? PduToUint(*cols_[c]) : 0; }
  // The 64-bit counter when it is present and non-zero, else the 32-bit one.
  uint64_t wide(Col hc, Col narrow) const {
    uint64_t v = value(hc);
    return v != 0 ? v : value(narrow);
  }

 private:
  std::array<const Varbind*, kColumnsPerInterface> cols_{};
};

MetricCounters absolute(uint64_t in, uint64_t out) {
  MetricCounters c;
  c.InAbs = in;
  c.OutAbs = out;
  return c;
}

InterfaceMetricsRow fillRow(const RowAnswer& a, uint32_t ifIndex) {
  InterfaceMetricsRow r;
  r.IfIndex = ifIndex;
  r.Mtu = a.value(kMtu);
  r.SpeedBps = a.value(kSpeed);
  if (uint64_t high = a.value(kHighSpeed); high != 0) r.SpeedBps = high * 1'000'000;
  r.AdminStatus = static_cast<int64_t>(a.value(kAdminStatus));
  r.OperStatus = static_cast<int64_t>(a.value(kOperStatus));
  r.DuplexStatus = static_cast<int64_t>(a.value(kDuplexStatus));
  if (a.present(kConnectorPresent)) r.ConnectorPresent = a.value(kConnectorPresent) == 1;
  r.OutQLen = a.value(kOutQLen);
  r.LastChangeCentis = a.value(kLastChange);
  r.CounterDiscontinuityCentis = a.value(kDiscontinuityTime);

  r.Octets = absolute(a.wide(kHCInOctets, kInOctets), a.wide(kHCOutOctets, kOutOctets));
  r.UnicastPackets = absolute(a.wide(kHCInUcast, kInUcast), a.wide(kHCOutUcast, kOutUcast));
  r.MulticastPackets = absolute(a.wide(kHCInMulticast, kInMulticast), a.wide(kHCOutMulticast, kOutMulticast));
  r.BroadcastPackets = absolute(a.wide(kHCInBroadcast, kInBroadcast), a.wide(kHCOutBroadcast, kOutBroadcast));
  r.Errors = absolute(a.value(kInErrors), a.value(kOutErrors));
  r.Discards = absolute(a.value(kInDiscards), a.value(kOutDiscards));
  r.UnknownProtos = absolute(a.value(kInUnknownProtos), 0);

  // Multicast and broadcast together, or the older non-unicast counter when
  // the device has neither.
  auto nonUnicast = [](uint64_t mc, uint64_t bc, uint64_t nucast) { return mc + bc != 0 ? mc + bc : nucast; };
  r.Packets.InAbs = r.UnicastPackets.InAbs +
                    nonUnicast(r.MulticastPackets.InAbs, r.BroadcastPackets.InAbs, a.value(kInNUcast));
  r.Packets.OutAbs = r.UnicastPackets.OutAbs +
                     nonUnicast(r.MulticastPackets.OutAbs, r.BroadcastPackets.OutAbs, a.value(kOutNUcast));
  return r;
}

std::optional<uint64_t> delta(uint64_t cur, uint64_t prev) {
  if (cur < prev) return std::nullopt;  // wrapped or reset: no figure rather than a wrong one
  return cur - prev;
}

void putNonZero(nlohmann::ordered_json& j, const char* key, uint64_t v) {
  if (v != 0) j[key] = v;
}

nlohmann::ordered_json countersJson(const MetricCounters& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putNonZero(j, "inAbs", c.InAbs);
  putNonZero(j, "outAbs", c.OutAbs);
  if (c.InDelta) j["inDelta"] = *c.InDelta;
  if (c.OutDelta) j["outDelta"] = *c.OutDelta;
  return j;
}

}  // namespace

size_t RequestOidCount(const std::vector<uint32_t>& ifIndices) {
  return 1 + ifIndices.size() * kColumnsPerInterface;
}

std::vector<std::string> RequestOids(const std::vector<uint32_t>& ifIndices) {
  return RequestOids(ifIndices, 0, RequestOidCount(ifIndices));
}

std::vector<std::string> RequestOids(const std::vector<uint32_t>& ifIndices, size_t from, size_t count) {
  const size_t end = std::min(RequestOidCount(ifIndices), from + count);
  std::vector<std::string> oids;
  oids.reserve(end > from ? end - from : 0);
  for (size_t k = from; k < end; ++k) {
    if (k == 0) {
      oids.emplace_back(kSysUpTimeOid);
      continue;
    }
    const IfColumn& col = kIfColumns[(k - 1) % kColumnsPerInterface];
    std::string oid(col.Oid);
    oid += '.';
    oid += std::to_string(ifIndices[(k - 1) / kColumnsPerInterface]);
    oids.push_back(std::move(oid));
  }
  return oids;
}

Sample ReadSample(const std::vector<Varbind>& answer, const std::vector<uint32_t>& ifIndices) {
  std::unordered_map<std::string_view, const Varbind*> byName;
  byName.reserve(answer.size());
  for (const Varbind& vb : answer) byName.emplace(withoutLeadingDot(vb.Name), &vb);

  Sample s;
  if (auto it = byName.find(kSysUpTimeOid); it != byName.end()) s.UptimeCentis = PduToUint(*it->second);
  std::set<uint32_t> seen;
  for (uint32_t i : ifIndices) {
    if (!seen.insert(i).second) continue;
    s.Rows.push_back(fillRow(RowAnswer(byName, i), i));
  }
  std::sort(s.Rows.begin(), s.Rows.end(), [](const auto& a, const auto& b) { return a.IfIndex < b.IfIndex; });
  return s;
}

void ApplyDeltas(std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                 const interfaceMetricsState* prev) {
  if (prev == nullptr || prev->Interfaces.empty()) return;
  // The device restarted or its uptime wrapped: every counter started over.
  if (uptimeCentis != 0 && prev->UptimeCentis != 0 && uptimeCentis < prev->UptimeCentis) return;
  for (InterfaceMetricsRow& row : rows) {
    auto it = prev->Interfaces.find(row.IfIndex);
    if (it == prev->Interfaces.end()) continue;
    const interfaceMetricsIfState& before = it->second;
    if (before.CounterDiscontinuityCentis != row.CounterDiscontinuityCentis) continue;
    for (const CounterPair& p : kPairs) {
      MetricCounters& cur = row.*p.row;
      const metricCounterState& old = before.*p.state;
      cur.InDelta = delta(cur.InAbs, old.InAbs);
      cur.OutDelta = delta(cur.OutAbs, old.OutAbs);
    }
  }
}

interfaceMetricsState MakeState(const std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                                int64_t sampleTimestampMs) {
  interfaceMetricsState st;
  st.SampleTimestampMs = sampleTimestampMs;
  st.UptimeCentis = uptimeCentis;
  for (const InterfaceMetricsRow& row : rows) {
    interfaceMetricsIfState& s = st.Interfaces[row.IfIndex];
    s.CounterDiscontinuityCentis = row.CounterDiscontinuityCentis;
    for (const CounterPair& p : kPairs) s.*p.state = {(row.*p.row).InAbs, (row.*p.row).OutAbs};
  }
  return st;
}

nlohmann::ordered_json RowJson(const InterfaceMetricsRow& r) {
  nlohmann::ordered_json j;
  j["ifIndex"] = r.IfIndex;
  putNonZero(j, "mtu", r.Mtu);
  putNonZero(j, "speedBps", r.SpeedBps);
  if (r.AdminStatus != 0) j["adminStatus"] = r.AdminStatus;
  if (r.OperStatus != 0) j["operStatus"] = r.OperStatus;
  if (r.DuplexStatus != 0) j["duplexStatus"] = r.DuplexStatus;
  if (r.ConnectorPresent) j["connectorPresent"] = *r.ConnectorPresent;
  putNonZero(j, "outQLen", r.OutQLen);
  putNonZero(j, "lastChangeCentis", r.LastChangeCentis);
  putNonZero(j, "counterDiscontinuityCentis", r.CounterDiscontinuityCentis);
  for (const CounterPair& p : kPairs) j[std::string(p.key)] = countersJson(r.*p.row);
  return j;
}

nlohmann::ordered_json ResponseJson(const InterfaceMetricsResponse& resp) {
  nlohmann::ordered_json j;
  j["target"] = resp.Target;
  j["port"] = resp.Port;
  j["sampleTimestampMs"] = resp.SampleTimestampMs;
  putNonZero(j, "uptimeCentis", resp.UptimeCentis);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const InterfaceMetricsRow& r : resp.Interfaces) rows.push_back(RowJson(r));
  j["interfaces"] = std::move(rows);
  return j;
}

nlohmann::ordered_json StateJson(const interfaceMetricsState& st) {
  nlohmann::ordered_json j;
  j["sampleTimestampMs"] = st.SampleTimestampMs;
  putNonZero(j, "uptimeCentis", st.UptimeCentis);
  nlohmann::ordered_json ifs = nlohmann::ordered_json::object();
  for (const auto& [index, s] : st.Interfaces) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    putNonZero(e, "counterDiscontinuityCentis", s.CounterDiscontinuityCentis);
    for (const CounterPair& p : kPairs) {
      nlohmann::ordered_json c = nlohmann::ordered_json::object();
      putNonZero(c, "inAbs", (s.*p.state).InAbs);
      putNonZero(c, "outAbs", (s.*p.state).OutAbs);
      e[std::string(p.key)] = std::move(c);
    }
    ifs[std::to_string(index)] = std::move(e);
  }
  j["interfaces"] = std::move(ifs);
  return j;
}

}  // namespace inventory_agent::collectors::snmp::interface_metrics
