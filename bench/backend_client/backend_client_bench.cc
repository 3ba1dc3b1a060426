// Posts small JSON bodies through CloudHttpClient to backend-sim on loopback,
// from 1 and from 8 threads, and prints requests per second and how many TCP
// connections backend-sim accepted. Beside it, cpp-httplib's own keep-alive
// client from one thread as the peer figure.
//
//   backend_client_bench [seconds per run, default 2]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "plugins/inventory_agent/common/http_client.h"
#include "tests/plugins/inventory_agent/common/backend_sim_process.h"

namespace {

using inventory_agent::common::CloudHttpClient;
using inventory_agent::common::HttpRequest;
using inventory_agent::testing::BackendSimProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/data/unified-inventory/api/v2/inventory/remote-collection/data/1";
constexpr const char* kBody = R"({"id":"bench","data":[{"a":1,"b":"two"}]})";

// Reads the running total of accepted connections from the simulator, so callers take it before
// and after a run and use the difference.
int Connections(BackendSimProcess& sim) {
  return sim.Control("GET", "/sim/stats")->at("connections").get<int>();
}

struct Figure {
  double rps;
  int connections;
  long failures;
};

Figure RunClient(BackendSimProcess& sim, CloudHttpClient& client, const std::string& jwt, int threads,
                 double secs) {
  // One request is built before the threads start and is shared by reference, so it must stay
  // unchanged while they run.
  HttpRequest req;
  req.url = sim.BaseUrl() + kPath;
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Authorization", "Bearer " + jwt);
  req.body = kBody;
  int before = Connections(sim);
  std::atomic<long> done{0}, failed{0};
  // The deadline is checked only between requests. A request under way when it passes still
  // finishes and is counted, which is why the rate divides by the time measured after the joins
  // and not by secs.
  auto end = Clock::now() + std::chrono::duration<double>(secs);
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (Clock::now() < end) {
        auto r = client.Do(base::Context::Background(), req);
        (r.ok() && r->status == 200 ? done : failed)++;
      }
    });
  }
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The 1 taken off is the closing stats query's own connection, which assumes Control connects
  // anew for each call. With 5 before the run and 8 opened by it, that query reads 14, and 14 - 5
  // - 1 gives 8.
  return {static_cast<double>(done.load()) / elapsed, Connections(sim) - before - 1, failed.load()};
}

Figure RunPeer(BackendSimProcess& sim, const std::string& jwt, double secs) {
  int before = Connections(sim);
  // The client is created after the first count, so the connection it opens falls inside the
  // measured difference.
  httplib::Client cli("127.0.0.1", sim.port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  httplib::Headers headers = {{"Authorization", "Bearer " + jwt}};
  long done = 0, failed = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(secs);
  while (Clock::now() < end) {
    // The result is tested before its status is read, because a transport error leaves no response
    // to look at.
    auto r = cli.Post(kPath, headers, kBody, "application/json");
    (r && r->status == 200 ? done : failed)++;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(done) / elapsed, Connections(sim) - before - 1, failed};
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  BackendSimProcess sim;
  if (auto err = sim.Start(); !err.ok()) {
    std::fprintf(stderr, "cannot start backend-sim: %s\n", err.message().c_str());
    return 1;
  }
  std::string jwt = sim.Control("GET", "/sim/jwt")->at("jwt").get<std::string>();
  // Both runs share this client, so a connection still open from the 1-thread run does not count
  // as new in the 8-thread run.
  CloudHttpClient client;
  if (auto err = client.Init("tcp"); !err.ok()) return 1;

  std::printf("%-34s %12s %12s %9s\n", "run", "req/s", "connections", "failures");
  for (int threads : {1, 8}) {
    Figure f = RunClient(sim, client, jwt, threads, secs);
    std::printf("CloudHttpClient %d thread(s)%*s %12.0f %12d %9ld\n", threads, threads == 1 ? 7 : 7, "",
                f.rps, f.connections, f.failures);
    // The peer uses one thread, so it is set against the 1-thread figure only.
    if (threads == 1) {
      Figure p = RunPeer(sim, jwt, secs);
      std::printf("peer cpp-httplib Client, 1 thread  %12.0f %12d %9ld\n", p.rps, p.connections, p.failures);
      std::printf("ratio CloudHttpClient / peer       %12.2f\n", f.rps / p.rps);
    }
  }
  return 0;
}
