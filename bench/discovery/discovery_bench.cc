// Discovery benchmarks over namespaces (root needed):
//
//   discovery_bench sweep     a /22 in which five addresses answer and the rest are dropped
//                             in a namespace: wall time against the bound the worker count,
//                             timeout and retries give, CPU time and peak memory
//   discovery_bench topology  a tree of 100 routers, each its own snmpd, crawled from the
//                             root: devices per second, CPU time and peak memory
//
// Each mode is its own run, so that the peak memory is that mode's.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "plugins/inventory_agent/collectors/snmp/discovery/discovery.h"
#include "tests/integration/discovery/routed_topology.h"

namespace {

namespace snmp = inventory_agent::collectors::snmp;
namespace disc = inventory_agent::collectors::snmp::discovery;
using json = nlohmann::ordered_json;

constexpr int64_t kTimeoutMs = 500;
constexpr int64_t kRetries = 1;

// User plus system time of this process alone: RUSAGE_SELF leaves out child processes.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Linux reports this high-water mark in KiB, and it never falls during the life of the process.
long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Run {
  json answer;
  double wallSec = 0, cpuSec = 0;
};

// One discovery from the first node's namespace.
Run discover(discovery_test::RoutedTopology& t, const json& params) {
  snmp::SnmpCollectParams p;
  p.Ci.Id = "bench";
  p.CollectionParams = base::RawJson(params.dump());
  p.Params = snmp::SnmpParams{kTimeoutMs, kRetries, 40, 25, 40, 0};
  disc::DiscoveryOps ops = disc::NetworkOps(snmp::DefaultClientFactory());
  // Reverse lookups are replaced by a function that returns at once, so the timings do not depend
  // on a name server.
  ops.resolveReverseDns = [](const base::Context&, const std::string&, base::Duration) {
    return std::string();
  };
  Run r;
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  inventory_agent::tasks::CollectOutcome out;
  (void)t.ns(0).RunIn([&] {
    // The outcome is handed out through the captured variable, since the closure itself can only
    // return an error.
    out = disc::RunDeviceDiscovery(base::Context::Background(), p, ops, nullptr);
    return base::Error();
  });
  r.wallSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpuSec = cpuSeconds() - cpu0;
  if (!out.Response.Data.empty()) r.answer = json::parse(out.Response.Data);
  return r;
}

// Measures how long silent addresses hold up a scan. The exit code depends on the number of
// devices found; the time bound is only printed for comparison.
int sweep(const std::filesystem::path& dir) {
  // agent - sink; the sink owns five addresses of the /22 and drops the rest (no forwarding).
  auto t =
      discovery_test::RoutedTopology::Build({{"agent", "10.60.0.1"}, {"sink", "10.60.0.2"}}, {{0, 1}}, dir);
  if (!t.ok()) return fmt::print(stderr, "setup: {}\n", t.error().message()), 1;
  auto& topo = **t;
  const std::vector<std::string> answering = {"10.50.0.10", "10.50.1.20", "10.50.2.30", "10.50.3.40",
                                              "10.50.3.41"};
  // A /32 makes just that one address local to the sink. Putting the whole /22 on lo would make
  // Linux answer for every address in it.
  for (const std::string& a : answering) {
    if (base::Error err = topo.ns(1).AddAddress("lo", a + "/32"); !err.ok()) return 1;
  }
  // Sends the whole range to the sink, including the addresses nobody owns. With onlink the kernel
  // accepts the gateway without checking that it is directly reachable on that interface.
  if (!topo.ns(0).Ip({"route", "add", "10.50.0.0/22", "via", "10.60.0.2", "dev", "l0sink", "onlink"}).ok()) {
    return fmt::print(stderr, "routes failed\n"), 1;
  }
  (void)test::netns::Run(
      {"ip", "netns", "exec", topo.ns(1).name(), "sysctl", "-qw", "net.ipv4.ip_forward=0"});
  if (base::Error err = topo.StartSnmpd(1, "rocommunity bench default\n"); !err.ok()) {
    return fmt::print(stderr, "snmpd: {}\n", err.message()), 1;
  }
  json params = {
      {"targets", {"10.50.0.0/22"}},
      {"import",
       {{"device_query_interfaces", true}, {"device_query_addresses", true}, {"device_query_routes", true}}},
      {"credentials", {{{"id", 1}, {"auth", {{"version", "2c"}, {"community", "bench"}}}}}}};
  Run r = discover(topo, params);
  // A /22 holds 1024 addresses, and leaving out the network and broadcast addresses gives 1022.
  const size_t n = 1022, workers = disc::kMaxWorkers;
  // Time one silent target occupies a worker: the first try and each retry wait a full timeout, so
  // 500 ms * (1 + 1) gives 1 s.
  const double tau = static_cast<double>(kTimeoutMs * (kRetries + 1)) / 1000;
  // The silent targets are worked off in rounds of one per worker, each lasting tau. With 100
  // workers, for example, 1017 silent targets would need ceil(10.17) = 11 rounds, or 11 s. The
  // cast to double matters, as integer division would drop the last partial round before ceil sees
  // it. Time spent on the answering devices is not included, so the wall time can exceed the
  // bound.
  const double bound = std::ceil(static_cast<double>(n - answering.size()) / workers) * tau;
  const size_t found = r.answer.value("devices", json::array()).size();
  fmt::print("sweep /22: {} targets, {} answering, {} imported, {} workers, timeout {} ms, retries {}\n", n,
             answering.size(), found, workers, kTimeoutMs, kRetries);
  fmt::print("  wall {:.2f} s, bound {:.2f} s ({:+.1f} %), cpu {:.2f} s, peak rss {} MB\n", r.wallSec, bound,
             (r.wallSec / bound - 1) * 100, r.cpuSec, peakRssKb() / 1024);
  return found == answering.size() ? 0 : 1;
}

// Builds the tree, starts an snmpd in every router, and only then times a crawl that is given r1
// alone and has to find the others from there.
int tree(const std::filesystem::path& dir) {
  constexpr int kRouters = 100;
  // The agent takes index 0, so router r sits at index r in nodes, which the links and the
  // StartSnmpd calls rely on.
  std::vector<discovery_test::NodeDef> nodes = {{"agent", "10.70.255.1"}};
  std::vector<std::pair<int, int>> links = {{0, 1}};
  for (int r = 1; r <= kRouters; r++) {
    nodes.push_back({fmt::format("r{}", r), fmt::format("10.70.{}.{}", r / 250, r % 250 + 1)});
    if (r > 1) links.push_back({r / 2, r});  // a binary tree under r1
  }
  const auto s0 = std::chrono::steady_clock::now();
  auto t = discovery_test::RoutedTopology::Build(nodes, links, dir);
  if (!t.ok()) return fmt::print(stderr, "setup: {}\n", t.error().message()), 1;
  for (int r = 1; r <= kRouters; r++) {
    if (base::Error err = (*t)->StartSnmpd(r, "rocommunity bench default\n"); !err.ok()) {
      return fmt::print(stderr, "snmpd r{}: {}\n", r, err.message()), 1;
    }
  }
  fmt::print("topology: {} routers up in {:.1f} s\n", kRouters,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
  // The hop limit has to exceed the depth of the tree, or the crawl would stop short: r100 is six
  // links below r1, by way of 50, 25, 12, 6 and 3. The agent is linked to r1 but gets no snmpd, so
  // it is blacklisted to keep the crawl from trying it.
  json params = {
      {"targets", {nodes[1].id}},
      {"import",
       {{"device_query_interfaces", true}, {"device_query_addresses", true}, {"device_query_routes", true}}},
      {"maxHops", 20},
      {"blacklist", {nodes[0].id}},
      {"credentials", {{{"id", 1}, {"auth", {{"version", "2c"}, {"community", "bench"}}}}}}};
  Run r = discover(**t, params);
  const size_t found = r.answer.value("devices", json::array()).size();
  fmt::print("  {} devices in {:.2f} s: {:.1f} devices/s, cpu {:.2f} s, peak rss {} MB\n", found, r.wallSec,
             static_cast<double>(found) / r.wallSec, r.cpuSec, peakRssKb() / 1024);
  // A crawl that misses even one router fails the run, since its devices per second would not
  // describe the full tree.
  return found == kRouters ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Checked before anything is created, so a machine that cannot make namespaces exits with the
  // reason and nothing to clean up.
  if (std::string why = test::netns::Unavailable(); !why.empty()) {
    fmt::print(stderr, "discovery_bench: {}\n", why);
    return 2;
  }
  // The process id keeps runs going on at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("discovery-bench-{}", getpid());
  // Both modes return 0 or 1, so a 2 left here means that neither name matched.
  int rc = 2;
  if (mode == "sweep") rc = sweep(dir);
  if (mode == "topology") rc = tree(dir);
  if (rc == 2) fmt::print(stderr, "usage: discovery_bench sweep|topology\n");
  // The topology is local to the mode's function, so it has been destroyed by the time its
  // directory is removed.
  std::filesystem::remove_all(dir);
  return rc;
}
