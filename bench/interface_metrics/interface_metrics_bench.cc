// interface_metrics at scale, beside prometheus-snmp-exporter on the same
// device. A network namespace gets N interfaces (veth pairs, 10,000 by
// default) and snmpd serving them; then, R times each:
//   - the agent's way: one task of interface_metrics collections, run one
//     after another through the "SNMP" collector as a task job runs them,
//     each with at most 1,200 interfaces (the most that fit the client's
//     1,000 GETs of 40 OIDs), carrying each collection's snapshot to the next
//     round so that deltas are computed from the second round on;
//   - snmp_exporter scraping a module that walks the same 33 columns and
//     sysUpTime.
// It prints, per side, the median over the rounds of wall time, client CPU
// time, peak resident memory (the agent's above its idle figure, measured in
// this process; the exporter's whole process) and SNMP requests, then the
// ratios. The agent's requests are also compared with the number of GETs the
// batching needs.
//
//   interface_metrics_bench [--interfaces N] [--rounds R]
// Needs root (network namespaces), snmpd and prometheus-snmp-exporter.
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "tests/integration/interface_metrics/collect.h"
#include "tests/support/local_peers.h"
#include "tests/support/netns/netns.h"
#include "tests/support/netns/snmpd.h"

namespace {

namespace fs = std::filesystem;
namespace ifm = inventory_agent::collectors::snmp::interface_metrics;
using Clock = std::chrono::steady_clock;
using test::netns::Namespace;

constexpr size_t kMaxPerCollection = 1200;
constexpr int kOidsPerGet = 40;
constexpr uint16_t kExporterPort = 9116;

struct Figures {
  double wallS = 0, cpuS = 0, peakMb = 0;
  uint64_t requests = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double selfCpuS() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A "VmRSS:"-style line of /proc/<pid>/status, in MB.
double statusMb(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

double processCpuS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream f(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Figures median(std::vector<Figures> v) {
  auto mid = [&](auto field) {
    std::vector<double> xs;
    for (const auto& f : v) xs.push_back(static_cast<double>(f.*field));
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
  };
  Figures m;
  m.wallS = mid(&Figures::wallS);
  m.cpuS = mid(&Figures::cpuS);
  m.peakMb = mid(&Figures::peakMb);
  m.requests = static_cast<uint64_t>(mid(&Figures::requests));
  return m;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "interface_metrics_bench: %s\n", what.c_str());
  std::exit(1);
}

// The interface indexes of the namespace, lo excluded.
std::vector<uint32_t> interfaceIndices(Namespace& ns) {
  std::vector<uint32_t> out;
  (void)ns.RunIn([&]() -> base::Error {
    struct if_nameindex* all = if_nameindex();
    for (struct if_nameindex* i = all; i != nullptr && i->if_index != 0; ++i) {
      if (std::strcmp(i->if_name, "lo") != 0) out.push_back(i->if_index);
    }
    if_freenameindex(all);
    return {};
  });
  std::sort(out.begin(), out.end());
  return out;
}

// The exporter module: sysUpTime and a walk of each column, every column a
// metric labelled by ifIndex.
std::string exporterModule() {
  std::string walk, metrics;
  for (const ifm::IfColumn& c : ifm::kIfColumns) {
    const std::string object(c.Object);
    const bool counter =
        object.find("Octets") != std::string::npos || object.find("Pkts") != std::string::npos ||
        object.find("Errors") != std::string::npos || object.find("Discards") != std::string::npos ||
        object.find("UnknownProtos") != std::string::npos;
    walk += "  - " + std::string(c.Oid) + "\n";
    metrics += "  - name: " + object + "\n    oid: " + std::string(c.Oid) +
               "\n    type: " + (counter ? "counter" : "gauge") +
               "\n    indexes:\n    - labelname: ifIndex\n      type: gauge\n";
  }
  return "ifmetrics:\n  version: 2\n  auth:\n    community: public\n  max_repetitions: 25\n  retries: 2\n"
         "  timeout: 15s\n  get:\n  - 1.3.6.1.2.1.1.3.0\n  walk:\n" +
         walk + "  metrics:\n  - name: sysUpTime\n    oid: 1.3.6.1.2.1.1.3\n    type: gauge\n" + metrics;
}

// One HTTP GET from inside the namespace; the body.
std::string httpGet(Namespace& ns, const std::string& path) {
  return test::netns::Run({"ip", "netns", "exec", ns.name(), "curl", "-s", "--max-time", "900", "-H",
                           "X-Prometheus-Scrape-Timeout-Seconds: 900",
                           "http://127.0.0.1:" + std::to_string(kExporterPort) + path})
      .out;
}

uint64_t metricValue(const std::string& body, const std::string& name) {
  size_t at = body.find("\n" + name + " ");
  return at == std::string::npos ? 0 : std::stoull(body.substr(at + name.size() + 2));
}

size_t countSamples(const std::string& body, const std::string& name) {
  size_t n = 0;
  for (size_t at = body.find("\n" + name + "{"); at != std::string::npos;
       at = body.find("\n" + name + "{", at + 1))
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also into a file
  int interfaces = 10000, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--interfaces") == 0) interfaces = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  interfaces += interfaces % 2;
  if (std::string why = test::netns::Unavailable(); !why.empty()) die(why);
  const std::string exporter = test::FindProgram("prometheus-snmp-exporter");
  if (exporter.empty()) die("prometheus-snmp-exporter is not installed");

  std::printf("setting up %d interfaces and snmpd in a namespace...\n", interfaces);
  auto made = Namespace::Create("ifm-bench");
  if (!made.ok()) die(made.error().message());
  Namespace& ns = **made;
  if (auto err = ns.DisableIpv6(); !err.ok()) die(err.message());
  auto t0 = Clock::now();
  if (auto err = ns.AddBulk("veth", "x", interfaces); !err.ok()) die(err.message());
  std::printf("  links: %.1f s\n", seconds(Clock::now() - t0));
  const fs::path dir = fs::temp_directory_path() / ("ifm-bench-" + ns.name());
  t0 = Clock::now();
  // snmpd's Ethernet table loads in time that grows with the square of the
  // interfaces (a full link dump per interface): tens of minutes for 10,000.
  // The device is served without it, as a device lacking EtherLike-MIB; both
  // clients still ask for dot3StatsDuplexStatus.
  auto snmpd = test::netns::StartSnmpdIn(ns, dir, "public", "rwcommunity benchset 127.0.0.1",
                                         std::chrono::minutes(10), {"-I", "-dot3StatsTable"});
  if (!snmpd.ok()) die(snmpd.error().message());
  std::printf("  snmpd answering: %.1f s\n", seconds(Clock::now() - t0));
  // snmpd re-reads every interface when its interface table's cache expires
  // (after 3 s), which takes seconds for 10,000 of them: it would measure
  // snmpd, not its clients. The cache is made to last, then filled once.
  t0 = Clock::now();
  (void)test::netns::Run({"ip", "netns", "exec", ns.name(), "snmpset", "-v2c", "-cbenchset", "-t", "1800",
                          "-r", "0", "127.0.0.1", "1.3.6.1.4.1.8072.1.5.3.1.2.1.3.6.1.2.1.2.2", "i", "3600"});
  (void)test::netns::Run({"ip", "netns", "exec", ns.name(), "snmpget", "-v2c", "-cpublic", "-t", "1800", "-r",
                          "0", "127.0.0.1", "1.3.6.1.2.1.2.2.1.4.1", "1.3.6.1.2.1.31.1.1.1.6.1"});
  std::printf("  snmpd caches filled: %.1f s\n", seconds(Clock::now() - t0));
  const std::vector<uint32_t> indices = interfaceIndices(ns);

  // The task's collections and the GETs their lists need.
  std::vector<std::vector<uint32_t>> chunks;
  uint64_t neededGets = 0;
  for (size_t at = 0; at < indices.size(); at += kMaxPerCollection) {
    chunks.emplace_back(indices.begin() + at,
                        indices.begin() + std::min(indices.size(), at + kMaxPerCollection));
    neededGets += (1 + ifm::kColumnsPerInterface * chunks.back().size() + kOidsPerGet - 1) / kOidsPerGet;
  }
  std::vector<interface_metrics_it::Collection> collections;
  for (size_t i = 0; i < chunks.size(); ++i) collections.emplace_back("127.0.0.1", 161, "public");

  std::vector<Figures> agent, peer;
  const double idleMb = statusMb("self", "VmRSS:");
  for (int r = 0; r < rounds; ++r) {
    std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS starts again from now
    Figures f;
    size_t rows = 0, withDeltas = 0;
    (void)ns.RunIn([&]() -> base::Error {
      for (size_t i = 0; i < chunks.size(); ++i) {
        // Only the collection counts: reading its document back here is the
        // benchmark's own work.
        const double cpu0 = selfCpuS();
        const auto w0 = Clock::now();
        auto out = collections[i].RunIndices(chunks[i]);
        f.wallS += seconds(Clock::now() - w0);
        f.cpuS += selfCpuS() - cpu0;
        if (out.Response.Status != "OK") {
          die("collection failed: " + (out.Response.Error ? out.Response.Error->Message : out.Err.message()));
        }
        auto doc = nlohmann::json::parse(out.Response.Data);
        f.requests += doc["snmpMeta"]["requestCount"].get<uint64_t>();
        rows += doc["interfaces"].size();
        for (const auto& row : doc["interfaces"]) withDeltas += row["octets"].contains("inDelta") ? 1 : 0;
      }
      return {};
    });
    f.peakMb = statusMb("self", "VmHWM:") - idleMb;
    std::printf(
        "  agent round %d: %zu rows (%zu with deltas), %.2f s wall, %.3f s CPU, %.1f MB peak above idle, "
        "%llu requests\n",
        r + 1, rows, withDeltas, f.wallS, f.cpuS, f.peakMb, static_cast<unsigned long long>(f.requests));
    agent.push_back(f);
  }

  { std::ofstream(dir / "snmp.yml") << exporterModule(); }
  auto pid = ns.Spawn({exporter, "--config.file=" + (dir / "snmp.yml").string(),
                       "--web.listen-address=127.0.0.1:" + std::to_string(kExporterPort)},
                      (dir / "exporter.log").string());
  if (!pid.ok()) die(pid.error().message());
  for (int i = 0; i < 100 && httpGet(ns, "/metrics").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string exporterPid = std::to_string(*pid);
  for (int r = 0; r < rounds; ++r) {
    Figures f;
    const double cpu0 = processCpuS(*pid);
    const auto w0 = Clock::now();
    const std::string body = httpGet(ns, "/snmp?module=ifmetrics&target=127.0.0.1");
    f.wallS = seconds(Clock::now() - w0);
    f.cpuS = processCpuS(*pid) - cpu0;
    f.peakMb = statusMb(exporterPid, "VmHWM:");
    f.requests = metricValue(body, "snmp_scrape_packets_sent");
    std::printf(
        "  exporter round %d: %zu rows, %.2f s wall, %.3f s CPU, %.1f MB peak (process), %llu requests\n",
        r + 1, countSamples(body, "ifHCInOctets"), f.wallS, f.cpuS, f.peakMb,
        static_cast<unsigned long long>(f.requests));
    peer.push_back(f);
  }
  ns.Stop(*pid);

  const Figures a = median(agent), p = median(peer);
  std::printf("\ninterface_metrics, %zu interfaces, %zu collections, median of %d rounds\n", indices.size(),
              chunks.size(), rounds);
  std::printf("%-28s %10s %12s %16s %10s\n", "", "wall s", "client CPU s", "peak memory MB", "requests");
  std::printf("%-28s %10.2f %12.3f %16.1f %10llu\n", "agent (interface_metrics)", a.wallS, a.cpuS, a.peakMb,
              static_cast<unsigned long long>(a.requests));
  std::printf("%-28s %10.2f %12.3f %16.1f %10llu\n", "prometheus-snmp-exporter", p.wallS, p.cpuS, p.peakMb,
              static_cast<unsigned long long>(p.requests));
  std::printf(
      "agent/exporter: CPU %.3f (target <= 0.1), wall %.2f; agent memory above idle %.1f MB (target < 30); "
      "agent requests %llu for %llu GETs needed\n",
      p.cpuS > 0 ? a.cpuS / p.cpuS : 0.0, p.wallS > 0 ? a.wallS / p.wallS : 0.0, a.peakMb,
      static_cast<unsigned long long>(a.requests), static_cast<unsigned long long>(neededGets));
  fs::remove_all(dir);
  return 0;
}
