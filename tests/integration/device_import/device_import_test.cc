// The device import against snmpsimd serving a recorded Cisco switch (trimmed to
// a few ports), a recorded Linux host (trimmed to what the sections read) and
// data files written for what no recording has. Each
// section's JSON is compared byte for byte with a document written from the
// data in expected/.
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "tests/integration/device_import/import_client.h"
#include "tests/support/responders/responders.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

namespace it = ::test;

// Trailing newlines are dropped because dump() ends without one, so an expected file may end in a
// newline and still compare equal. A file that cannot be opened reads as an empty string, with no
// error here; it shows up later as a failed comparison or as a data set with no records.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The directory is a compile-time macro, so the tests find their files whatever the working
// directory is.
std::string dataFile(const std::string& name) {
  return readFile(std::string(DEVICE_IMPORT_TEST_DIR) + "/data/" + name);
}
// Takes the bare document name and adds the extension: "cisco-cdp" reads expected/cisco-cdp.json.
// The text must match dump() exactly, which means compact JSON with the same member order.
std::string expected(const std::string& name) {
  return readFile(std::string(DEVICE_IMPORT_TEST_DIR) + "/expected/" + name + ".json");
}

using device_import_it::EveryFlag;
using device_import_it::LoopbackClientConfig;

// Fixture with one simulator for the whole suite. Each test picks a device by community string,
// and import() opens a new client per run, so runs share only the ImportState a test passes on
// explicitly.
class DeviceImportTest : public ::testing::Test {
 protected:
  // Starts the simulator once per suite. The map keys are the community strings the tests pass to
  // import(), and "cisco-changed" is built in memory from the Cisco recording so that the two
  // differ in exactly two places.
  static void SetUpTestSuite() {
    dir_ = new it::TempDir("device_import_sim");
    std::string cisco = dataFile("cisco-switch.snmprec");
    // The same switch after a port was added: the change stamp moved.
    std::string changed = cisco;
    // 28 is the length of the searched text: 20 characters of OID, 4 of "|67|" and 4 of "9157".
    // The replacement is equally long. If the recording no longer holds this text, find() gives
    // npos and replace() throws std::out_of_range, which stops the suite's set-up.
    changed.replace(changed.find("1.3.6.1.2.1.31.1.5.0|67|9157"), 28, "1.3.6.1.2.1.31.1.5.0|67|9999");
    // The row is matched with its newline, so the insertion point is the start of the following
    // line. The recording must hold exactly this row, and it must not be the last line, since
    // readFile strips the final newline.
    const std::string after = "1.3.6.1.2.1.31.1.1.1.1.11001|4x|4661332f302f31\n";
    // The new row goes directly behind 11001 to keep the records in OID order, which the
    // simulator's lookups and GETNEXT walks depend on.
    changed.insert(changed.find(after) + after.size(), "1.3.6.1.2.1.31.1.1.1.1.11002|4|Fa3/0/2\n");
    // The simulator works in dir_, so the directory has to exist first.
    sim_ = new it::Responder(it::StartSnmpsim(dir_->path(),
                                              {{"cisco", cisco},
                                               {"cisco-changed", changed},
                                               {"linux", dataFile("linux-host.snmprec")},
                                               {"lldp", dataFile("lldp.snmprec")},
                                               {"juniper-lag", dataFile("juniper-lag.snmprec")},
                                               {"wrong-type", dataFile("wrong-type.snmprec")},
                                               {"faulty", dataFile("faulty.snmprec")}},
                                              dataFile("faulty_variation.py")));
  }
  // Reverse order of creation: the simulator goes before the directory it was started in.
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }
  // Skipping in SetUp keeps the test body from running, so no test goes on to send requests to
  // port 0.
  void SetUp() override {
    if (sim_->port == 0) GTEST_SKIP() << "snmpsimd is not installed or did not start";
  }

  // What one import leaves behind: the outcome, the sections reported as failed in the order they
  // were reported, and the number of PDUs sent, which lets a cached run be compared with a walking
  // one.
  struct Run {
    ImportOutcome out;
    std::vector<std::string> failed;  // "feature: error"
    uint64_t pdus = 0;
  };

  // Runs one complete import on its own connection. A timeout below one second gets no retry, and
  // anything from one second up gets one: the 1000 ms of the faulty-device test still retries
  // once. `prev` is the state of an earlier run, or null for a first run.
  Run import(const std::string& community, const DeviceImportConfig& cfg, const ImportState* prev = nullptr,
             base::Duration timeout = base::Duration(std::chrono::seconds(3))) {
    const ClientConfig cc =
        LoopbackClientConfig(sim_->port, community, timeout, timeout < std::chrono::seconds(1) ? 0 : 1);
    auto client = NewClient(cc);
    EXPECT_TRUE(client.ok()) << client.error().message();
    Run r;
    // The EXPECT above does not stop the function, and ASSERT cannot be used where a value is
    // returned, so this return keeps the missing client from being dereferenced.
    if (!client.ok()) return r;
    EXPECT_TRUE((*client)->Connect(base::Context::Background()).ok());
    // The last number is the port to report, not the one to query, which is already in the
    // client's settings. Passing 0 makes the response say 161, as the tests below check.
    r.out = collectImport(base::Context::Background(), **client, cfg, 0, prev, "127.0.0.1", 0,
                          [&](std::string_view f, const base::Error& e) {
                            r.failed.push_back(std::string(f) + ": " + e.message());
                          });
    r.pdus = (*client)->PdusSent();
    (*client)->Close();
    return r;
  }

  // An import with every flag in which every section must pass. False (the
  // test stops) when a section's member is missing.
  bool importEverySection(const std::string& community, Run& r) {
    r = import(community, EveryFlag());
    EXPECT_TRUE(r.out.Err.ok()) << r.out.Err.message();
    // The message after << is evaluated only when the expectation fails, and then the list has at
    // least one entry, so front() is valid there.
    EXPECT_TRUE(r.failed.empty()) << r.failed.front();
    EXPECT_EQ(r.out.Meta.Status, "OK");
    const DeviceImportResponse& resp = r.out.Response;
    // Returning false instead of dereferencing lets the caller stop with ASSERT_TRUE; after a true
    // result a test may dereference each of these sections without checking again.
    if (!(resp.Interfaces && resp.Cdp && resp.Addresses && resp.Routes && resp.DuplexStatus && resp.Vlans &&
          resp.Lags && resp.OidSupport && resp.Lldp && resp.Status))
      return false;
    // The status members appear in a fixed order that is not the order of the flags in the
    // configuration. Only requested sections are listed; with fewer flags the object is shorter.
    EXPECT_EQ(
        ToJson(*resp.Status).dump(),
        R"({"device_query_oid_support":"pass","device_query_extended_interface":"pass",)"
        R"("device_query_interfaces":"pass","device_query_addresses":"pass","device_query_routes":"pass",)"
        R"("device_query_duplex":"pass","device_query_vlans":"pass","device_query_lags":"pass",)"
        R"("topo_query_lldp":"pass","topo_query_cdp":"pass"})");
    return true;
  }

  // Static because gtest creates a new fixture object for each test, while the simulator has to
  // outlive them all.
  static it::TempDir* dir_;
  static it::Responder* sim_;
};
it::TempDir* DeviceImportTest::dir_ = nullptr;
it::Responder* DeviceImportTest::sim_ = nullptr;

TEST_F(DeviceImportTest, RecordedCiscoSwitchEverySection) {
  Run r;
  ASSERT_TRUE(importEverySection("cisco", r));
  const DeviceImportResponse& resp = r.out.Response;
  // The simulator listens on another port; 161 is what the response reports because import()
  // passes 0 as the port.
  EXPECT_EQ(resp.Port, 161);
  EXPECT_EQ(ToJson(resp.Info).dump(), expected("cisco-device-info"));
  EXPECT_EQ(ToJson(*resp.Interfaces).dump(), expected("cisco-interfaces"));
  EXPECT_EQ(ToJson(*resp.Cdp).dump(), expected("cisco-cdp"));
  EXPECT_EQ(ToJson(*resp.Addresses).dump(), expected("cisco-addresses"));
  EXPECT_EQ(ToJson(*resp.Routes).dump(), expected("cisco-routes"));
  EXPECT_EQ(ToJson(*resp.DuplexStatus).dump(), expected("cisco-duplex"));
  EXPECT_EQ(ToJson(*resp.Vlans).dump(), expected("cisco-vlans"));
  EXPECT_EQ(ToJson(*resp.OidSupport).dump(), expected("cisco-oid-support"));
  // No LLDP-MIB and no LAG-MIB on this switch: both sections pass with nothing in them.
  EXPECT_EQ(ToJson(*resp.Lldp).dump(), R"({"readFromCache":false})");
  EXPECT_EQ(ToJson(*resp.Lags).dump(), "{}");
}

TEST_F(DeviceImportTest, RecordedLinuxHostEverySection) {
  Run r;
  ASSERT_TRUE(importEverySection("linux", r));
  const DeviceImportResponse& resp = r.out.Response;
  EXPECT_EQ(ToJson(resp.Info).dump(), expected("linux-device-info"));
  EXPECT_EQ(ToJson(*resp.Interfaces).dump(), expected("linux-interfaces"));
  EXPECT_EQ(ToJson(*resp.Addresses).dump(), expected("linux-addresses"));
  // Of the IPv4 and IPv6 routes only the IPv4 default route is reported.
  EXPECT_EQ(ToJson(*resp.Routes).dump(), expected("linux-routes"));
  EXPECT_EQ(ToJson(*resp.OidSupport).dump(), expected("linux-oid-support"));
  // No stack table, no LLDP, CDP, Cisco or Juniper VLAN, LAG or duplex objects on this host.
  EXPECT_EQ(ToJson(*resp.Lldp).dump(), R"({"readFromCache":false})");
  EXPECT_EQ(ToJson(*resp.Cdp).dump(), R"({"readFromCache":false})");
  EXPECT_EQ(ToJson(*resp.DuplexStatus).dump(), "{}");
  EXPECT_EQ(ToJson(*resp.Vlans).dump(), R"({"ciscoVlanState":{},"juniperVlanState":{}})");
  EXPECT_EQ(ToJson(*resp.Lags).dump(), "{}");

  // Its ifTableLastChange is 0: nothing is kept, and the next run walks the
  // interface table again.
  EXPECT_EQ(r.out.State.Interfaces, nullptr);
  // The earlier run's state is passed in although it holds no interface entry, so the full
  // document has to come from a new walk.
  Run again = import("linux", {.DeviceQueryInterfaces = true}, &r.out.State);
  ASSERT_TRUE(again.out.Err.ok() && again.out.Response.Interfaces);
  EXPECT_EQ(ToJson(*again.out.Response.Interfaces).dump(), expected("linux-interfaces"));
  EXPECT_EQ(again.out.State.Interfaces, nullptr);
}

// An empty configuration still reads the device identity. The status object is left out
// altogether, not written as an empty one.
TEST_F(DeviceImportTest, NoFlagsReadsOnlyTheIdentity) {
  Run r = import("cisco", {});
  ASSERT_TRUE(r.out.Err.ok());
  const nlohmann::ordered_json j = ToJson(r.out.Response);
  EXPECT_FALSE(j.contains("status"));
  EXPECT_FALSE(j.contains("interfaces"));
  EXPECT_TRUE(j.contains("deviceInfo") && j.contains("snmpMeta"));
  EXPECT_EQ(j["port"], 161);
}

TEST_F(DeviceImportTest, LldpNeighboursWithEveryIdSubtype) {
  Run r = import("lldp", {.TopoQueryLldp = true});
  ASSERT_TRUE(r.out.Err.ok());
  ASSERT_TRUE(r.out.Response.Lldp);
  EXPECT_EQ(ToJson(*r.out.Response.Lldp).dump(), expected("lldp-lldp"));
  EXPECT_EQ(ToJson(r.out.Response.Info).dump(), expected("lldp-device-info"));
}

TEST_F(DeviceImportTest, JuniperVlansAndLinkAggregation) {
  Run r = import("juniper-lag", {.DeviceQueryVlans = true, .DeviceQueryLags = true});
  ASSERT_TRUE(r.out.Err.ok());
  ASSERT_TRUE(r.out.Response.Vlans && r.out.Response.Lags);
  EXPECT_EQ(ToJson(*r.out.Response.Vlans).dump(), expected("juniper-vlans"));
  EXPECT_EQ(ToJson(*r.out.Response.Lags).dump(), expected("juniper-lags"));
}

TEST_F(DeviceImportTest, WrongValueTypeFailsOnlyItsSection) {
  // Two sections are requested so that the test shows both halves: the interface section fails on
  // a bad value, and the address section after it still delivers its data.
  Run r = import("wrong-type", {.DeviceQueryInterfaces = true, .DeviceQueryAddresses = true});
  ASSERT_TRUE(r.out.Err.ok());
  const DeviceImportResponse& resp = r.out.Response;
  EXPECT_FALSE(resp.Interfaces);
  ASSERT_EQ(r.failed.size(), 1u);
  // The error names two different OIDs. The first is the leading column of the request batch, the
  // second is the instance that failed: ifType is column 3 of ifEntry, and the final 2 is the
  // interface index.
  EXPECT_EQ(r.failed[0],
            "interfaces: snmp: BulkWalkColumns: batch starting at 1.3.6.1.2.1.2.2.1.6: ifType "
            "1.3.6.1.2.1.2.2.1.3.2: OctetString value where an integer is expected");
  ASSERT_TRUE(resp.Status && resp.Addresses);
  EXPECT_EQ(resp.Status->DeviceQueryInterfaces, "fail");
  EXPECT_EQ(resp.Status->DeviceQueryAddresses, "pass");
  EXPECT_EQ(ToJson(*resp.Addresses).dump(),
            R"({"ipAddress":{"1":"192.0.2.7"},"netmask":{"1":"255.255.255.0"}})");
  // There was no earlier state to fall back on, so a failed section leaves the entry null. With an
  // earlier state the old entry is kept, as FailedSectionKeepsThePreviousEntry shows.
  EXPECT_EQ(r.out.State.Interfaces, nullptr);
}

TEST_F(DeviceImportTest, LoopingTableAndStalledDeviceFailTheirSectionsOnly) {
  // LLDP's remote table answers a walk with the name it was asked for; the
  // CDP cache table does not answer within the timeout.
  Run r = import("faulty", {.DeviceQueryInterfaces = true, .TopoQueryLldp = true, .TopoQueryCdp = true},
                 nullptr, base::Duration(std::chrono::milliseconds(1000)));
  ASSERT_TRUE(r.out.Err.ok()) << r.out.Err.message();
  const DeviceImportResponse& resp = r.out.Response;
  EXPECT_EQ(resp.Info.SysName, "faulty");
  ASSERT_TRUE(resp.Status && resp.Interfaces);
  EXPECT_EQ(ToJson(*resp.Status).dump(),
            R"({"device_query_interfaces":"pass","topo_query_lldp":"fail","topo_query_cdp":"fail"})");
  // The interface section runs before the two faulty ones and has to come through whole.
  EXPECT_EQ(ToJson(*resp.Interfaces).dump(),
            R"({"readFromCache":false,"ifType":{"1":6},"ifName":{"1":"eth0"}})");
  EXPECT_FALSE(resp.Lldp);
  EXPECT_FALSE(resp.Cdp);
  EXPECT_EQ(r.out.State.Lldp, nullptr);
  EXPECT_EQ(r.out.State.Cdp, nullptr);
  // An ASSERT, because the next checks index into the list. The order is fixed too: LLDP is
  // reported before CDP.
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_TRUE(r.failed[0].starts_with("lldp: ") && r.failed[0].find("not increasing") != std::string::npos)
      << r.failed[0];
  EXPECT_TRUE(r.failed[1].starts_with("cdp: ") && r.failed[1].find("timeout") != std::string::npos)
      << r.failed[1];
  // The overall status stays OK when single sections fail; those failures show up in the status
  // object and in the callback only.
  EXPECT_EQ(r.out.Meta.Status, "OK");
}

TEST_F(DeviceImportTest, UnchangedStampTakesTheCacheAndAMovedStampWalksAgain) {
  const DeviceImportConfig cfg{.DeviceQueryInterfaces = true, .TopoQueryLldp = true, .TopoQueryCdp = true};
  Run first = import("cisco", cfg);
  ASSERT_TRUE(first.out.Err.ok());
  ASSERT_TRUE(first.out.State.Interfaces && first.out.State.Cdp);
  // The stamps recorded here decide the later runs: 9157 is compared with the device's value in
  // the second run, where it matches, and in the third, where the device says 9999.
  EXPECT_EQ(first.out.State.Interfaces->LastChange, 9157);
  EXPECT_EQ(first.out.State.Cdp->LastChange, 6972053);
  // No LLDP stamp on this switch: its section walks every time, and keeps nothing.
  EXPECT_EQ(first.out.State.Lldp, nullptr);

  Run second = import("cisco", cfg, &first.out.State);
  ASSERT_TRUE(second.out.Err.ok());
  EXPECT_TRUE(second.out.Response.Interfaces->ReadFromCache);
  EXPECT_TRUE(second.out.Response.Cdp->ReadFromCache);
  EXPECT_FALSE(second.out.Response.Lldp->ReadFromCache);
  // This compares pointers, not contents: reuse hands on the same entry without building a copy.
  EXPECT_EQ(second.out.State.Interfaces, first.out.State.Interfaces);  // the same entry, shared
  EXPECT_EQ(second.out.Response.Interfaces->IfName, first.out.Response.Interfaces->IfName);
  // Two of the three sections skip their table walks, while LLDP still walks, so the second run
  // sends fewer PDUs but not none.
  EXPECT_LT(second.pdus, first.pdus);
  EXPECT_LT(second.out.Meta.OidsReceived, first.out.Meta.OidsReceived);

  // The state comes from the second run, which itself read from the cache, so this also shows that
  // a reused entry still carries the stamp needed to notice a change.
  Run third = import("cisco-changed", cfg, &second.out.State);
  ASSERT_TRUE(third.out.Err.ok());
  EXPECT_FALSE(third.out.Response.Interfaces->ReadFromCache);
  EXPECT_EQ(third.out.Response.Interfaces->IfTableLastChange, 9999);
  // Row 11002 exists only in the changed data set, so finding it proves the table was walked
  // again. at() throws when the index is missing, which fails the test.
  EXPECT_EQ(third.out.Response.Interfaces->IfName.at(11002), "Fa3/0/2");
  EXPECT_TRUE(third.out.Response.Cdp->ReadFromCache);  // its stamp did not move
}

// Runs over an unchanged device publish from the cache what the run that
// walked every table read: whole documents, kept from a walking run, compared
// byte for byte for the second run (first reuse) and the third (reuse of an
// entry that was itself reused).
TEST_F(DeviceImportTest, CachedRunsPublishTheWalkedDocument) {
  for (const std::string device : {"cisco", "lldp"}) {
    SCOPED_TRACE(device);
    Run run = import(device, EveryFlag());
    for (int i = 0; i < 2; ++i) {
      // `run` is both the source of the state and the target of the assignment. That works because
      // import() has returned before the old value, and the state in it, is replaced.
      run = import(device, EveryFlag(), &run.out.State);
      ASSERT_TRUE(run.out.Err.ok()) << run.out.Err.message();
      nlohmann::ordered_json doc = ToJson(run.out.Response);
      // The timestamp and the SNMP metadata differ from run to run, for example in the count of
      // OIDs received, so they are removed before the exact comparison.
      doc.erase("sampleTimestampMs");
      doc.erase("snmpMeta");
      EXPECT_EQ(doc.dump(), expected(device + "-cached"));
    }
  }
}

TEST_F(DeviceImportTest, FailedSectionKeepsThePreviousEntry) {
  Run first = import("cisco", {.DeviceQueryInterfaces = true});
  ASSERT_TRUE(first.out.State.Interfaces);
  // A device that answers the interface table badly: the section fails and the
  // state handed on still holds the last good entry.
  Run bad = import("wrong-type", {.DeviceQueryInterfaces = true}, &first.out.State);
  ASSERT_TRUE(bad.out.Err.ok());
  EXPECT_EQ(bad.out.Response.Status->DeviceQueryInterfaces, "fail");
  // Pointer equality again: the entry is handed on untouched, with its old stamp. A later run can
  // therefore still compare that stamp with the device's.
  EXPECT_EQ(bad.out.State.Interfaces, first.out.State.Interfaces);
  EXPECT_EQ(bad.out.State.Interfaces->LastChange, 9157);
}

// A client that cancels the run's context when a multi-column walk starts at
// `root`, then lets the walk go on: the walk ends with the context's error.
class CancelAtWalk final : public RunnerClient {
 public:
  // The wrapped client is held by reference and must outlive this object. `root` has to equal the
  // first column's root of the walk exactly; a prefix does not match.
  CancelAtWalk(RunnerClient& c, std::string root, base::CancelFunc cancel)
      : c_(c), root_(std::move(root)), cancel_(std::move(cancel)) {}
  // Cancelling comes before the call is passed on, so the wrapped client starts the walk with a
  // context that is already cancelled. The empty() check protects front().
  base::Error BulkWalkColumns(const base::Context& ctx, const std::vector<Column>& columns) override {
    if (!columns.empty() && columns.front().Root == root_) cancel_();
    return c_.BulkWalkColumns(ctx, columns);
  }
  // This and the remaining overrides only forward. A walk made through them does not trigger the
  // cancel, even when its root is the same.
  base::Error BulkWalk(const base::Context& ctx, std::string_view root, const VarbindHandler& fn) override {
    return c_.BulkWalk(ctx, root, fn);
  }
  void Close() override { c_.Close(); }
  base::Error Connect(const base::Context& ctx) override { return c_.Connect(ctx); }
  std::string EngineID() const override { return c_.EngineID(); }
  QueryMetadata Finalize(const QueryStatus& st, const base::Error& err) override {
    return c_.Finalize(st, err);
  }
  base::Result<std::vector<Varbind>> Get(const base::Context& ctx,
                                         const std::vector<std::string>& oids) override {
    return c_.Get(ctx, oids);
  }
  BatchedResult GetBatched(const base::Context& ctx, const std::vector<std::string>& oids) override {
    return c_.GetBatched(ctx, oids);
  }
  base::Result<std::vector<Varbind>> GetNext(const base::Context& ctx,
                                             const std::vector<std::string>& oids) override {
    return c_.GetNext(ctx, oids);
  }
  base::Error WalkTable(const base::Context& ctx, std::string_view root, const RowHandler& fn) override {
    return c_.WalkTable(ctx, root, fn);
  }
  base::Error WalkTableHashed(const base::Context& ctx, std::string_view root, int start,
                              const RowHandler& fn) override {
    return c_.WalkTableHashed(ctx, root, start, fn);
  }
  base::Error WalkTableOffsetKey(const base::Context& ctx, std::string_view root, int offset,
                                 const RowHandler& fn) override {
    return c_.WalkTableOffsetKey(ctx, root, offset, fn);
  }
  base::Error WalkTableSuffix(const base::Context& ctx, std::string_view root,
                              const SuffixRowHandler& fn) override {
    return c_.WalkTableSuffix(ctx, root, fn);
  }

 private:
  RunnerClient& c_;
  std::string root_;
  base::CancelFunc cancel_;
};

// Builds its client by hand instead of using import(), because it needs a cancellable context and
// the wrapper around the client.
TEST_F(DeviceImportTest, CancelledDuringASectionEndsTheImportAsACancellation) {
  auto client =
      NewClient(LoopbackClientConfig(sim_->port, "cisco", base::Duration(std::chrono::seconds(3)), 1));
  ASSERT_TRUE(client.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE((*client)->Connect(ctx).ok());
  // The address section's walk starts with ipAdEntIfIndex.
  CancelAtWalk c(**client, "1.3.6.1.2.1.4.20.1.2", cancel);
  std::vector<std::string> failed;
  ImportOutcome out = collectImport(ctx, c, EveryFlag(), 0, nullptr, "127.0.0.1", 0,
                                    [&](std::string_view f, const base::Error&) { failed.emplace_back(f); });
  EXPECT_TRUE(base::Is(out.Err, base::kCanceled)) << out.Err.message();
  // One failure only: the import stops at the cancelled section and does not go on to report each
  // later section as failed.
  EXPECT_EQ(failed, std::vector<std::string>{"addresses"});
  ASSERT_TRUE(out.Response.Status);
  // The status ends with the section that was cut off. The three sections before it keep their
  // pass, and those after it, routes among them, have no member at all.
  EXPECT_EQ(ToJson(*out.Response.Status).dump(),
            R"({"device_query_oid_support":"pass","device_query_extended_interface":"pass",)"
            R"("device_query_interfaces":"pass","device_query_addresses":"fail"})");
  EXPECT_FALSE(out.Response.Routes);
  // Work finished before the cancel is not lost: the interface entry is still in the state handed
  // back.
  EXPECT_NE(out.State.Interfaces, nullptr);
}

TEST_F(DeviceImportTest, UnknownCommunityFailsTheIdentityRead) {
  // The simulator has no data for this community and stays silent, so the read can only end by
  // timeout. A short timeout without retries keeps the test quick.
  const ClientConfig cc =
      LoopbackClientConfig(sim_->port, "nobody-here", base::Duration(std::chrono::milliseconds(300)), 0);
  auto client = NewClient(cc);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Connect(base::Context::Background()).ok());
  // 1161 is not the simulator's port. It shows that a port other than 0 is reported as given, even
  // when the import fails.
  ImportOutcome out =
      collectImport(base::Context::Background(), **client, EveryFlag(), 0, nullptr, "127.0.0.1", 1161, {});
  ASSERT_FALSE(out.Err.ok());
  EXPECT_TRUE(out.Err.message().starts_with("device_info: ")) << out.Err.message();
  EXPECT_EQ(out.Meta.Status, "ERROR_TIMEOUT");
  EXPECT_EQ(out.Response.Port, 1161);
}

// The collection type as the task layer runs it: registered runner, JSON
// answer, state handed back for the next run.
class DeviceImportRunnerTest : public DeviceImportTest {
 protected:
  // This hides the base class function of the same name, and gtest calls only this one, so the
  // base version has to be called explicitly to start the simulator. The lookup before registering
  // avoids a second registration when the set-up runs again in one process, as with
  // --gtest_repeat.
  static void SetUpTestSuite() {
    DeviceImportTest::SetUpTestSuite();
    if (FindSnmpRunner(kTypeName) == nullptr) RegisterDeviceImport();
  }

  // Builds a request as the task layer would pass it, aimed at the simulator. `typeParams` is the
  // raw JSON text with the flags, and `prev` is the state returned by an earlier run, empty for a
  // first one.
  SnmpCollectParams params(const std::string& community, const std::string& typeParams,
                           tasks::CollectorState prev = {}) {
    SnmpCollectParams p;
    p.Ci.Id = "ci-1";
    p.Target.Host = "127.0.0.1";
    p.Target.Port = sim_->port;
    p.Auth.Version = "2c";
    p.Auth.Community = community;
    // Defaults go in first and the test's own timeout is written over them. Tests that need other
    // limits change the returned object afterwards.
    p.Params.ApplyDefaultsIfUnset();
    p.Params.TimeoutMs = 2000;
    p.CollectionParams = base::RawJson(typeParams);
    p.PrevState = std::move(prev);
    return p;
  }
  // The lookup result is dereferenced unchecked, which relies on the registration in
  // SetUpTestSuite.
  tasks::CollectOutcome runOnce(const SnmpCollectParams& p) {
    return (*FindSnmpRunner(kTypeName))(base::Context::Background(), p);
  }
};

TEST_F(DeviceImportRunnerTest, AnswersOkAndHandsTheCacheToTheNextRun) {
  // The unknown member is there on purpose: the run must still answer OK.
  const std::string flags = R"({"device_query_interfaces":true,"topo_query_cdp":true,"unknown":1})";
  tasks::CollectOutcome first = runOnce(params("cisco", flags));
  ASSERT_EQ(first.Response.Status, "OK") << (first.Response.Error ? first.Response.Error->Message : "");
  ASSERT_NE(first.State, nullptr);
  auto doc = nlohmann::json::parse(first.Response.Data);
  EXPECT_EQ(doc["target"], "127.0.0.1");
  // Here the request's own port is reported, unlike the 161 that import() gets by passing 0.
  EXPECT_EQ(doc["port"], sim_->port);
  // nlohmann::json keeps object keys sorted, so this text is in alphabetical order and does not
  // check the order of members in the answer.
  EXPECT_EQ(doc["status"].dump(), R"({"device_query_interfaces":"pass","topo_query_cdp":"pass"})");
  // On a non-const document operator[] adds a null for a missing key, so an absent section fails
  // the comparison and does not crash.
  EXPECT_EQ(doc["interfaces"]["readFromCache"], false);
  EXPECT_EQ(doc["snmpMeta"]["status"], "OK");

  tasks::CollectOutcome second = runOnce(params("cisco", flags, first.State));
  ASSERT_EQ(second.Response.Status, "OK");
  doc = nlohmann::json::parse(second.Response.Data);
  EXPECT_EQ(doc["interfaces"]["readFromCache"], true);
  EXPECT_EQ(doc["cdp"]["readFromCache"], true);
  EXPECT_EQ(doc["interfaces"]["ifName"]["11048"], "Fa3/0/48");
}

TEST_F(DeviceImportRunnerTest, FailureAnswers) {
  // A string where a boolean is expected fails the decoding of the parameters. The answer then has
  // an error but neither data nor state.
  tasks::CollectOutcome bad = runOnce(params("cisco", R"({"device_query_interfaces":"yes"})"));
  EXPECT_EQ(bad.Response.Status, "FAILED");
  ASSERT_TRUE(bad.Response.Error);
  EXPECT_EQ(bad.Response.Error->Code, 594);
  EXPECT_TRUE(bad.Response.Error->Message.starts_with("device_import: params decode: "))
      << bad.Response.Error->Message;
  EXPECT_TRUE(bad.Response.Data.empty());
  EXPECT_EQ(bad.State, nullptr);

  // No flags are set, yet the run fails, because the identity is read in every case.
  SnmpCollectParams p = params("nobody-here", "{}");
  p.Params.TimeoutMs = 200;
  p.Params.Retries = 0;
  tasks::CollectOutcome silent = runOnce(p);
  EXPECT_EQ(silent.Response.Status, "FAILED");
  ASSERT_TRUE(silent.Response.Error);
  EXPECT_TRUE(silent.Response.Error->Message.starts_with("device_import: device_info: "))
      << silent.Response.Error->Message;
  // Unlike the decoding failure above, a device that does not answer still yields a document, and
  // its metadata says why the run failed.
  EXPECT_EQ(nlohmann::json::parse(silent.Response.Data)["snmpMeta"]["status"], "ERROR_TIMEOUT");
}

TEST_F(DeviceImportRunnerTest, EmbeddedImportCarriesTheCredential) {
  // The collection parameters are left empty because the flags are given as a separate argument
  // here.
  base::Result<DeviceImportResponse> r =
      RunEmbeddedImport(base::Context::Background(), params("lldp", ""), {.TopoQueryLldp = true}, 42);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->CredentialId, 42);
  EXPECT_EQ(ToJson(*r)["credentialId"], 42);
  EXPECT_EQ(r->SnmpMeta.Status, "OK");
  ASSERT_TRUE(r->Lldp);
  EXPECT_EQ(ToJson(*r->Lldp).dump(), expected("lldp-lldp"));

  // The context is cancelled before the call, and the caller gets an error result that can be
  // recognised as a cancellation, not a partly filled response.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Result<DeviceImportResponse> cancelled = RunEmbeddedImport(ctx, params("lldp", ""), {}, 42);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::device_import
