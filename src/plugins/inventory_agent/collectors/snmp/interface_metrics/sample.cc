// The pure steps of an interface metrics run: the request list, reading one
// GET answer (by position, in the engine's form) into rows, deltas against
// the previous snapshot, the snapshot and its JSON form.
#include <algorithm>
#include <array>
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

namespace inventory_agent::collectors::snmp::interface_metrics {
namespace {

// Positions in kIfColumns.
enum Col : size_t {
  // Each enumerator serves both as the index into a row's Value array and as the bit number in its
  // 64-bit Present mask. The order has to follow kIfColumns, and the numbers have to stay below
  // 64.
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
  // The member pointers let deltas, packing and JSON loop over the pairs without naming each
  // counter.
  std::string_view key;
  MetricCounters InterfaceMetricsRow::*row;
  metricCounterState interfaceMetricsIfState::*state;
};
using R = InterfaceMetricsRow;
using S = interfaceMetricsIfState;
// The order here also fixes the packed layout: pair i takes values 2 + 2i (in) and 3 + 2i (out) of
// an entry, both when writing and when reading.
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
// This pair's two packed slots hold a remainder instead of the total, so the assertion ties the
// number to the table's order.
constexpr size_t kPacketsPair = 1;
static_assert(kPairs[kPacketsPair].state == &S::Packets);

// Parsed once, on the first call, and shared afterwards. The parse results are dereferenced
// unchecked, so each OID text in kIfColumns must be valid.
const std::array<::snmp::Oid, kColumnsPerInterface>& columnOids() {
  static const std::array<::snmp::Oid, kColumnsPerInterface> oids = [] {
    std::array<::snmp::Oid, kColumnsPerInterface> out;
    for (size_t c = 0; c < kColumnsPerInterface; ++c) out[c] = *::snmp::Oid::Parse(kIfColumns[c].Oid);
    return out;
  }();
  return oids;
}

const ::snmp::Oid& sysUpTimeOid() {
  static const ::snmp::Oid oid = *::snmp::Oid::Parse(kSysUpTimeOid);
  return oid;
}

// True when `name` is `column` followed by `ifIndex`.
bool isInstance(const ::snmp::Oid& name, const ::snmp::Oid& column, uint32_t ifIndex) {
  // The length test comes first because the index access and the prefix comparison both rely on
  // the name being exactly one component longer than the column.
  return name.size() == column.size() + 1 && name[column.size()] == ifIndex &&
         std::equal(column.begin(), column.end(), name.begin());
}

// PduToUint of an engine value: integers and counters directly, the rare
// other kinds through the client's form.
uint64_t uintOf(const ::snmp::Varbind& vb) {
  switch (vb.value.type) {
    case ::snmp::Type::kCounter32:
    case ::snmp::Type::kGauge32:
    case ::snmp::Type::kTimeTicks:
    case ::snmp::Type::kCounter64:
      return vb.value.uint;
    case ::snmp::Type::kInteger:
      // A negative integer yields its magnitude: -5 becomes 5. Subtracting in unsigned arithmetic
      // avoids the signed overflow that negating the smallest integer would cause.
      return vb.value.integer < 0 ? uint64_t{0} - static_cast<uint64_t>(vb.value.integer)
                                  : static_cast<uint64_t>(vb.value.integer);
    default:
      return PduToUint(FromEngineVarbind(vb));
  }
}

// The answered values of one interface, by column.
class RowAnswer {
 public:
  // Only a reference to the values is kept, so the array must outlive this object; Finish uses it
  // as a temporary for the length of one fillRow call.
  RowAnswer(uint64_t present, const std::array<uint64_t, kColumnsPerInterface>& values)
      : present_(present), values_(values) {}
  bool present(Col c) const { return (present_ >> c) & 1; }
  uint64_t value(Col c) const { return values_[c]; }
  // The 64-bit counter when it is present and non-zero, else the 32-bit one.
  uint64_t wide(Col hc, Col narrow) const {
    // Only zero is tested, not the present bit, so a 64-bit counter that really stands at 0 also
    // falls through to the narrow one.
    uint64_t v = value(hc);
    return v != 0 ? v : value(narrow);
  }

 private:
  uint64_t present_;
  const std::array<uint64_t, kColumnsPerInterface>& values_;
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
  // The high-speed column counts in millions of bits per second: 10000 becomes 10000000000, more
  // than a 32-bit gauge can carry, so it wins whenever it is non-zero.
  if (uint64_t high = a.value(kHighSpeed); high != 0) r.SpeedBps = high * 1'000'000;
  r.AdminStatus = static_cast<int64_t>(a.value(kAdminStatus));
  r.OperStatus = static_cast<int64_t>(a.value(kOperStatus));
  r.DuplexStatus = static_cast<int64_t>(a.value(kDuplexStatus));
  // Assigned only when the column was answered, which keeps a missing answer apart from a "no". In
  // SNMP's truth values 1 is true and 2 is false.
  if (a.present(kConnectorPresent)) r.ConnectorPresent = a.value(kConnectorPresent) == 1;
  r.OutQLen = a.value(kOutQLen);
  r.LastChangeCentis = a.value(kLastChange);
  r.CounterDiscontinuityCentis = a.value(kDiscontinuityTime);

  // The unicast, multicast and broadcast pairs must be filled before the packet totals further
  // down, which are summed from them.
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
  // With unicast 100, multicast 5 and broadcast 3 the total is 108 and the non-unicast counter is
  // ignored; with both at 0 and a non-unicast count of 9 it is 109. Adding all of them would count
  // packets twice.
  r.Packets.InAbs = r.UnicastPackets.InAbs +
                    nonUnicast(r.MulticastPackets.InAbs, r.BroadcastPackets.InAbs, a.value(kInNUcast));
  r.Packets.OutAbs = r.UnicastPackets.OutAbs +
                     nonUnicast(r.MulticastPackets.OutAbs, r.BroadcastPackets.OutAbs, a.value(kOutNUcast));
  return r;
}

// Equal readings give 0, a real figure for an idle counter, which callers can tell from the empty
// result: 150 after 100 gives 50, 100 after 150 gives nothing.
std::optional<uint64_t> delta(uint64_t cur, uint64_t prev) {
  if (cur < prev) return std::nullopt;  // wrapped or reset: no figure rather than a wrong one
  return cur - prev;
}

void putNonZero(nlohmann::ordered_json& j, const char* key, uint64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

size_t RequestOidCount(const std::vector<uint32_t>& ifIndices) {
  // Position 0 is the uptime; column c of the i-th listed interface sits at 1 + i *
  // kColumnsPerInterface + c. RequestOids and SampleReader::Add both invert this formula, so the
  // three must change together.
  return 1 + ifIndices.size() * kColumnsPerInterface;
}

void RequestOids(const std::vector<uint32_t>& ifIndices, size_t from, size_t count,
                 std::vector<::snmp::Oid>& out) {
  const size_t end = std::min(RequestOidCount(ifIndices), from + count);
  // A start at or past the end of the list yields an empty batch, and the last batch is cut short.
  // Elements reused from the previous batch still hold old OIDs until the loop overwrites each
  // one.
  out.resize(end > from ? end - from : 0);
  for (size_t k = from; k < end; ++k) {
    ::snmp::Oid& oid = out[k - from];
    if (k == 0) {
      oid = sysUpTimeOid();
      continue;
    }
    // Taking 1 off skips the uptime slot; the remainder then picks the column and the quotient the
    // interface, so all columns of one interface come before the next.
    const ::snmp::Oid& col = columnOids()[(k - 1) % kColumnsPerInterface];
    // The storage comes back unset, so the copy and the index written after it must together cover
    // every component.
    uint32_t* ids = oid.ResizeUninitialized(col.size() + 1);
    std::copy(col.begin(), col.end(), ids);
    ids[col.size()] = ifIndices[(k - 1) / kColumnsPerInterface];
  }
}

// Maps each requested position to a row slot. For the list 7, 3, 7 the distinct indices are 3, 7
// and slotOf_ becomes 1, 0, 1, so a repeated index shares one row. Sorting here is what makes the
// rows ascend, as ApplyDeltas requires.
SampleReader::SampleReader(const std::vector<uint32_t>& ifIndices) : indices_(ifIndices) {
  std::vector<uint32_t> distinct(ifIndices);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  values_.resize(distinct.size());
  for (size_t i = 0; i < distinct.size(); ++i) values_[i].IfIndex = distinct[i];
  slotOf_.reserve(ifIndices.size());
  for (uint32_t i : ifIndices) {
    slotOf_.push_back(
        static_cast<uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), i) - distinct.begin()));
  }
}

void SampleReader::Add(size_t pos, const ::snmp::Varbind& vb) {
  if (pos == 0) {
    if (vb.name == sysUpTimeOid()) uptime_ = uintOf(vb);
    return;
  }
  const size_t at = (pos - 1) / kColumnsPerInterface;
  const size_t col = (pos - 1) % kColumnsPerInterface;
  // The bounds test must precede the read of indices_[at]. A varbind whose name is not the one
  // requested at this position is dropped, leaving its column marked absent.
  if (at >= slotOf_.size() || !isInstance(vb.name, columnOids()[col], indices_[at])) return;
  Values& v = values_[slotOf_[at]];
  // The first answer for a column stays; a later one, from an index listed twice, does not replace
  // it.
  if ((v.Present >> col) & 1) return;
  v.Present |= uint64_t{1} << col;
  v.Value[col] = uintOf(vb);
}

// Yields one row per distinct index, ascending, including interfaces for which nothing was
// answered.
Sample SampleReader::Finish() const {
  Sample s;
  s.UptimeCentis = uptime_;
  s.Rows.reserve(values_.size());
  for (const Values& v : values_) s.Rows.push_back(fillRow(RowAnswer(v.Present, v.Value), v.IfIndex));
  return s;
}

// Takes a whole answer at once through the same reader, with the element's place in the span as
// its request position.
Sample ReadSample(std::span<const ::snmp::Varbind> answer, const std::vector<uint32_t>& ifIndices) {
  SampleReader reader(ifIndices);
  for (size_t k = 0; k < answer.size(); ++k) reader.Add(k, answer[k]);
  return reader.Finish();
}

namespace {

// Must agree with putVarint byte for byte, since MakeState reserves by it. Seven bits fit in a
// byte: 127 takes one, 128 two, the largest 64-bit value ten.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Low seven bits go first, with the high bit set on every byte but the last: 300 is written as
// 0xAC 0x02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The next varint of `in` from `pos`; a truncated one reads as what it holds.
uint64_t getVarint(std::string_view in, size_t& pos) {
  uint64_t v = 0;
  // The shift limit stops after ten bytes, which is enough for 64 bits and keeps the shift below
  // the type's width. At the end of the input the result is 0 and `pos` stays put.
  for (int shift = 0; pos < in.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<uint8_t>(in[pos++]);
    v |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  return v;
}

// An entry's values in packed order: the index, the discontinuity time, then
// each pair's in and out. A packet total is kept as what it adds to the
// unicast, multicast and broadcast counts (modulo 2^64, so it comes back
// exactly): that is 0 on a device that counts multicast and broadcast, else
// the older non-unicast count, a byte or few instead of the total's five to
// eight.
constexpr size_t kPackedValues = 2 + 2 * kPairs.size();
using PackedValues = std::array<uint64_t, kPackedValues>;

// A total of 109 with 100 unicast and no multicast or broadcast leaves 9; a total of 108 made of
// 100, 5 and 3 leaves 0.
uint64_t otherPackets(uint64_t total, uint64_t unicast, uint64_t multicast, uint64_t broadcast) {
  return total - unicast - multicast - broadcast;
}

PackedValues packedValues(const interfaceMetricsIfState& e) {
  PackedValues v;
  v[0] = e.IfIndex;
  v[1] = e.CounterDiscontinuityCentis;
  for (size_t i = 0; i < kPairs.size(); ++i) {
    v[2 + 2 * i] = (e.*kPairs[i].state).InAbs;
    v[3 + 2 * i] = (e.*kPairs[i].state).OutAbs;
  }
  // Replaces the totals the loop has just stored. The three counts subtracted are kept whole in
  // their own slots, which is what lets unpacked restore the total.
  v[2 + 2 * kPacketsPair] = otherPackets(e.Packets.InAbs, e.UnicastPackets.InAbs, e.MulticastPackets.InAbs,
                                         e.BroadcastPackets.InAbs);
  v[3 + 2 * kPacketsPair] = otherPackets(e.Packets.OutAbs, e.UnicastPackets.OutAbs, e.MulticastPackets.OutAbs,
                                         e.BroadcastPackets.OutAbs);
  return v;
}

interfaceMetricsIfState unpacked(const PackedValues& v) {
  interfaceMetricsIfState e;
  e.IfIndex = static_cast<uint32_t>(v[0]);
  e.CounterDiscontinuityCentis = v[1];
  for (size_t i = 0; i < kPairs.size(); ++i) e.*kPairs[i].state = {v[2 + 2 * i], v[3 + 2 * i]};
  // Has to follow the loop: until all pairs are loaded, the counts to add back are not there, and
  // Packets holds only the remainder.
  e.Packets.InAbs += e.UnicastPackets.InAbs + e.MulticastPackets.InAbs + e.BroadcastPackets.InAbs;
  e.Packets.OutAbs += e.UnicastPackets.OutAbs + e.MulticastPackets.OutAbs + e.BroadcastPackets.OutAbs;
  return e;
}

}  // namespace

size_t interfaceMetricsState::PackedSize(const interfaceMetricsIfState& e) {
  size_t n = 0;
  for (uint64_t v : packedValues(e)) n += varintSize(v);
  return n;
}

// Entries follow each other without separators or a count; the fixed number of values per entry is
// what marks where the next begins. Add keeps the caller's order, so entries must arrive ascending
// by index for ApplyDeltas.
void interfaceMetricsState::Add(const interfaceMetricsIfState& e) {
  for (uint64_t v : packedValues(e)) putVarint(packed_, v);
}

// `pos` must be 0 or what an earlier call left, as any other offset would start inside an entry.
// At the end `e` is left unchanged.
bool interfaceMetricsState::Next(size_t& pos, interfaceMetricsIfState& e) const {
  if (pos >= packed_.size()) return false;
  PackedValues v;
  for (uint64_t& x : v) x = getVarint(packed_, pos);
  e = unpacked(v);
  return true;
}

std::vector<interfaceMetricsIfState> interfaceMetricsState::Entries() const {
  std::vector<interfaceMetricsIfState> out;
  interfaceMetricsIfState e;
  for (size_t pos = 0; Next(pos, e);) out.push_back(e);
  return out;
}

void ApplyDeltas(std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                 const interfaceMetricsState* prev) {
  // Without an earlier snapshot there is nothing to subtract, so the rows keep the deltas they
  // came with.
  if (prev == nullptr || prev->Empty()) return;
  // The device restarted or its uptime wrapped: every counter started over.
  if (uptimeCentis != 0 && prev->UptimeCentis != 0 && uptimeCentis < prev->UptimeCentis) return;
  // Rows and entries both ascend by index: one pass over each.
  size_t pos = 0;
  // With rows 2, 5, 9 and entries 3, 9, row 2 finds no match and leaves entry 3 waiting, row 5
  // moves on to entry 9 without a match, and row 9 matches.
  interfaceMetricsIfState old;
  bool more = prev->Next(pos, old);
  for (InterfaceMetricsRow& row : rows) {
    while (more && old.IfIndex < row.IfIndex) more = prev->Next(pos, old);
    // Once the entries run out, no later row can match either.
    if (!more) return;
    // A changed discontinuity time means the interface's counters may have restarted between the
    // samples, so subtracting across it would give a false figure.
    if (old.IfIndex != row.IfIndex || old.CounterDiscontinuityCentis != row.CounterDiscontinuityCentis)
      continue;
    for (const CounterPair& p : kPairs) {
      MetricCounters& cur = row.*p.row;
      // In and out are judged separately, so one direction can lack a delta while the other has
      // one.
      cur.InDelta = delta(cur.InAbs, (old.*p.state).InAbs);
      cur.OutDelta = delta(cur.OutAbs, (old.*p.state).OutAbs);
    }
  }
}

namespace {

// Keeps only absolute values; deltas are worked out afresh against the next sample.
interfaceMetricsIfState entryOf(const InterfaceMetricsRow& row) {
  interfaceMetricsIfState s;
  s.IfIndex = row.IfIndex;
  s.CounterDiscontinuityCentis = row.CounterDiscontinuityCentis;
  for (const CounterPair& p : kPairs) s.*p.state = {(row.*p.row).InAbs, (row.*p.row).OutAbs};
  return s;
}

}  // namespace

// Sizes every entry before adding any, so the packed text is reserved once at its full length, at
// the price of packing each row twice. The rows must already ascend by index.
interfaceMetricsState MakeState(const std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                                int64_t sampleTimestampMs) {
  interfaceMetricsState st;
  st.SampleTimestampMs = sampleTimestampMs;
  st.UptimeCentis = uptimeCentis;
  size_t size = 0;
  for (const InterfaceMetricsRow& row : rows) size += interfaceMetricsState::PackedSize(entryOf(row));
  st.Reserve(size);
  for (const InterfaceMetricsRow& row : rows) st.Add(entryOf(row));
  return st;
}

nlohmann::ordered_json StateJson(const interfaceMetricsState& st) {
  nlohmann::ordered_json j;
  j["sampleTimestampMs"] = st.SampleTimestampMs;
  putNonZero(j, "uptimeCentis", st.UptimeCentis);
  nlohmann::ordered_json ifs = nlohmann::ordered_json::object();
  // Entries come out in packed order and ordered_json keeps insertion order, so interfaces stay in
  // numeric order, 9 before 10, although their keys are text.
  for (const interfaceMetricsIfState& s : st.Entries()) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    putNonZero(e, "counterDiscontinuityCentis", s.CounterDiscontinuityCentis);
    for (const CounterPair& p : kPairs) {
      // The pair's object is written even when both counts are 0, as an empty object; a missing
      // inAbs or outAbs therefore stands for 0.
      nlohmann::ordered_json c = nlohmann::ordered_json::object();
      putNonZero(c, "inAbs", (s.*p.state).InAbs);
      putNonZero(c, "outAbs", (s.*p.state).OutAbs);
      e[std::string(p.key)] = std::move(c);
    }
    ifs[std::to_string(s.IfIndex)] = std::move(e);
  }
  j["interfaces"] = std::move(ifs);
  return j;
}

}  // namespace inventory_agent::collectors::snmp::interface_metrics
