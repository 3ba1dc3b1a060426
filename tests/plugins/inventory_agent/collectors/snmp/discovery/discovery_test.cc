// The crawl over a network of stand-in devices: the per-target operations and the import are
// replaced through DiscoveryOps, so every case is a small map of devices and no socket is used.
#include "plugins/inventory_agent/collectors/snmp/discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/chan.h"
#include "base/thread_annotations.h"

namespace inventory_agent::collectors::snmp::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using json = nlohmann::ordered_json;

// A stand-in device: credentials are told apart by their community.
struct Device {
  std::string engineId;               // empty: does not answer SNMPv3 (the probe fails)
  std::set<std::string> communities;  // the credentials it accepts
  std::vector<std::string> nextHops;
  std::string rdns;
  // The import is still recorded before it fails, so imports() shows attempts and not successes.
  bool importFails = false;
};

// The network the operations see, and a record of what was asked of it.
class Network {
 public:
  // Filled before a run starts and then only looked up, which is why the operations read it from
  // several workers without taking mu_.
  std::map<std::string, Device> devices;

  // The operations capture this, so the Network must outlive the run that uses them and must not
  // be moved meanwhile.
  DiscoveryOps Ops() {
    DiscoveryOps ops;
    ops.probeEngineId = [this](const base::Context&, const std::string& a, uint16_t,
                               const SnmpSettings&) -> base::Result<std::string> {
      // Noted before the lookup, so a probe of an address with no device is recorded as well.
      note(probes_, a);
      const Device* d = find(a);
      if (!d || d->engineId.empty()) return base::Errorf("request timeout (after 2 retries)");
      return d->engineId;
    };
    ops.validateCredential = [this](const base::Context&, const std::string& a, uint16_t,
                                    const DiscoveryAuth& auth, const SnmpSettings&) {
      note(checks_, a + " " + auth.Community);
      const Device* d = find(a);
      // An empty base::Error means that the credential works; an unknown address and a wrong
      // community give the same timeout.
      return d && d->communities.contains(auth.Community) ? base::Error() : base::Errorf("request timeout");
    };
    ops.collectAllNextHops = [this](const base::Context&, const std::string& a, uint16_t,
                                    const DiscoveryAuth& auth, const SnmpSettings&,
                                    int) -> base::Result<NextHops> {
      note(hopReads_, a + " " + auth.Community);
      // Relies on the address being in devices. That holds for a target whose credential was
      // accepted, because validateCredential refuses addresses that are not there.
      return NextHops{find(a)->nextHops, false};
    };
    ops.resolveReverseDns = [this](const base::Context&, const std::string& a, base::Duration) {
      const Device* d = find(a);
      return d ? d->rdns : "";
    };
    ops.runEmbeddedImport = [this](const base::Context&,
                                   const EmbeddedImportRequest& r) -> base::Result<DiscoveredDevice> {
      note(imports_, fmt::format("{} {} {} routes={}", r.Address, r.Port, r.CollectionId,
                                 r.ImportConfig.DeviceQueryRoutes));
      if (find(r.Address)->importFails) return base::Errorf("snmp: sysName walk failed");
      DiscoveredDevice d;
      d.Target = r.Address;
      d.Port = r.Port;
      d.CredentialId = r.CredentialId;
      return d;
    };
    return ops;
  }

  // The records are multisets so that an address asked twice appears twice and breaks a comparison
  // that expects it once.
  std::multiset<std::string> probes() const { return get(probes_); }
  std::multiset<std::string> checks() const { return get(checks_); }
  std::multiset<std::string> hopReads() const { return get(hopReads_); }
  std::multiset<std::string> imports() const { return get(imports_); }

 private:
  const Device* find(const std::string& a) const {
    auto it = devices.find(a);
    return it == devices.end() ? nullptr : &it->second;
  }
  void note(std::multiset<std::string>& where, std::string what) {
    base::MutexLock lock(mu_);
    where.insert(std::move(what));
  }
  // Returns a copy made under the lock, so the caller can inspect it while workers go on adding
  // entries.
  std::multiset<std::string> get(const std::multiset<std::string>& s) const {
    base::MutexLock lock(mu_);
    return s;
  }
  mutable base::Mutex mu_;
  std::multiset<std::string> probes_, checks_, hopReads_, imports_;
};

// Log lines of one run.
class Lines final : public core::LogSink {
 public:
  base::Error Write(std::string_view line) override {
    base::MutexLock lock(mu_);
    // Copies the text, since the view is only known to be valid during the call.
    lines_.emplace_back(line);
    return base::Error();
  }
  base::Error Sync() override { return base::Error(); }
  std::vector<json> With(std::string_view msg) const {
    base::MutexLock lock(mu_);
    std::vector<json> out;
    for (const std::string& l : lines_) {
      // With exceptions turned off, a line that is not JSON parses to a discarded value, which the
      // is_object() check then skips. That check must come first, because value() throws on
      // anything but an object.
      json j = json::parse(l, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_;
};

// A collection's outcome with its data parsed.
struct DiscoveryAnswer {
  bool ok = false;
  std::string error;
  int64_t code = 0;
  json data;
  base::Error err;  // the cancellation handed to the task layer
};

// Runs one collection with the given JSON parameters and flattens its outcome for the tests.
// Without a logger or stats the run gets null for them, so callers that do not look at either can
// leave them out.
DiscoveryAnswer discover(const base::Context& ctx, std::string_view params, const DiscoveryOps& ops,
                         core::Logger* log = nullptr, CommandStats* stats = nullptr) {
  SnmpCollectParams p;
  p.Ci.Id = "ci-1";
  p.CollectionParams = base::RawJson(std::string(params));
  p.Params = SnmpParams{1000, 1, 10, 10, 5, 0};
  p.Logger = log;
  tasks::CollectOutcome out = RunDeviceDiscovery(ctx, p, ops, stats);
  DiscoveryAnswer a;
  a.ok = out.Response.Status == "OK";
  if (out.Response.Error) {
    a.error = out.Response.Error->Message;
    a.code = out.Response.Error->Code;
  }
  // A refused run carries no data, and a.data then stays null, which the parameter tests check.
  if (!out.Response.Data.empty()) a.data = json::parse(out.Response.Data);
  a.err = out.Err;
  return a;
}

// Id 0 leaves the member out of the JSON altogether, which is how a test describes a credential
// without an id.
json cred(int64_t id, const std::string& community) {
  json c = {{"auth", {{"version", "2c"}, {"community", community}}}};
  if (id != 0) c["id"] = id;
  return c;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Uses the fixture's network, log and counters. Tests that need untouched records call
  // discover() with a Network of their own.
  DiscoveryAnswer run(const json& params) {
    return discover(base::Context::Background(), params.dump(), net.Ops(), &log, &stats);
  }
  // The targets of the imported devices, in answer order.
  static std::vector<std::string> imported(const DiscoveryAnswer& a) {
    std::vector<std::string> out;
    // The answer has no "devices" member when nothing was imported, so a missing one reads as an
    // empty list.
    for (const json& d : a.data.value("devices", json::array())) out.push_back(d["target"]);
    return out;
  }
  static std::string status(const DiscoveryAnswer& a) { return a.data["snmpMeta"]["status"]; }

  Network net;
  Lines sink;
  // Declared after sink because members are constructed in declaration order and the logger is
  // given the sink.
  core::Logger log{"test", core::Level::kDebug, false, sink};
  CommandStats stats;
};

TEST_F(DiscoveryTest, FollowsNextHopsOnceEachWithinTheFilters) {
  // r1 -> r2, r3; r2 -> r3 (a second path), r4 (blacklisted); r3 -> r1 (a loop), r5.
  net.devices = {
      {"10.0.0.1", {"e1", {"pub"}, {"10.0.0.2", "10.0.0.3"}, "", false}},
      {"10.0.0.2", {"e2", {"pub"}, {"10.0.0.3", "10.9.0.4"}, "", false}},
      {"10.0.0.3", {"e3", {"pub"}, {"10.0.0.1", "10.0.0.5"}, "", false}},
      {"10.9.0.4", {"e4", {"pub"}, {}, "", false}},
      {"10.0.0.5", {"e5", {"pub"}, {}, "", false}},
  };
  // The seed is listed twice on purpose: together with the loop back from r3 it checks that a
  // known address is not queued again.
  DiscoveryAnswer a = run({{"targets", {"10.0.0.1", "10.0.0.1"}},
                           {"credentials", {cred(3, "pub")}},
                           {"blacklist", {"10.9.0.0/16"}},
                           {"maxHops", 5},
                           {"import", {{"device_query_routes", true}}}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(net.imports().count("10.0.0.1 161 ci-1 routes=true"), 1u);  // what the import is told
  EXPECT_THAT(imported(a), UnorderedElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"));
  EXPECT_THAT(net.probes(), UnorderedElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"));
  EXPECT_EQ(a.data["credentialIdsUsed"], json({3}));
  EXPECT_EQ(status(a), "OK");
  int blocked = 0;
  for (const json& l : sink.With("next hops enqueued")) blocked += l["n_blocked"].get<int>();
  EXPECT_EQ(blocked, 1);
}

TEST_F(DiscoveryTest, HopBudget) {
  net.devices = {
      {"10.0.0.1", {"e1", {"pub"}, {"10.0.0.2"}, "", false}},
      {"10.0.0.2", {"e2", {"pub"}, {"10.0.0.3"}, "", false}},
      {"10.0.0.3", {"e3", {"pub"}, {}, "", false}},
  };
  struct Case {
    int maxHops;
    std::vector<std::string> imported;
    std::multiset<std::string> hopReads;
  } cases[] = {
      {0, {"10.0.0.1"}, {}},
      {1, {"10.0.0.1", "10.0.0.2"}, {"10.0.0.1 pub"}},
      {2, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"10.0.0.1 pub", "10.0.0.2 pub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxHops);
    // A new Network for each case, so the recorded next hop reads start empty and do not add up
    // over the table.
    Network fresh;
    fresh.devices = net.devices;
    DiscoveryAnswer a = discover(
        base::Context::Background(),
        json({{"targets", {"10.0.0.1"}}, {"credentials", {cred(1, "pub")}}, {"maxHops", c.maxHops}}).dump(),
        fresh.Ops());
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(imported(a), c.imported);
    EXPECT_EQ(fresh.hopReads(), c.hopReads);
  }
}

TEST_F(DiscoveryTest, TargetCapMakesTheAnswerIncomplete) {
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    net.devices[host] = {"e", {"pub"}, {}, "", false};
  DiscoveryAnswer a = run({{"targets", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
                           {"credentials", {cred(1, "pub")}},
                           {"maxDiscoveredTargets", 2}});
  ASSERT_TRUE(a.ok) << a.error;
  // Only the number is checked here: two of the three seeds fit under the cap of 2. Reaching the
  // cap leaves the run successful but marks its status as incomplete.
  EXPECT_EQ(imported(a).size(), 2u);
  EXPECT_EQ(status(a), "ERROR_INCOMPLETE");
  EXPECT_EQ(a.data["snmpMeta"]["errorMessage"], "snmp: discovery target cap reached");
  EXPECT_EQ(sink.With("discovery queue cap reached; results are partial").size(), 1u);
}

TEST_F(DiscoveryTest, TheWholeAddressSpaceCostsOnlyTheCap) {
  DiscoveryAnswer a =
      run({{"targets", {"0.0.0.0/0"}}, {"credentials", {cred(1, "pub")}}, {"maxDiscoveredTargets", 3}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_THAT(net.probes(), UnorderedElementsAre("0.0.0.1", "0.0.0.2", "0.0.0.3"));
  EXPECT_EQ(status(a), "ERROR_INCOMPLETE");
}

TEST_F(DiscoveryTest, HugeBudgetsFromATaskAreBounded) {
  // A time budget past the clock's range, and a cap that would let the whole address space in.
  DiscoveryAnswer forever = run({{"targets", {"10.0.0.1"}}, {"discoveryTimeoutMs", INT64_MAX}});
  ASSERT_TRUE(forever.ok) << forever.error;
  EXPECT_EQ(status(forever), "OK");

  DeviceDiscoveryConfig cfg;
  // Checked on the configuration itself, since a real run with such a cap would be far too large
  // for a test.
  cfg.MaxDiscoveredTargets = INT32_MAX;
  cfg.ApplyDefaultsIfUnset();
  EXPECT_EQ(cfg.MaxDiscoveredTargets, kMaxDiscoveredTargetsCeiling);
}

TEST_F(DiscoveryTest, ScanModes) {
  net.devices = {
      {"10.0.0.1", {"80001f88", {}, {}, "sw1.lan", false}},  // answers the probe, refuses both credentials
      {"10.0.0.2", {"", {"pub"}, {}, "", false}},            // v2c only: no engine id
  };
  struct Case {
    const char* mode;
    std::vector<std::string> imported;
    json credentialless;
  } cases[] = {
      {"snmp_ping",
       {},
       json::array({{{"address", "10.0.0.1"}, {"engineId", "80001f88"}, {"rdns", "sw1.lan"}}})},
      {"exhaustive", {"10.0.0.2"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    DiscoveryAnswer a = run({{"targets", {"10.0.0.1", "10.0.0.2"}},
                             {"credentials", {cred(1, "pub"), cred(2, "priv")}},
                             {"scanMode", c.mode}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(imported(a), c.imported);
    // A missing member is turned into null so that it can be compared with the nullptr in the
    // table.
    EXPECT_EQ(a.data.contains("credentiallessDevices") ? a.data["credentiallessDevices"] : json(),
              c.credentialless);
  }
}

// The first device accepts c9 and c12, the second only c0. Scanning with "all" tries the whole
// list and keeps the first match, 9, as the credential and 12 as an additional one.
TEST_F(DiscoveryTest, CredentialStrategies) {
  net.devices = {{"10.0.0.1", {"e1", {"c9", "c12"}, {"10.0.0.2"}, "", false}},
                 {"10.0.0.2", {"e2", {"c0"}, {}, "", false}}};
  DiscoveryAnswer all = run({{"targets", {"10.0.0.1"}},
                             {"credentials", {cred(7, "c7"), cred(9, "c9"), cred(12, "c12"), cred(0, "c0")}},
                             {"credentialScan", "all"},
                             {"maxHops", 1}});
  ASSERT_TRUE(all.ok) << all.error;
  ASSERT_EQ(all.data["devices"].size(), 2u);
  // The two devices may come in either order, so the first router is picked by its target.
  const json& r1 =
      all.data["devices"][0]["target"] == "10.0.0.1" ? all.data["devices"][0] : all.data["devices"][1];
  EXPECT_EQ(r1["credentialId"], 9);
  EXPECT_EQ(r1["additionalCredentialIds"], json({12}));
  // Credential 0 opened 10.0.0.2 but is in no id list.
  EXPECT_EQ(all.data["credentialIdsUsed"], json({9, 12}));
  EXPECT_EQ(net.hopReads(), std::multiset<std::string>{"10.0.0.1 c9"});
  // No import settings were given here, so the route query stays off.
  EXPECT_EQ(net.imports().count("10.0.0.1 161 ci-1 routes=false"), 1u);

  Network first;
  // Copies the devices only, leaving the records empty so that the checks below belong to this
  // run.
  first.devices = net.devices;
  DiscoveryAnswer hit = discover(
      base::Context::Background(),
      json({{"targets", {"10.0.0.1"}}, {"credentials", {cred(7, "c7"), cred(9, "c9"), cred(12, "c12")}}})
          .dump(),
      first.Ops());
  ASSERT_TRUE(hit.ok);
  // Without credentialScan the run stops at the first match: c7 is refused, c9 works and c12 is
  // never tried, so there is no additional id to report.
  EXPECT_EQ(first.checks(), (std::multiset<std::string>{"10.0.0.1 c7", "10.0.0.1 c9"}));
  EXPECT_FALSE(hit.data["devices"][0].contains("additionalCredentialIds"));
  EXPECT_EQ(hit.data["credentialIdsUsed"], json({9}));
}

TEST_F(DiscoveryTest, AFailedImportDropsTheDeviceButCountsTheCredential) {
  net.devices = {{"10.0.0.1", {"e1", {"pub"}, {}, "", true}}};
  DiscoveryAnswer a = run({{"targets", {"10.0.0.1"}}, {"credentials", {cred(4, "pub")}}});
  ASSERT_TRUE(a.ok);
  EXPECT_FALSE(a.data.contains("devices"));
  // The device did accept a credential, so a failed import must not move it to the list of devices
  // without one.
  EXPECT_FALSE(a.data.contains("credentiallessDevices"));
  EXPECT_EQ(a.data["credentialIdsUsed"], json({4}));
  EXPECT_EQ(sink.With("authenticated target dropped: embedded import failed").size(), 1u);
}

TEST_F(DiscoveryTest, EmptyTargetsAnswerOk) {
  DiscoveryAnswer a = run(json::object());
  ASSERT_TRUE(a.ok);
  // A run with nothing to do still counts as one request and one success, unlike refused
  // parameters, which are not counted.
  EXPECT_EQ(stats.Requests, 1u);
  EXPECT_EQ(stats.Success, 1u);
  EXPECT_EQ(status(a), "OK");
  EXPECT_FALSE(a.data.contains("devices"));
  EXPECT_TRUE(a.data.contains("sampleTimestampMs"));
}

// Validation and decoding both happen before any target is contacted. The same network and
// counters serve all the cases, so the two checks at the end cover the whole table.
TEST_F(DiscoveryTest, BadParametersAreRefusedBeforeTheRun) {
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {R"({"maxHops": -1})", "device_discovery: config validation: snmp: maxHops must be >= 0"},
      {R"({"discoveryTimeoutMs": -1})",
       "device_discovery: config validation: snmp: discoveryTimeoutMs must be >= 0"},
      {R"({"maxNextHopsPerDevice": -1})",
       "device_discovery: config validation: snmp: maxNextHopsPerDevice must be >= 0"},
      {R"({"maxDiscoveredTargets": -1})",
       "device_discovery: config validation: snmp: maxDiscoveredTargets must be >= 0"},
      {R"({"scanMode": "arp"})", "device_discovery: config validation: snmp: unsupported scanMode \"arp\""},
      {R"({"credentialScan": "best"})",
       "device_discovery: config validation: snmp: unsupported credentialScan \"best\""},
      {R"({"credentials": [{"id": 1, "auth": {"community": "public"}}]})",
       "device_discovery: config validation: snmp: unsupported version \"\""},
      {R"({"credentials": [{"id": 1, "auth": {"version": "2c"}}]})",
       "device_discovery: config validation: snmp: community is required for SNMPv2c"},
      {R"({"credentials": [{"id": 1, "auth": {"version": "3", "community": "x", "v3": {"securityName": "u"}}}]})",
       "device_discovery: config validation: snmp: community must be empty for SNMPv3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    DiscoveryAnswer a = discover(base::Context::Background(), c.params, net.Ops(), nullptr, &stats);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, 594);
    EXPECT_EQ(a.error, c.want);
    EXPECT_TRUE(a.data.is_null());
  }
  // Broken JSON, a string where a list belongs, and a number too large for maxHops. Only the start
  // of the message is compared, because the rest comes from the decoder.
  for (const char* bad : {"{", R"({"targets": "10.0.0.1"})", R"({"maxHops": 1e12})"}) {
    DiscoveryAnswer a = discover(base::Context::Background(), bad, net.Ops(), nullptr, &stats);
    EXPECT_THAT(a.error, ::testing::StartsWith("device_discovery: params decode: ")) << bad;
    EXPECT_EQ(a.code, 594);
  }
  EXPECT_THAT(net.probes(), IsEmpty());
  EXPECT_EQ(stats.Requests, 0u);  // refused parameters are not counted
}

// The worker count is the seeds times the worst time per target, divided by 90% of the budget,
// rounded up and held between 8 and 256. A target costs timeout * (retries + 1) = 15 * 3 = 45 s
// and 60 s leaves 54 s, so 1000 seeds need 833.3, rounded to 834 and cut to 256; 10 seeds need
// 8.3, so 9; 3 seeds need 2.5, so 3, raised to 8.
TEST(SizeWorkers, FromTheTimeBudget) {
  struct Case {
    int maxHops;
    int64_t budgetMs;
    int timeoutMs, retries;
    size_t seeds;
    int want;
  } cases[] = {
      {0, 60000, 15000, 2, 1000, 256},  // computed 834
      {0, 60000, 15000, 2, 10, 9},     {0, 60000, 15000, 2, 3, 8},
      {0, 60000, 0, 0, 10, 9},       // unset timeout and retries: 15 s and 2
      {0, 0, 15000, 2, 3, 256},      // no budget
      {1, 60000, 15000, 2, 3, 256},  // next hops can add targets
      {0, 60000, 15000, 2, 0, 8},
  };
  Lines sink;
  core::Logger logger("test", core::Level::kDebug, false, sink);
  RunLogger log(&logger, "device_discovery", "ci-1", "");
  for (const Case& c : cases) {
    DeviceDiscoveryConfig cfg;
    cfg.MaxHops = c.maxHops;
    cfg.DiscoveryTimeoutMs = c.budgetMs;
    SnmpSettings s;
    s.TimeoutMs = c.timeoutMs;
    s.Retries = c.retries;
    WorkerSizing w = SizeWorkers(cfg, s, c.seeds, log);
    EXPECT_EQ(w.workers, c.want) << c.seeds << " seeds";
    // The queue holds two targets per worker, after the limits have been applied.
    EXPECT_EQ(w.queueSize, 2 * w.workers);
  }
  std::vector<json> sized = sink.With("sized discovery workers");
  ASSERT_FALSE(sized.empty());
  // The first line belongs to the first case, and it logs the computed value from before the upper
  // limit.
  EXPECT_EQ(sized[0]["computed"], 834);
  EXPECT_EQ(sized[0]["tau_worst_sec"], 45);
  EXPECT_EQ(sized[0]["budget_sec"], 54);
}

TEST(DiscoveryCancel, StopsEveryWorkerAndReportsTheCancellation) {
  // Every probe blocks until its context ends; the run is cancelled once all workers are busy.
  constexpr int kWorkers = 8;
  std::atomic<int> running{0};
  // The capacity is well above the 254 seeds, so Put cannot block a worker even if more start than
  // the test expects.
  base::Chan<int> started(1024);
  DiscoveryOps ops;
  ops.probeEngineId = [&](const base::Context& ctx, const std::string&, uint16_t,
                          const SnmpSettings&) -> base::Result<std::string> {
    // Raised before the channel is written, so a start that the test has received is already
    // counted in running.
    running++;
    (void)started.Put(base::Context::Background(), 1);
    (void)ctx.Sleep(std::chrono::hours(1));
    running--;
    return ctx.Err();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  DiscoveryAnswer a;
  CommandStats stats;
  // The init-capture gives the thread its own copy of ctx, which also avoids capturing a
  // structured binding directly, something C++17 does not allow.
  std::thread runner([&, ctx = ctx] {
    // A /24 gives 254 seeds, and an hour leaves 3240 s. Even at 45 s per target that needs only
    // 3.5 workers, so the lower limit of 8 applies, matching kWorkers.
    a = discover(ctx, R"({"targets": ["10.0.0.0/24"], "discoveryTimeoutMs": 3600000})", ops, nullptr, &stats);
  });
  // Waits until all eight workers are inside a probe; cancelling earlier could end the run before
  // they were busy and prove less.
  for (int i = 0; i < kWorkers; i++) {
    int one = 0;
    ASSERT_TRUE(started.Take(base::Context::Background(), one).ok());
  }
  cancel();
  // The thread writes a and stats, so they may be read only after the join.
  runner.join();
  EXPECT_TRUE(base::Is(a.err, base::kCanceled));
  EXPECT_EQ(stats.FailedCancel, 1u);
  EXPECT_EQ(running.load(), 0);  // every worker returned before the run did
  EXPECT_EQ(started.Len(), 0u);  // and no ninth target was started: 254 seeds / 8 workers
}

TEST(DiscoveryCancel, AnEndedContextNeverStarts) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Network net;
  DiscoveryAnswer a = discover(ctx, R"({"targets": ["10.0.0.1"]})", net.Ops());
  EXPECT_TRUE(base::Is(a.err, base::kCanceled));
  // The context is checked before the first target is taken, so not one probe goes out.
  EXPECT_THAT(net.probes(), IsEmpty());
}

TEST(DiscoveryCancel, AnExpiredTaskDeadlineFailsWithTheMetadata) {
  // The deadline is the current time, so it has passed by the time the run looks at it.
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), base::Clock::now());
  Network net;
  CommandStats stats;
  DiscoveryAnswer a = discover(ctx, R"({"targets": ["10.0.0.1"]})", net.Ops(), nullptr, &stats);
  cancel();
  EXPECT_EQ(stats.Failed, 1u);
  // Unlike a cancellation, an expired deadline is not handed to the task layer through err. It is
  // an ordinary failure in the response, counted in Failed and not in FailedCancel.
  EXPECT_TRUE(a.err.ok());
  EXPECT_EQ(a.error, "device_discovery: context deadline exceeded");
  // The metadata is filled in even though the run failed, and its message lacks the
  // "device_discovery: " prefix that the response error carries.
  EXPECT_EQ(a.data["snmpMeta"]["status"], "ERROR_OTHER");
  EXPECT_EQ(a.data["snmpMeta"]["errorMessage"], "context deadline exceeded");
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp::discovery
