// Fetches a small (512 B) and a 10 MiB body from a local server through the
// URL collector, from 1 and from 64 concurrent collections, and prints
// requests per second, CPU per request and peak memory beside curl's
// command-line tool fetching the same URLs with --parallel in one process in
// the same run. Each figure is the median of the repetitions.
//
//   url_bench [repetitions, default 5] [case, e.g. big/1: only that body and concurrency]
//
// CPU is user + system time of the fetching process only (the server is a
// process of its own). Peak memory is the resident high-water mark during the
// run: for the collector the whole bench process (reset before each run), for
// curl its own process (sampled every 2 ms). The collector keeps each body in memory, as the
// collection's data; curl writes to /dev/null.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/inventory_agent/collectors/url/url_collector.h"
#include "tests/integration/http/http_peers.h"
#include "tests/support/local_peers.h"

extern char** environ;

namespace {

namespace url = inventory_agent::collectors::url;
namespace tasks = inventory_agent::tasks;
using Clock = std::chrono::steady_clock;

struct Figure {
  double rps = 0, cpuUsPerReq = 0, peakMiB = 0;
  long failures = 0;
};

double CpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The resident high-water mark of a process in KiB, from its /proc status.
long PeakRssKiB(const std::string& status = "/proc/self/status") {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

Figure RunCollector(const std::string& target, int concurrency, int requests) {
  inventory_agent::common::HttpTransport client;
  client.Init(url::UrlClientSettings());
  url::UrlCounters counters;
  core::Logger& log = core::GetOrCreateLogger("tasks", core::Level::kWarn);
  std::string params = R"({"url":")" + target + R"(","method":"GET"})";
  std::atomic<long> failures{0};
  ResetPeakRss();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < concurrency; ++t) {
    pool.emplace_back([&, n = requests / concurrency] {
      tasks::CollectionItem ci{"bench", "c", url::kType, base::RawJson(params)};
      tasks::Target tgt;
      tasks::Auth auth;
      for (int i = 0; i < n; ++i) {
        auto c = url::NewUrlCollector({ci, tgt, auth, log, nullptr, base::RealTimeSource()},
                                      {.client = client, .counters = counters});
        if (!c.ok() || (*c)->Collect(base::Context::Background()).Response.Status != "OK") failures++;
      }
    });
  }
  for (auto& t : pool) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  return {requests / wall, (CpuSeconds(after) - CpuSeconds(before)) * 1e6 / requests, PeakRssKiB() / 1024.0,
          failures.load()};
}

Figure RunCurl(const std::string& curl, const std::string& target, int concurrency, int requests) {
  std::vector<std::string> args = {
      curl,         "--silent",       "--fail",
      "--parallel", "--parallel-max", std::to_string(concurrency),
      "--output",   "/dev/null",      target + "?i=[1-" + std::to_string(requests) + "]"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);  // the progress meter
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {.failures = requests};
  // The child's own rusage peak would include this process's pages from
  // before its exec, so its high-water mark is read from /proc while it runs.
  std::atomic<bool> exited{false};
  long peakKiB = 0;
  std::thread watcher([&] {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    while (!exited) {
      if (long v = PeakRssKiB(path); v > 0) peakKiB = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  exited = true;
  watcher.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {requests / wall, CpuSeconds(r) * 1e6 / requests, peakKiB / 1024.0, ok ? 0 : requests};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Print(const char* body, int concurrency, const char* who, const std::vector<Figure>& runs) {
  std::vector<double> rps, cpu, mem;
  long failures = 0;
  for (const auto& f : runs) {
    rps.push_back(f.rps);
    cpu.push_back(f.cpuUsPerReq);
    mem.push_back(f.peakMiB);
    failures += f.failures;
  }
  std::printf("%-6s %4d  %-10s %12.0f %14.1f %12.1f %9ld\n", body, concurrency, who, Median(rps), Median(cpu),
              Median(mem), failures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  std::string curl = test::FindProgram("curl");
  if (curl.empty()) {
    std::fprintf(stderr, "url_bench: curl is not installed\n");
    return 1;
  }
  test::http::PeerProcess server;
  std::string self = argv[0];
  std::string serverPath = self.substr(0, self.rfind('/') + 1) + "url_bench_server";
  if (auto err = server.Start({serverPath}, true); !err.ok()) {
    std::fprintf(stderr, "url_bench: %s\n", err.message().c_str());
    return 1;
  }
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::printf("median of %d runs; body limit %zu MiB\n", reps, url::kMaxBodyBytes >> 20);
  std::printf("%-6s %4s  %-10s %12s %14s %12s %9s\n", "body", "conc", "client", "req/s", "CPU us/req",
              "peak MiB", "failures");
  struct Case {
    const char* name;
    int concurrency, requests;
  } cases[] = {{"small", 1, 2000}, {"small", 64, 6400}, {"big", 1, 100}, {"big", 64, 640}};
  for (const auto& c : cases) {
    if (!only.empty() && only != std::string(c.name) + "/" + std::to_string(c.concurrency)) continue;
    std::string target = base + "/" + c.name;
    std::vector<Figure> ours, theirs;
    for (int i = 0; i < reps; ++i) {
      ours.push_back(RunCollector(target, c.concurrency, c.requests));
      theirs.push_back(RunCurl(curl, target, c.concurrency, c.requests));
    }
    Print(c.name, c.concurrency, "collector", ours);
    Print(c.name, c.concurrency, "curl", theirs);
  }
  return 0;
}
