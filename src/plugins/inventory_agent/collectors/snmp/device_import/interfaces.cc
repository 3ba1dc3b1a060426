// The interface table, cached while ifTableLastChange stays the same, and the
// interface stack table.
#include "plugins/inventory_agent/collectors/snmp/device_import/sections.h"
#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

// The trailing .0 is the instance of a scalar object. The other names here are table columns,
// whose rows add their own index.
constexpr char kIfTableLastChange[] = "1.3.6.1.2.1.31.1.5.0";
constexpr char kIfHighSpeed[] = "1.3.6.1.2.1.31.1.1.1.15";
constexpr char kIfSpeed[] = "1.3.6.1.2.1.2.2.1.5";
constexpr char kIfPhysAddress[] = "1.3.6.1.2.1.2.2.1.6";
constexpr char kIfType[] = "1.3.6.1.2.1.2.2.1.3";
constexpr char kIfName[] = "1.3.6.1.2.1.31.1.1.1.1";
constexpr char kIfAlias[] = "1.3.6.1.2.1.31.1.1.1.18";
constexpr char kIfDescr[] = "1.3.6.1.2.1.2.2.1.2";
constexpr char kIfStackStatus[] = "1.3.6.1.2.1.31.1.2.1.3";

// ifHighSpeed counts in units of 1,000,000 bits per second, while the record holds plain bits per
// second.
constexpr uint64_t kMbit = 1000000;

}  // namespace

// Works in two steps. The change stamp and both speed columns are fetched on each run; then
// ReuseOrWalk gets the previous entry, the new stamp and a callback that walks the descriptive
// columns. An error from either step ends the collection.
base::Result<Cached<DeviceInterfaces>> collectInterfaces(const base::Context& ctx, RunnerClient& c,
                                                         const EntryPtr& prev) {
  int64_t stamp = 0;
  IndexMap<uint64_t> high, speed;
  base::Error err =
      c.BulkWalkColumns(ctx, {Scalar(kIfTableLastChange, Want::kInteger, "ifTableLastChange",
                                     [&](const Varbind& vb) { stamp = asInt(vb); }),
                              TableInto(kIfHighSpeed, Want::kInteger, "ifHighSpeed", high, PduToUint),
                              TableInto(kIfSpeed, Want::kInteger, "ifSpeed", speed, PduToUint)});
  if (!err.ok()) return err;

  base::Result<Cached<DeviceInterfaces>> r =
      ReuseOrWalk(prev, stamp, DeviceInterfaces{}, [&](DeviceInterfaces& s) {
        return c.BulkWalkColumns(ctx, {TableInto(kIfPhysAddress, Want::kOctets, "ifPhysAddress",
                                                 s.IfPhysAddress, PduToHexStringSeparated),
                                       TableInto(kIfType, Want::kInteger, "ifType", s.IfType, asInt),
                                       TableInto(kIfName, Want::kAny, "ifName", s.IfName, PduToString),
                                       TableInto(kIfAlias, Want::kAny, "ifAlias", s.IfAlias, PduToString),
                                       TableInto(kIfDescr, Want::kAny, "ifDescr", s.IfDescr, PduToString)});
      });
  if (!r.ok()) return r;
  // The speeds are read on every run, cached table or not.
  DeviceInterfaces& s = r->Record;
  // The packed cache form keeps neither the stamp nor the speeds, so both are filled in here after
  // ReuseOrWalk, for a reused record as well as a walked one.
  s.IfTableLastChange = stamp;
  s.IfSpeedBps = std::move(speed);
  // A non-zero ifHighSpeed replaces ifSpeed, a 32-bit gauge that cannot go above 4,294,967,295:
  // 10000 becomes 10,000,000,000 bps. A zero leaves the ifSpeed value, which still tells the rate
  // of links too slow to show in whole megabits.
  for (const auto& [k, v] : high) {
    if (v != 0) s.IfSpeedBps[k] = v * kMbit;
  }
  return r;
}

// Walked on every run, with no previous entry to reuse. Status and layer pair are stored under the
// same key, so the two maps can be joined.
base::Result<DeviceInterfaces> collectExtendedInterfaces(const base::Context& ctx, RunnerClient& c) {
  DeviceInterfaces out;
  base::Error err = c.WalkTableHashed(ctx, kIfStackStatus, -2, [&](uint32_t key, const Varbind& vb) {
    base::Result<std::vector<int64_t>> parts = ParseOidInts(vb.Name);
    // The row index is the last two parts of the name: one ending in .5.12 gives the pair {5, 12}.
    // A name that does not parse or is too short is skipped, and the walk goes on.
    if (!parts.ok() || parts->size() < 2) return;
    out.IfStackStatus[key] = asInt(vb);
    out.IfStackTableKeys[key] = {static_cast<int32_t>((*parts)[parts->size() - 2]),
                                 static_cast<int32_t>(parts->back())};
  });
  if (!err.ok()) return err;
  return out;
}

}  // namespace inventory_agent::collectors::snmp::device_import
