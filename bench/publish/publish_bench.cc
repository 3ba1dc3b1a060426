// Result delivery through the real Publisher to backend-sim on loopback.
//
// For a tiny result (the placeholder collector's) and an interface_metrics
// result of 48 interfaces, N messages are queued, the publisher is started and
// drained, and the run prints requests per second, the publisher's CPU per
// request (the process's CPU while only its worker runs) and backend-sim's CPU
// per request; the messages come encoded, as a finished task job hands them
// over, and the encoding's own CPU is printed apart. Beside it, in the same rounds, a bare libcurl loop posts
// the same bodies one at a time on one keep-alive connection: the ceiling of the wire and of the peer.
// Medians over the rounds, runs interleaved.
//
//   publish_bench [N per run, default 2000] [rounds, default 5]
// backend-sim writes a records file, as in the fleet benchmark and the soak.
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/thread_ctx.h"
#include "plugins/inventory_agent/collectors/panorama/panorama_collector.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "plugins/inventory_agent/collectors/snmp/query_metadata.h"
#include "plugins/inventory_agent/tasks/publisher.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"

namespace {

using namespace inventory_agent;
using Clock = std::chrono::steady_clock;

double ProcessCpuSec() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double PidCpuSec(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Fields after the name start at "state" (3); utime is 14, stime 15.
  double ticks = std::atof(f.at(11).c_str()) + std::atof(f.at(12).c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The document an interface_metrics run of a 48-port switch sends, with
// counters and deltas of realistic magnitude.
std::string InterfaceDocument() {
  namespace im = collectors::snmp::interface_metrics;
  im::InterfaceMetricsResponse r{.Target = "10.20.30.40",
                                 .Port = 161,
                                 .SampleTimestampMs = 1766311200123,
                                 .UptimeCentis = 863421977,
                                 .Interfaces = {}};
  for (uint32_t i = 1; i <= 48; ++i) {
    im::InterfaceMetricsRow row{};
    row.IfIndex = i;
    row.Mtu = 1500;
    row.SpeedBps = 1000000000;
    row.AdminStatus = 1;
    row.OperStatus = i % 5 == 0 ? 2 : 1;
    row.DuplexStatus = 3;
    row.ConnectorPresent = true;
    row.LastChangeCentis = 12345 + i;
    uint64_t base = 987654321012ULL * i;
    for (im::MetricCounters* c : {&row.Octets, &row.Packets, &row.UnicastPackets, &row.MulticastPackets,
                                  &row.BroadcastPackets, &row.Errors, &row.Discards}) {
      *c = {.InAbs = base, .OutAbs = base / 3, .InDelta = base % 997654, .OutDelta = base % 454321};
      base /= 7;
    }
    r.Interfaces.push_back(row);
  }
  auto doc = nlohmann::ordered_json::parse(im::ResponseText(r));
  collectors::snmp::QueryMetadata meta{};
  doc["snmpMeta"] = collectors::snmp::QueryMetadataJson(meta);
  return doc.dump();
}

std::vector<tasks::CollectionItemResponse> Results(const std::string& taskId, const std::string& data) {
  return {{.Id = "c-" + taskId, .Time = 1766311200456, .Status = "OK", .Data = data, .Error = {}}};
}

// A finished launch's message as the task job hands it over: encoded on the
// side-job worker.
tasks::PublishMessage Message(const std::string& taskId, const std::string& data) {
  auto results = Results(taskId, data);
  auto body = tasks::EncodeTaskResponse(taskId, results);
  return tasks::MakePublishMessage(taskId, std::move(results), std::move(body));
}

// CPU per message of that encoding, which the side-job workers spend in
// parallel (microseconds).
double EncodeUsPerMessage(const std::string& data, size_t n) {
  std::vector<std::vector<tasks::CollectionItemResponse>> lists;
  for (size_t i = 0; i < n; ++i) lists.push_back(Results("task-" + std::to_string(i), data));
  double cpu0 = ProcessCpuSec();
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i)
    bytes += tasks::EncodeTaskResponse("task-" + std::to_string(i), lists[i])->size();
  double us = (ProcessCpuSec() - cpu0) * 1e6 / static_cast<double>(n);
  return bytes > 0 ? us : 0;
}

struct Figure {
  double rps = 0;
  double cpuUsPerReq = 0;  // this process
  double simUsPerReq = 0;  // backend-sim
  uint64_t failed = 0;
};

struct Bench {
  testing::BackendSimProcess& sim;
  common::CloudHttpClient& client;
  std::string jwt;
  size_t n;

  std::string Url() const {
    return sim.BaseUrl() + "/data/unified-inventory/api/v2/inventory/remote-collection/data/42";
  }

  Figure RunPublisher(const std::string& data) {
    auto tctx = core::NewThreadCtx(0, core::SideJobMgrConf{.NumWorkers = 0});
    tasks::TasksPublisherConfig cfg;
    cfg.SetDefault("42");
    cfg.TargetURL.Host = "127.0.0.1";
    cfg.TargetURL.Port = static_cast<uint32_t>(sim.port());
    auto p = tasks::NewPublisher(
        {.ThreadCtx = tctx.get(),
         .AgentId = "42",
         .HttpClient = &client,
         .Initial = tasks::PublisherConfigUpdateMessage{common::CommonConfig{false, jwt}, cfg}});
    if (!p.ok()) {
      std::fprintf(stderr, "publisher: %s\n", p.error().message().c_str());
      std::exit(1);
    }
    for (size_t i = 0; i < n; ++i) (*p)->Enqueue(Message("task-" + std::to_string(i), data));
    double sim0 = PidCpuSec(sim.pid()), cpu0 = ProcessCpuSec();
    auto t0 = Clock::now();
    (*p)->Start();
    (*p)->Drain(std::chrono::minutes(5));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Figure f{.rps = static_cast<double>(n) / secs,
             .cpuUsPerReq = (ProcessCpuSec() - cpu0) * 1e6 / static_cast<double>(n),
             .simUsPerReq = (PidCpuSec(sim.pid()) - sim0) * 1e6 / static_cast<double>(n),
             .failed = (*p)->counters().publishFailed};
    (*p)->Close();
    p->reset();
    tctx->Delete();
    return f;
  }

  // The same bodies, already encoded, posted one at a time by bare libcurl.
  Figure RunPeer(const std::string& data) {
    std::vector<std::string> bodies;
    bodies.reserve(n);
    for (size_t i = 0; i < n; ++i) bodies.push_back(*Message("task-" + std::to_string(i), data).body);
    CURL* e = curl_easy_init();
    curl_slist* h = nullptr;
    h = curl_slist_append(h, ("Authorization: Bearer " + jwt).c_str());
    h = curl_slist_append(h, "Content-Type: application/json");
    h = curl_slist_append(h, "Expect:");
    std::string url = Url();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t m, void*) { return s * m; });
    uint64_t failed = 0;
    double sim0 = PidCpuSec(sim.pid()), cpu0 = ProcessCpuSec();
    auto t0 = Clock::now();
    for (const std::string& b : bodies) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
      long status = 0;
      if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      failed += status == 200 ? 0 : 1;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Figure f{.rps = static_cast<double>(n) / secs,
             .cpuUsPerReq = (ProcessCpuSec() - cpu0) * 1e6 / static_cast<double>(n),
             .simUsPerReq = (PidCpuSec(sim.pid()) - sim0) * 1e6 / static_cast<double>(n),
             .failed = failed};
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
    return f;
  }
};

// The machine's load: figures taken on a busy machine are slower.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  n = std::clamp<size_t>(n, 1, tasks::kPublishQueueCapacity);
  auto dir = std::filesystem::temp_directory_path() / ("publish_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  testing::BackendSimProcess sim;
  testing::BackendSimOptions opts{.identityFile = testing::WriteIdentityFile("42", "bench-token"),
                                  .configFile = {},
                                  .recordsFile = (dir / "records.jsonl").string()};
  if (auto err = sim.Start(opts); !err.ok()) {
    std::fprintf(stderr, "cannot start backend-sim: %s\n", err.message().c_str());
    return 1;
  }
  common::CloudHttpClient client;
  if (!client.Init("tcp").ok()) return 1;
  Bench bench{sim, client, sim.Jwt(), n};

  struct Payload {
    const char* name;
    std::string data;
  } payloads[] = {{"tiny", collectors::panorama::kDummyResponse}, {"interfaces48", InterfaceDocument()}};
  std::printf("load average %s\n", LoadAverage().c_str());
  std::printf("N=%zu per run, %d rounds, medians; body bytes: tiny %zu, interfaces48 %zu\n", n, rounds,
              Message("task-0", payloads[0].data).body->size(),
              Message("task-0", payloads[1].data).body->size());
  std::printf("%-14s %-10s %10s %14s %16s %7s\n", "payload", "sender", "req/s", "sender us/req",
              "backend us/req", "failed");
  for (const Payload& pl : payloads) {
    std::vector<double> rps[2], cpu[2], simCpu[2];
    uint64_t failed[2] = {0, 0};
    for (int r = 0; r < rounds; ++r) {
      for (int which = 0; which < 2; ++which) {
        Figure f = which == 0 ? bench.RunPublisher(pl.data) : bench.RunPeer(pl.data);
        rps[which].push_back(f.rps);
        cpu[which].push_back(f.cpuUsPerReq);
        simCpu[which].push_back(f.simUsPerReq);
        failed[which] += f.failed;
        (void)sim.Control("DELETE", "/sim/records");
      }
    }
    for (int which = 0; which < 2; ++which) {
      std::printf("%-14s %-10s %10.0f %14.1f %16.1f %7llu\n", pl.name, which == 0 ? "publisher" : "libcurl",
                  Median(rps[which]), Median(cpu[which]), Median(simCpu[which]),
                  static_cast<unsigned long long>(failed[which]));
    }
    std::printf("%-14s %-10s encoding on the side-job worker: %.1f us CPU per message\n", pl.name, "",
                EncodeUsPerMessage(pl.data, n));
    std::fflush(stdout);
  }
  std::printf("load average %s\n", LoadAverage().c_str());
  client.Close();  // backend-sim waits for idle keep-alive connections when it stops
  sim.Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
