// The device import at scale, beside snmpbulkwalk on the same device. A network
// namespace gets N interfaces (veth pairs, 10,000 by default), two addresses,
// a default route and snmpd serving them with a fixed ifTableLastChange (Linux
// snmpd reports 0, which would never let the interface cache hit). Then:
//   - a first import with every flag (nothing cached),
//   - a second import handed the first one's state (the interface table is
//     served from the cache),
//   - snmpbulkwalk walking, one after another, the tables the import reads
//     that hold rows on this device.
// It prints wall time, client CPU time, peak resident memory above the
// figure before the run (this process; for snmpbulkwalk its children's
// largest) and SNMP requests of each, and the ratios the targets are stated in.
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
#include <vector>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"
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
    const snmp::ClientConfig cc =
        device_import_it::LoopbackClientConfig(161, "public", base::Duration(std::chrono::seconds(5)), 1);
    auto client = snmp::NewClient(cc);
    if (!client.ok()) return client.error();
    if (base::Error e = (*client)->Connect(base::Context::Background()); !e.ok()) return e;
    di::ImportOutcome out =
        di::collectImport(base::Context::Background(), **client, device_import_it::EveryFlag(), 0, prev,
                          "127.0.0.1", 161, [](std::string_view feature, const base::Error& e) {
                            std::fprintf(stderr, "section %.*s failed: %s\n", int(feature.size()),
                                         feature.data(), e.message().c_str());
                          });
    f.requests = (*client)->PdusSent();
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

void print(const char* name, const Figures& f) {
  std::printf("%-22s wall %7.3f s  cpu %7.3f s  peak %7.1f MB  requests %6llu\n", name, f.wallS, f.cpuS,
              f.peakMb, static_cast<unsigned long long>(f.requests));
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
  auto snmpd = test::netns::StartSnmpdIn(ns, dir, "public", "override .1.3.6.1.2.1.31.1.5.0 timeticks 4242\n",
                                         std::chrono::seconds(300));
  if (!snmpd.ok()) die(snmpd.error().message());

  di::ImportState first, second;
  size_t n1 = 0, n2 = 0;
  const Figures a = importOnce(ns, nullptr, first, n1);
  const Figures b = importOnce(ns, &first, second, n2);
  const Figures w = bulkwalks(ns);
  std::printf("interfaces reported: first %zu, cached %zu\n", n1, n2);
  print("import, first run", a);
  print("import, cached run", b);
  print("snmpbulkwalk, tables", w);
  std::printf(
      "first/bulkwalk wall %.2f (target <= 1), cpu %.2f (target <= 0.5); "
      "first/cached requests %.1f (target >= 10); first run peak %.1f MB (target < 60)\n",
      a.wallS / w.wallS, a.cpuS / w.cpuS, double(a.requests) / double(b.requests ? b.requests : 1), a.peakMb);
  return 0;
}
