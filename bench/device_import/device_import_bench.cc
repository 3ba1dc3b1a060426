// The device import at scale, beside snmpbulkwalk on the same device. A network
// namespace gets N interfaces (veth pairs, 10,000 by default), two addresses,
// a default route and snmpd serving them with a fixed ifTableLastChange (Linux
// snmpd reports 0, which would never let the interface cache hit). Then:
//   - a first import with every flag (nothing cached),
//   - a second import handed the first one's state (the interface table is
//     served from the cache),
//   - snmpbulkwalk walking, one after another, the tables the import reads
//     that hold rows on this device.
// The imports use the query client exactly as a collection builds it (the
// default request tuning and the per-client caps). It prints wall time,
// client CPU time, peak resident memory above the figure before the run (this
// process; for snmpbulkwalk its children's largest) and SNMP requests (PDUs)
// of each, the requests of every section in both imports, and the ratios the
// targets are stated in.
//
//   device_import_bench [--interfaces N]
// Needs root (network namespaces) and snmpd, snmpbulkwalk.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "tests/integration/device_import/import_client.h"
#include "tests/support/netns/netns.h"
#include "tests/support/netns/snmpd.h"

namespace {

namespace fs = std::filesystem;
namespace di = inventory_agent::collectors::snmp::device_import;
namespace snmp = inventory_agent::collectors::snmp;
using Clock = std::chrono::steady_clock;

struct Figures {
  double wallS = 0, cpuS = 0, peakMb = 0;
  uint64_t requests = 0;
  std::vector<std::pair<std::string, uint64_t>> sections;  // requests per section, in run order
};

double cpuOf(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double maxRssMb(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss / 1024.0;
}
// Current resident size of this process.
double rssMb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1048576.0);
}

// Kept at namespace scope so that std::exit (die) still stops snmpd, deletes
// the namespace and removes the work directory.
struct WorkDir {
  fs::path path;
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
} gDir;
std::unique_ptr<test::netns::Namespace> gNs;  // destroyed before gDir

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "device_import_bench: %s\n", why.c_str());
  std::exit(1);
}

// One import inside the namespace. Peak memory: the process's peak above its
// resident size before the run (the peak only rises, so the first run's
// figure is the meaningful one).
Figures importOnce(test::netns::Namespace& ns, const di::ImportState* prev, di::ImportState& state,
                   size_t& nIf) {
  Figures f;
  const double rssBefore = rssMb();
  const double cpuBefore = cpuOf(RUSAGE_SELF);
  const auto t0 = Clock::now();
  base::Error err = ns.RunIn([&]() -> base::Error {
    snmp::SnmpCollectParams params;
    params.Target.Host = "127.0.0.1";
    params.Auth.Community = "public";
    params.Params.ApplyDefaultsIfUnset();
    auto client = snmp::NewClientFromParams(params);
    if (!client.ok()) return client.error();
    if (base::Error e = (*client)->Connect(base::Context::Background()); !e.ok()) return e;
    const snmp::Client& counted = **client;
    auto closeSection = [&] {
      if (!f.sections.empty()) f.sections.back().second = counted.PdusSent() - f.sections.back().second;
    };
    di::ImportOutcome out = di::collectImport(
        base::Context::Background(), **client, device_import_it::EveryFlag(), 0, prev, "127.0.0.1", 161,
        [](std::string_view feature, const base::Error& e) {
          std::fprintf(stderr, "section %.*s failed: %s\n", int(feature.size()), feature.data(),
                       e.message().c_str());
        },
        [&](std::string_view feature) {
          closeSection();
          f.sections.emplace_back(std::string(feature), counted.PdusSent());
        });
    closeSection();
    f.requests = counted.PdusSent();
    (*client)->Close();
    if (!out.Err.ok()) return out.Err;
    nIf = out.Response.Interfaces ? out.Response.Interfaces->IfName.size() : 0;
    state = std::move(out.State);
    return {};
  });
  if (!err.ok()) die("import: " + err.message());
  f.wallS = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpuS = cpuOf(RUSAGE_SELF) - cpuBefore;
  f.peakMb = maxRssMb(RUSAGE_SELF) - rssBefore;
  return f;
}

// snmpbulkwalk of every table with rows here, one after another; its requests
// are counted as one GETBULK per 25 rows printed plus the one that ends the walk.
Figures bulkwalks(test::netns::Namespace& ns) {
  const std::vector<std::string> roots = {"1.3.6.1.2.1.31.1.5",
                                          "1.3.6.1.2.1.31.1.1.1.15",
                                          "1.3.6.1.2.1.2.2.1.5",
                                          "1.3.6.1.2.1.2.2.1.6",
                                          "1.3.6.1.2.1.2.2.1.3",
                                          "1.3.6.1.2.1.31.1.1.1.1",
                                          "1.3.6.1.2.1.31.1.1.1.18",
                                          "1.3.6.1.2.1.2.2.1.2",
                                          "1.3.6.1.2.1.31.1.2.1.3",
                                          "1.3.6.1.2.1.4.20.1.2",
                                          "1.3.6.1.2.1.4.20.1.1",
                                          "1.3.6.1.2.1.4.20.1.3",
                                          "1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0"};
  Figures f;
  const double cpuBefore = cpuOf(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  for (const std::string& root : roots) {
    test::netns::RunOutput r = test::netns::Run({"ip", "netns", "exec", ns.name(), "snmpbulkwalk", "-v2c",
                                                 "-cpublic", "-Cr25", "-On", "-t5", "127.0.0.1", root});
    if (r.exitCode != 0) die("snmpbulkwalk " + root + ": " + r.out);
    uint64_t rows = 0;
    for (char c : r.out) rows += c == '\n';
    f.requests += rows / 25 + 1;
  }
  f.wallS = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpuS = cpuOf(RUSAGE_CHILDREN) - cpuBefore;
  f.peakMb = maxRssMb(RUSAGE_CHILDREN);
  return f;
}

// snmpd re-reads every interface when a table's cache expires (after a few
// seconds), which takes seconds for 10,000 of them: the runs would measure
// snmpd, not its clients. The interface caches are made to last, then filled.
void fillSnmpdCaches(test::netns::Namespace& ns) {
  const auto t0 = Clock::now();
  for (const char* table : {"1.3.6.1.2.1.2.2", "1.3.6.1.2.1.31.1.1", "1.3.6.1.2.1.31.1.2"}) {
    (void)test::netns::Run({"ip", "netns", "exec", ns.name(), "snmpset", "-v2c", "-cbenchset", "-t", "1800",
                            "-r", "0", "127.0.0.1", std::string("1.3.6.1.4.1.8072.1.5.3.1.2.") + table, "i",
                            "3600"});
  }
  (void)test::netns::Run({"ip", "netns", "exec", ns.name(), "snmpgetnext", "-v2c", "-cpublic", "-t", "1800",
                          "-r", "0", "127.0.0.1", "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.31.1.1.1.1",
                          "1.3.6.1.2.1.31.1.2.1.3"});
  std::printf("snmpd caches filled: %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  std::fflush(stdout);
}

void print(const char* name, const Figures& f) {
  std::printf("%-22s wall %7.3f s  cpu %7.3f s  peak %7.1f MB  requests %6llu\n", name, f.wallS, f.cpuS,
              f.peakMb, static_cast<unsigned long long>(f.requests));
}

// The two imports' requests side by side, section by section (both run the same sections in the same order).
void printSections(const Figures& first, const Figures& cached) {
  std::printf("%-22s %8s %8s\n", "requests by section", "first", "cached");
  for (size_t i = 0; i < first.sections.size() && i < cached.sections.size(); ++i) {
    std::printf("  %-20s %8llu %8llu\n", first.sections[i].first.c_str(),
                static_cast<unsigned long long>(first.sections[i].second),
                static_cast<unsigned long long>(cached.sections[i].second));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int interfaces = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--interfaces") == 0) interfaces = std::atoi(argv[i + 1]);
  }
  if (std::string why = test::netns::Unavailable(); !why.empty()) die(why);
  auto created = test::netns::Namespace::Create("dibench");
  if (!created.ok()) die(created.error().message());
  gNs = std::move(*created);
  test::netns::Namespace& ns = *gNs;
  std::printf("creating %d interfaces...\n", interfaces);
  std::fflush(stdout);
  if (auto err = ns.DisableIpv6(); !err.ok()) die(err.message());
  if (auto err = ns.AddBulk("veth", "x", interfaces); !err.ok()) die(err.message());
  if (auto err = ns.AddVeth("va", "vb"); !err.ok()) die(err.message());
  for (const char* ifn : {"va", "vb"}) {
    if (auto err = ns.SetUp(ifn); !err.ok()) die(err.message());
  }
  if (auto err = ns.AddAddress("va", "192.0.2.1/24"); !err.ok()) die(err.message());
  if (auto err = ns.AddAddress("vb", "198.51.100.1/24"); !err.ok()) die(err.message());
  if (auto err = ns.AddRoute("default", "192.0.2.254"); !err.ok()) die(err.message());
  gDir.path = fs::temp_directory_path() / ("device_import_bench." + std::to_string(getpid()));
  const fs::path& dir = gDir.path;
  fs::create_directories(dir);
  // snmpd's Ethernet table loads in time that grows with the square of the
  // interfaces; the device is served without it (no EtherLike-MIB).
  auto snmpd = test::netns::StartSnmpdIn(
      ns, dir, "public", "override .1.3.6.1.2.1.31.1.5.0 timeticks 4242\nrwcommunity benchset 127.0.0.1\n",
      std::chrono::minutes(10), {"-I", "-dot3StatsTable"});
  if (!snmpd.ok()) die(snmpd.error().message());
  fillSnmpdCaches(ns);

  di::ImportState first, second;
  size_t n1 = 0, n2 = 0;
  const Figures a = importOnce(ns, nullptr, first, n1);
  const Figures b = importOnce(ns, &first, second, n2);
  const Figures w = bulkwalks(ns);
  std::printf("interfaces reported: first %zu, cached %zu\n", n1, n2);
  print("import, first run", a);
  print("import, cached run", b);
  print("snmpbulkwalk, tables", w);
  printSections(a, b);
  std::printf(
      "first/bulkwalk wall %.2f (target <= 1), cpu %.2f (target <= 0.5); "
      "first/cached requests %.1f (target >= 10); first run peak %.1f MB (target < 60)\n",
      a.wallS / w.wallS, a.cpuS / w.cpuS, double(a.requests) / double(b.requests ? b.requests : 1), a.peakMb);
  return 0;
}
