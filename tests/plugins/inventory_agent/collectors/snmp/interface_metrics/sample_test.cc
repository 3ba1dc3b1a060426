// The pure steps of interface metrics: what is requested, how an answer
// becomes rows, when deltas are given and when they are withheld, and the
// exact text of responses and the JSON of snapshots.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

namespace inventory_agent::collectors::snmp::interface_metrics {
namespace {

// Asks for the whole request list in one range, from position 0 up to RequestOidCount, and returns
// the names as dotted text. Answer::varbinds builds its answers from this list, so the tests'
// answers follow the request's own order and repeats.
std::vector<std::string> requestTexts(const std::vector<uint32_t>& indices) {
  std::vector<::snmp::Oid> oids;
  RequestOids(indices, 0, RequestOidCount(indices), oids);
  std::vector<std::string> out;
  for (const ::snmp::Oid& oid : oids) out.push_back(oid.ToString(false));
  return out;
}

// A GET answer built column by column by object name; every other requested name answers as an exception, as
// a device lacking the object does.
class Answer {
 public:
  // Left uncalled, the uptime is requested but answers as an exception; the cases about an uptime
  // of 0 depend on that.
  Answer& up(uint64_t centis) {
    vals_[std::string(kSysUpTimeOid)] = centis;
    return *this;
  }
  // A value set for an interface that is not in the list later given to varbinds has no effect,
  // because only requested names are looked up. One Answer can therefore serve several index
  // lists.
  Answer& set(uint32_t ifIndex, const std::string& column, uint64_t v) {
    vals_[oid(column) + "." + std::to_string(ifIndex)] = v;
    return *this;
  }
  // Puts one varbind at each requested position, in request order, since ReadSample goes by
  // position as well as by name. A repeated index gets the same value in each of its places.
  // Values go out as Counter64 whatever the object's real type is, the uptime and the status
  // columns included, so wrong-typed answers are not exercised through this class.
  std::vector<::snmp::Varbind> varbinds(const std::vector<uint32_t>& indices) const {
    std::vector<::snmp::Varbind> out;
    for (const std::string& name : requestTexts(indices)) {
      auto it = vals_.find(name);
      out.push_back({*::snmp::Oid::Parse(name), it == vals_.end()
                                                    ? ::snmp::Value::Exception(::snmp::Type::kNoSuchInstance)
                                                    : ::snmp::Value::Counter64(it->second)});
    }
    return out;
  }
  // A misspelt column must fail the test: its value would otherwise just be missing from the
  // answer and read as 0. ADD_FAILURE is used because gtest's fatal macros cannot stand in a
  // function that returns a value.
  static std::string oid(const std::string& object) {
    for (const IfColumn& c : kIfColumns) {
      if (c.Object == object) return std::string(c.Oid);
    }
    ADD_FAILURE() << "no column " << object;
    return {};
  }

 private:
  // Keyed by the full instance name as dotted text without a leading dot. The spelling must equal
  // what requestTexts gives, or the lookup misses and the value turns into an exception.
  std::map<std::string, uint64_t> vals_;
};

// Requests and reads a single interface. The size check does not stop the function, so at(0) is
// used to throw on an empty result instead of reading past the end.
InterfaceMetricsRow oneRow(const Answer& a, uint32_t ifIndex = 1) {
  Sample s = ReadSample(a.varbinds({ifIndex}), {ifIndex});
  EXPECT_EQ(s.Rows.size(), 1u);
  return s.Rows.at(0);
}

// Decoding and validating are separate steps: malformed or out-of-range JSON fails in
// DecodeConfig, while a missing list decodes and is refused only by ValidateConfig. Unknown
// members are ignored, and the indices keep their configured order.
TEST(InterfaceMetricsConfig, DecodeAndValidate) {
  auto cfg = DecodeConfig(base::RawJson(R"({"ifIndices":[3,1],"extra":true})"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->IfIndices, (std::vector<uint32_t>{3, 1}));
  EXPECT_TRUE(ValidateConfig(&*cfg).ok());

  // An empty document is not a decoding error; it gives a config without indices, and the message
  // comes from validation.
  auto empty = DecodeConfig(base::RawJson());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ValidateConfig(&*empty).message(), "snmp: ifIndices is required");
  EXPECT_EQ(ValidateConfig(nullptr).message(), "snmp: interface metrics config is required");

  // 4294967296 is one more than a uint32_t holds; cut to 32 bits it would become index 0, so it
  // has to be refused. The last two are a truncated document and an array where an object is
  // expected.
  for (const char* bad : {R"({"ifIndices":[-1]})", R"({"ifIndices":[4294967296]})", R"({"ifIndices":"1"})",
                          R"({"ifIndices":[1,)", "[]"}) {
    EXPECT_FALSE(DecodeConfig(base::RawJson(bad)).ok()) << bad;
  }
}

// Pins the layout that ReadSample relies on: the uptime at position 0, then a block of 33 columns
// for each configured index. Repeats are requested again, so three entries give 1 + 3 x 33 = 100
// names, and the blocks start at 1, 34 and 67.
TEST(InterfaceMetricsRequest, ThirtyThreeColumnsPerIndexAfterTheUptime) {
  auto oids = requestTexts({3, 1, 3});
  ASSERT_EQ(oids.size(), 100u);
  EXPECT_EQ(oids[0], "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(oids[1], "1.3.6.1.2.1.2.2.1.4.3");
  EXPECT_EQ(oids[18], "1.3.6.1.2.1.10.7.2.1.19.3");
  EXPECT_EQ(oids[33], "1.3.6.1.2.1.31.1.1.1.5.3");
  EXPECT_EQ(oids[34], "1.3.6.1.2.1.2.2.1.4.1");
  EXPECT_EQ(oids[67], "1.3.6.1.2.1.2.2.1.4.3");

  // The same list must go to varbinds and to ReadSample, as positions are worked out from it. Rows
  // come out once per interface and in ascending order, unlike the request: 3, 1, 3 gives rows 1
  // and 3.
  Sample s =
      ReadSample(Answer().up(5).set(1, "ifMtu", 1500).set(3, "ifMtu", 9000).varbinds({3, 1, 3}), {3, 1, 3});
  ASSERT_EQ(s.Rows.size(), 2u);
  EXPECT_EQ(s.Rows[0].IfIndex, 1u);
  EXPECT_EQ(s.Rows[0].Mtu, 1500u);
  EXPECT_EQ(s.Rows[1].IfIndex, 3u);
  EXPECT_EQ(s.Rows[1].Mtu, 9000u);
  EXPECT_EQ(s.UptimeCentis, 5u);
}

// Each case sets only the columns its rule needs; the others answer as exceptions and read as 0.
// High speed is in megabits, so 10000 becomes 10000 x 1000000 = 10000000000 and replaces the
// 32-bit ifSpeed, which is at its maximum.
TEST(InterfaceMetricsRow, FillRules) {
  struct Case {
    const char* what;
    Answer answer;
    std::function<void(const InterfaceMetricsRow&)> check;
  } cases[] = {
      {"64-bit octets win when non-zero", Answer().set(1, "ifHCInOctets", 7000000000).set(1, "ifInOctets", 5),
       [](const auto& r) { EXPECT_EQ(r.Octets.InAbs, 7000000000u); }},
      {"64-bit octets of 0 fall back to 32-bit", Answer().set(1, "ifHCInOctets", 0).set(1, "ifInOctets", 5),
       [](const auto& r) { EXPECT_EQ(r.Octets.InAbs, 5u); }},
      {"64-bit octets missing (exception) fall back",
       Answer().set(1, "ifInOctets", 5).set(1, "ifOutOctets", 6),
       [](const auto& r) {
         EXPECT_EQ(r.Octets.InAbs, 5u);
         EXPECT_EQ(r.Octets.OutAbs, 6u);
       }},
      {"ifHighSpeed counts megabits", Answer().set(1, "ifSpeed", 4294967295).set(1, "ifHighSpeed", 10000),
       [](const auto& r) { EXPECT_EQ(r.SpeedBps, 10000000000u); }},
      {"ifHighSpeed 0 keeps ifSpeed", Answer().set(1, "ifSpeed", 100000000).set(1, "ifHighSpeed", 0),
       [](const auto& r) { EXPECT_EQ(r.SpeedBps, 100000000u); }},
      {"connector 1 is true", Answer().set(1, "ifConnectorPresent", 1),
       [](const auto& r) { EXPECT_EQ(r.ConnectorPresent, true); }},
      {"connector 2 is false", Answer().set(1, "ifConnectorPresent", 2),
       [](const auto& r) { EXPECT_EQ(r.ConnectorPresent, false); }},
      {"connector exception is false", Answer(), [](const auto& r) { EXPECT_EQ(r.ConnectorPresent, false); }},
      {"packets without multicast and broadcast use NUcast",
       Answer().set(1, "ifInUcastPkts", 100).set(1, "ifInNUcastPkts", 7).set(1, "ifOutUcastPkts", 50),
       [](const auto& r) {
         // 100 unicast and 7 NUcast packets in. Outbound has no NUcast value, so its total is the
         // 50 unicast packets alone.
         EXPECT_EQ(r.Packets.InAbs, 107u);
         EXPECT_EQ(r.Packets.OutAbs, 50u);
       }},
      {"packets with multicast and broadcast ignore NUcast",
       Answer()
           .set(1, "ifHCInUcastPkts", 100)
           .set(1, "ifHCInMulticastPkts", 3)
           .set(1, "ifInBroadcastPkts", 2)
           .set(1, "ifInNUcastPkts", 99),
       [](const auto& r) {
         EXPECT_EQ(r.MulticastPackets.InAbs, 3u);
         EXPECT_EQ(r.BroadcastPackets.InAbs, 2u);
         // 100 + 3 + 2. NUcast counts multicast and broadcast together, so adding its 99 as well
         // would count those packets twice.
         EXPECT_EQ(r.Packets.InAbs, 105u);
       }},
      {"status, errors, discards, unknown protocols",
       Answer()
           .set(1, "ifAdminStatus", 1)
           .set(1, "ifOperStatus", 2)
           .set(1, "dot3StatsDuplexStatus", 3)
           .set(1, "ifInErrors", 4)
           .set(1, "ifOutErrors", 5)
           .set(1, "ifInDiscards", 6)
           .set(1, "ifOutDiscards", 7)
           .set(1, "ifInUnknownProtos", 8)
           .set(1, "ifOutQLen", 9)
           .set(1, "ifLastChange", 10)
           .set(1, "ifCounterDiscontinuityTime", 11),
       [](const auto& r) {
         EXPECT_EQ(r.AdminStatus, 1);
         EXPECT_EQ(r.OperStatus, 2);
         EXPECT_EQ(r.DuplexStatus, 3);
         EXPECT_EQ(r.Errors.InAbs, 4u);
         EXPECT_EQ(r.Errors.OutAbs, 5u);
         EXPECT_EQ(r.Discards.InAbs, 6u);
         EXPECT_EQ(r.Discards.OutAbs, 7u);
         EXPECT_EQ(r.UnknownProtos.InAbs, 8u);
         // The interface tables count unknown protocols only for received packets, so the outbound
         // side stays 0.
         EXPECT_EQ(r.UnknownProtos.OutAbs, 0u);
         EXPECT_EQ(r.OutQLen, 9u);
         EXPECT_EQ(r.LastChangeCentis, 10u);
         EXPECT_EQ(r.CounterDiscontinuityCentis, 11u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(oneRow(c.answer));
  }
}

// Differs from the connector case in FillRules: there the name is answered with an exception and
// gives false, here the name is not in the answer and the field stays unset.
TEST(InterfaceMetricsRow, AnswerWithoutTheRowsNamesGivesZeros) {
  // An answer that lacks the names (a connector that is not even an
  // exception) leaves the connector absent and every figure 0.
  Sample s = ReadSample(
      std::vector<::snmp::Varbind>{{*::snmp::Oid::Parse(kSysUpTimeOid), ::snmp::Value::TimeTicks(42)}}, {5});
  ASSERT_EQ(s.Rows.size(), 1u);
  EXPECT_EQ(s.UptimeCentis, 42u);
  EXPECT_FALSE(s.Rows[0].ConnectorPresent.has_value());
  InterfaceMetricsResponse resp;
  resp.Interfaces = s.Rows;
  // Port and sample time are written even when 0, and the counter pairs stay as empty objects. The
  // uptime is left out because it was not copied into resp and is 0 there, and the row's zero
  // figures are left out likewise.
  EXPECT_EQ(ResponseText(resp),
            R"({"target":"","port":0,"sampleTimestampMs":0,"interfaces":[)"
            R"({"ifIndex":5,"octets":{},"packets":{},"unicastPackets":{},"multicastPackets":{},)"
            R"("broadcastPackets":{},"errors":{},"discards":{},"unknownProtos":{}}]})");
}

TEST(InterfaceMetricsRow, AnswersAreReadByPositionAndName) {
  // Index 1 is configured twice: its first answer counts. A varbind naming
  // another object than the one requested at its position is not taken for
  // it (here in both of ifInErrors' places).
  const std::vector<uint32_t> idx{1, 1};
  // The answer holds two blocks for interface 1, at positions 1 to 33 and 34 to 66, alike until
  // the next lines change them.
  std::vector<::snmp::Varbind> answer = Answer().set(1, "ifMtu", 1500).set(1, "ifInErrors", 4).varbinds(idx);
  answer[1 + kColumnsPerInterface].value = ::snmp::Value::Counter64(9000);  // the repeat's ifMtu
  // Position 10 and its repeat at 43 keep the value 4 but now carry ifMtu's name. Reading by
  // position alone would report 4 errors; both places are renamed so that the repeat cannot supply
  // the figure either.
  for (size_t pos : {size_t{10}, 10 + kColumnsPerInterface}) answer[pos].name = answer[1].name;
  Sample s = ReadSample(answer, idx);
  ASSERT_EQ(s.Rows.size(), 1u);
  EXPECT_EQ(s.Rows[0].Mtu, 1500u);
  EXPECT_EQ(s.Rows[0].Errors.InAbs, 0u);
}

// Two samples of interface 1 (and 2 where given) and the deltas between them.
struct DeltaCase {
  const char* what;
  Answer before;
  Answer after;
  // Receives the rows of the second sample: rows[0] is interface 1 and rows[1] is interface 2,
  // which is present with zeros even when the case sets nothing for it.
  std::function<void(const std::vector<InterfaceMetricsRow>&)> check;
};

// Takes a case through two runs: the first sample becomes the snapshot, and ApplyDeltas then fills
// the second sample's rows in place from it. Both interfaces are sampled both times, so a missing
// delta in a case is never due to a missing snapshot entry.
std::vector<InterfaceMetricsRow> secondRun(const DeltaCase& c) {
  const std::vector<uint32_t> idx{1, 2};
  Sample first = ReadSample(c.before.varbinds(idx), idx);
  ApplyDeltas(first.Rows, first.UptimeCentis, nullptr);
  // 1000 is only the snapshot's sample time; no delta in these cases depends on it.
  interfaceMetricsState prev = MakeState(first.Rows, first.UptimeCentis, 1000);
  Sample second = ReadSample(c.after.varbinds(idx), idx);
  ApplyDeltas(second.Rows, second.UptimeCentis, &prev);
  return second.Rows;
}

TEST(InterfaceMetricsDeltas, WhenDeltasAreGivenAndWithheld) {
  // An uptime of 0 stands for one the answer lacked, so it is not compared. Taken literally, 500
  // followed by 0 would look like a restart and withhold the deltas.
  DeltaCase cases[] = {
      {"octets in 1000 to 1500", Answer().up(100).set(1, "ifHCInOctets", 1000),
       Answer().up(200).set(1, "ifHCInOctets", 1500),
       [](const auto& rows) {
         EXPECT_EQ(rows[0].Octets.InDelta, 500u);
         // Nothing was set for outbound octets, so both samples hold 0 and the delta is a present
         // 0, not an absent one.
         EXPECT_EQ(rows[0].Octets.OutDelta, 0u);
       }},
      {"a falling counter has no delta, the other direction keeps its own",
       Answer().up(100).set(1, "ifInOctets", 4294967000).set(1, "ifOutOctets", 10),
       Answer().up(200).set(1, "ifInOctets", 300).set(1, "ifOutOctets", 15),
       [](const auto& rows) {
         // A fall from 4294967000 to 300 could be a 32-bit wrap, which would make 296 + 300 = 596,
         // or a reset. The two are not told apart, and no figure is given.
         EXPECT_FALSE(rows[0].Octets.InDelta.has_value());
         EXPECT_EQ(rows[0].Octets.OutDelta, 5u);
       }},
      {"equal values give 0", Answer().up(100).set(1, "ifInErrors", 3),
       Answer().up(200).set(1, "ifInErrors", 3),
       [](const auto& rows) { EXPECT_EQ(rows[0].Errors.InDelta, 0u); }},
      {"uptime going back withholds every delta", Answer().up(500000).set(1, "ifInOctets", 10),
       Answer().up(1200).set(1, "ifInOctets", 20),
       [](const auto& rows) {
         // The octets themselves rose from 10 to 20, so only the uptime falling from 500000 to
         // 1200 can be what withholds the delta.
         for (const auto& r : rows) EXPECT_FALSE(r.Octets.InDelta.has_value());
       }},
      {"a previous uptime of 0 does not block deltas", Answer().set(1, "ifInOctets", 10),
       Answer().up(1200).set(1, "ifInOctets", 20),
       [](const auto& rows) { EXPECT_EQ(rows[0].Octets.InDelta, 10u); }},
      {"a current uptime of 0 does not block deltas", Answer().up(500).set(1, "ifInOctets", 10),
       Answer().set(1, "ifInOctets", 20), [](const auto& rows) { EXPECT_EQ(rows[0].Octets.InDelta, 10u); }},
      {"a changed discontinuity time withholds that interface only",
       Answer()
           .up(100)
           .set(1, "ifCounterDiscontinuityTime", 5)
           .set(1, "ifInOctets", 10)
           .set(2, "ifInOctets", 10),
       Answer()
           .up(200)
           .set(1, "ifCounterDiscontinuityTime", 150)
           .set(1, "ifInOctets", 20)
           .set(2, "ifInOctets", 30),
       [](const auto& rows) {
         // Interface 1's octets also rose, by 10, so it is the discontinuity time going from 5 to
         // 150 that withholds its delta. Interface 2 still gets 30 - 10 = 20.
         EXPECT_FALSE(rows[0].Octets.InDelta.has_value());
         EXPECT_EQ(rows[1].Octets.InDelta, 20u);
       }},
      {"unknownProtos gets outDelta 0", Answer().up(1).set(1, "ifInUnknownProtos", 2),
       Answer().up(2).set(1, "ifInUnknownProtos", 3),
       [](const auto& rows) {
         EXPECT_EQ(rows[0].UnknownProtos.InDelta, 1u);
         EXPECT_EQ(rows[0].UnknownProtos.OutDelta, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(secondRun(c));
  }
}

// The same rows go through ApplyDeltas three times, with no state, with a state without entries,
// and with a state that knows only interface 1. The first two calls leave the deltas unset, so the
// third starts from clean rows.
TEST(InterfaceMetricsDeltas, FirstRunEmptyStateAndNewInterfacesHaveNone) {
  Answer a = Answer().up(10).set(1, "ifInOctets", 10).set(2, "ifInOctets", 10);
  Sample s = ReadSample(a.varbinds({1, 2}), {1, 2});
  ApplyDeltas(s.Rows, s.UptimeCentis, nullptr);
  EXPECT_FALSE(s.Rows[0].Octets.InDelta.has_value());

  interfaceMetricsState empty;
  // 5 is below the sample's uptime of 10, so this does not look like a restart; the deltas are
  // missing because the state has no entry for the interfaces.
  empty.UptimeCentis = 5;
  ApplyDeltas(s.Rows, s.UptimeCentis, &empty);
  EXPECT_FALSE(s.Rows[0].Octets.InDelta.has_value());

  // Only interface 1 was sampled before: 2 is new and gets its deltas next time.
  Sample onlyOne = ReadSample(a.varbinds({1}), {1});
  interfaceMetricsState prev = MakeState(onlyOne.Rows, onlyOne.UptimeCentis, 1);
  ApplyDeltas(s.Rows, s.UptimeCentis, &prev);
  // The snapshot was taken from the same answer, so the delta is 10 - 10 = 0. Equal uptimes do not
  // count as a restart.
  EXPECT_EQ(s.Rows[0].Octets.InDelta, 0u);
  EXPECT_FALSE(s.Rows[1].Octets.InDelta.has_value());
  EXPECT_FALSE(s.Rows[1].Octets.OutDelta.has_value());
}

// Add packs an entry and Entries unpacks them all; whatever the values, the entries must come back
// the same and in the order added. The values sit at the edges of 7, 32 and 64 bits, where a
// packed form is most likely to lose something.
TEST(InterfaceMetricsState, PackedEntriesComeBackUnchanged) {
  using S = interfaceMetricsIfState;
  const uint64_t kMax = ~uint64_t{0};
  interfaceMetricsState st;
  std::vector<interfaceMetricsIfState> want;
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 32, kMax - 1, kMax}) {
    interfaceMetricsIfState e;
    // The 32-bit sum wraps for the last two values, so the indices run 0, 1, 2, 4, 3, 4. For kMax
    // - 1 it is 4294967295 + 4, which wraps to 3. Entries must thus survive a descending and a
    // repeated index, not only ascending ones.
    e.IfIndex = want.empty() ? 0 : static_cast<uint32_t>(v >> 32) + static_cast<uint32_t>(want.size());
    e.CounterDiscontinuityCentis = v;
    e.Octets = {v, kMax - v};
    // Packet totals below, equal to and (wrapped) beyond what their parts add to.
    e.Packets = {v, kMax - v / 2};
    // With v = 128 the inbound parts are 64 + 32 + 0 = 96 against a total of 128. With v = 0 the
    // outbound parts are kMax + 0 + 3, which wraps to 2, against a total of kMax.
    e.UnicastPackets = {v / 2, kMax};
    e.MulticastPackets = {v / 4, v};
    e.BroadcastPackets = {0, 3};
    e.UnknownProtos = {v / 3, 0};
    want.push_back(e);
    st.Add(e);
  }
  const std::vector<interfaceMetricsIfState> got = st.Entries();
  // Stops the test on a mismatch, because the loop indexes got by want's size.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].IfIndex, want[i].IfIndex);
    EXPECT_EQ(got[i].CounterDiscontinuityCentis, want[i].CounterDiscontinuityCentis);
    EXPECT_EQ(got[i].Octets.InAbs, want[i].Octets.InAbs);
    EXPECT_EQ(got[i].Octets.OutAbs, want[i].Octets.OutAbs);
    EXPECT_EQ(got[i].UnknownProtos.InAbs, want[i].UnknownProtos.InAbs);
    for (auto pair : {&S::Packets, &S::UnicastPackets, &S::MulticastPackets, &S::BroadcastPackets}) {
      EXPECT_EQ((got[i].*pair).InAbs, (want[i].*pair).InAbs);
      EXPECT_EQ((got[i].*pair).OutAbs, (want[i].*pair).OutAbs);
    }
    // Errors were not set in any entry, so a value here would have come from a neighbouring field.
    EXPECT_EQ(got[i].Errors.InAbs, 0u);
  }
}

// Follows interface 2 from a first sample through its snapshot to the second run's response.
// Absolute figures of 0 are left out of both texts, whereas a delta of 0 is written, since it says
// that the counter was compared and did not move.
TEST(InterfaceMetricsText, ResponseAndSnapshotByteForByte) {
  Answer a = Answer()
                 .up(123456)
                 .set(2, "ifMtu", 1500)
                 .set(2, "ifSpeed", 4294967295)
                 .set(2, "ifHighSpeed", 10000)
                 .set(2, "ifAdminStatus", 1)
                 .set(2, "ifOperStatus", 1)
                 .set(2, "dot3StatsDuplexStatus", 3)
                 .set(2, "ifConnectorPresent", 1)
                 .set(2, "ifLastChange", 400)
                 .set(2, "ifHCInOctets", 1500)
                 .set(2, "ifHCOutOctets", 2000)
                 .set(2, "ifHCInUcastPkts", 10)
                 .set(2, "ifHCOutUcastPkts", 12)
                 .set(2, "ifInNUcastPkts", 1)
                 .set(2, "ifInErrors", 2);
  // Outbound octets start at 2500, above the 2000 of the second sample, so the response must lack
  // that outDelta.
  Sample first = ReadSample(Answer()
                                .up(100)
                                .set(2, "ifHCInOctets", 1000)
                                .set(2, "ifHCInUcastPkts", 10)
                                .set(2, "ifHCOutOctets", 2500)
                                .varbinds({2}),
                            {2});
  interfaceMetricsState prev = MakeState(first.Rows, first.UptimeCentis, 1700000000000);
  // The snapshot keys its interfaces by index as text. The packet total of 10 is the unicast count
  // alone, as the answer has no other packet counters.
  EXPECT_EQ(StateJson(prev).dump(),
            R"({"sampleTimestampMs":1700000000000,"uptimeCentis":100,"interfaces":{"2":{)"
            R"("octets":{"inAbs":1000,"outAbs":2500},"packets":{"inAbs":10},"unicastPackets":{"inAbs":10},)"
            R"("multicastPackets":{},"broadcastPackets":{},"errors":{},"discards":{},"unknownProtos":{}}}})");

  Sample s = ReadSample(a.varbinds({2}), {2});
  ApplyDeltas(s.Rows, s.UptimeCentis, &prev);
  InterfaceMetricsResponse resp;
  resp.Target = "192.0.2.7";
  resp.Port = 161;
  resp.SampleTimestampMs = 1700000060000;
  resp.UptimeCentis = s.UptimeCentis;
  resp.Interfaces = s.Rows;
  // Inbound octets give 1500 - 1000 = 500. Inbound packets are 10 unicast + 1 NUcast = 11, one
  // more than the snapshot's 10. Outbound packets were 0 in the snapshot, so their delta is the
  // full 12.
  EXPECT_EQ(ResponseText(resp),
            R"({"target":"192.0.2.7","port":161,"sampleTimestampMs":1700000060000,"uptimeCentis":123456,)"
            R"("interfaces":[{"ifIndex":2,"mtu":1500,"speedBps":10000000000,"adminStatus":1,"operStatus":1,)"
            R"("duplexStatus":3,"connectorPresent":true,"lastChangeCentis":400,)"
            R"("octets":{"inAbs":1500,"outAbs":2000,"inDelta":500},)"
            R"("packets":{"inAbs":11,"outAbs":12,"inDelta":1,"outDelta":12},)"
            R"("unicastPackets":{"inAbs":10,"outAbs":12,"inDelta":0,"outDelta":12},)"
            R"("multicastPackets":{"inDelta":0,"outDelta":0},"broadcastPackets":{"inDelta":0,"outDelta":0},)"
            R"("errors":{"inAbs":2,"inDelta":2,"outDelta":0},"discards":{"inDelta":0,"outDelta":0},)"
            R"("unknownProtos":{"inDelta":0,"outDelta":0}}]})");
}

// The response text is exactly what the JSON library prints for the same
// document: parsed and printed again it comes back unchanged, for the
// extremes of every kind of value and for targets that need escaping.
TEST(InterfaceMetricsText, SameBytesAsTheJsonLibraryPrints) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  InterfaceMetricsRow full;
  full.IfIndex = std::numeric_limits<uint32_t>::max();
  full.Mtu = kMax;
  full.SpeedBps = 1;
  full.AdminStatus = std::numeric_limits<int64_t>::min();
  full.OperStatus = -1;
  full.DuplexStatus = std::numeric_limits<int64_t>::max();
  full.ConnectorPresent = false;
  full.OutQLen = 10;
  full.LastChangeCentis = 99;
  full.CounterDiscontinuityCentis = kMax - 1;
  // The delta of 0 is set and differs from the unset one in Errors below; the two must not be
  // treated alike.
  full.Octets = {.InAbs = kMax, .OutAbs = 1, .InDelta = 0, .OutDelta = kMax};
  full.Errors = {.InAbs = 0, .OutAbs = 0, .InDelta = std::nullopt, .OutDelta = 7};
  // Left at its defaults, so the connector and all deltas are unset. Placed between two full rows
  // in the extremes case, it shows whether separators hold when members are left out.
  InterfaceMetricsRow bare;

  struct Case {
    std::string name, target;
    int64_t port, sampleMs;
    uint64_t uptime;
    std::vector<InterfaceMetricsRow> rows;
  };
  // The last target holds two bytes that never occur in UTF-8 and ends in a cut-off three-byte
  // sequence.
  const std::vector<Case> cases = {
      {"no interfaces", "192.0.2.1", 161, 0, 0, {}},
      {"extremes", "h", -1, std::numeric_limits<int64_t>::min(), kMax, {full, bare, full}},
      {"escapes", "a\"b\\c\n\t\x01/\x7f", 0, 1, 1, {bare}},
      {"non-ASCII and invalid UTF-8", "r\xc3\xa9seau-\xff\xfe-\xe2\x82", 65535, 2, 3, {bare}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceMetricsResponse resp{.Target = c.target,
                                  .Port = c.port,
                                  .SampleTimestampMs = c.sampleMs,
                                  .UptimeCentis = c.uptime,
                                  .Interfaces = c.rows};
    // The second argument asks for spare room: the returned string must be able to grow by 100
    // bytes without a new allocation, which the capacity check below confirms.
    const std::string text = ResponseText(resp, 100);
    EXPECT_GE(text.capacity(), text.size() + 100);
    // ordered_json keeps members in the order of the text; the plain json type would sort them by
    // name and the comparison would fail. Parsing throws on invalid UTF-8, so ResponseText must
    // already have replaced such bytes.
    const auto doc = nlohmann::ordered_json::parse(text);
    // Compact output with non-ASCII characters kept as they are; replace puts U+FFFD where a byte
    // is invalid, which is the form ResponseText has to match.
    EXPECT_EQ(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), text);
    // The round trip compares the text only with itself, so the number of rows is checked against
    // the input separately.
    EXPECT_EQ(doc["interfaces"].size(), c.rows.size());
  }
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::interface_metrics
