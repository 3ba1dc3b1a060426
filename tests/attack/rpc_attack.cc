// The attacks on the control interface, at their full size, against the real
// transport and main loop in this process: 1,000 idle connections (half of
// them kept alive after a request) and 100 senders trickling one byte a second
// stay open while fresh clients call `ping`; then a 100 MB chunked body and a
// small gzip-encoded body that inflates to half a gigabyte. Prints the fresh
// clients' latency, what each body got, the peak resident memory and how long
// the shutdown took with every connection still open.
//
// Exits 1 when the server is starved (median `ping` over 1 s, or a client not
// answered within 5 s), when a body is not refused with 413, or when peak
// memory grows by more than 1 GiB: bounds far above a healthy server's
// figures, there to catch a broken one, not to measure it.
//
//   rpc_attack   (run by ctest, label "attack")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compress/gzip.h"
#include "core/http_cmds.h"
#include "core/rpc_base_cmds.h"
#include "core/thread_ctx.h"
#include "tests/support/loopback_tcp.h"

namespace {

using Clock = std::chrono::steady_clock;
using jsonrpc::Json;

constexpr int kIdle = 1000, kSlow = 100, kFreshCalls = 30;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A loopback connection whose reads give up after 5 s.
struct Conn : test::LoopbackConn {
  explicit Conn(uint16_t port) : test::LoopbackConn(port, 5) {}
};

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "VmHWM:" && in >> kb) return kb;
  }
  return 0;
}

struct Latency {
  double median = 0, max = 0;
  int failed = 0;
};

// Fresh clients, one connection each, while the held connections stay open.
Latency freshCalls(uint16_t port, const std::string& path, const std::string& body) {
  std::vector<double> ms;
  Latency l;
  for (int i = 0; i < kFreshCalls; i++) {
    auto t = Clock::now();
    Conn c(port);
    if (!c.connected() || !c.send(post(path, "", body)) || c.readAnswer() != 200) l.failed++;
    ms.push_back(msSince(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // spread the calls over the trickle
  }
  std::sort(ms.begin(), ms.end());
  l.median = ms[ms.size() / 2];
  l.max = ms.back();
  return l;
}

}  // namespace

int main() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * (kIdle + kSlow) + 64) {
    std::printf("rpc_attack: skipped, needs %d descriptors, the limit is %llu\n", 2 * (kIdle + kSlow) + 64,
                static_cast<unsigned long long>(lim.rlim_cur));
    return 0;
  }
  core::RegisterBaseCmds(core::BuildInfo{});
  core::RegisterHttpCmds();
  auto tctx = core::NewThreadCtx(0, core::SideJobMgrConf{2, 100});
  tctx->WithDummyVeth();
  uint16_t port = tctx->GetRpcPort();
  tctx->StartRpcThread();
  std::thread loop([&] { tctx->MainLoop(); });
  long rssStart = peakRssKb();
  bool ok = true;

  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < kIdle; i++) {
    held.push_back(std::make_unique<Conn>(port));
    // Every other one is a keep-alive client resting after its first call.
    if (i % 2 == 1 &&
        !(held.back()->send(post("/ping", "", R"({"ping":1})")) && held.back()->readAnswer() == 200)) {
      std::printf("keep-alive client %d was not answered\n", i);
      ok = false;
    }
  }
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kSlow; i++) slow.push_back(std::make_unique<Conn>(port));
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    const std::string req = post("/rpc", "", std::string(4096, ' '));
    for (size_t at = 0; trickle && at < req.size(); at++) {
      for (auto& c : slow) c->send(req.substr(at, 1));
      for (int i = 0; i < 10 && trickle; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const std::string ping = R"({"jsonrpc":"2.0","method":"ping","params":{},"id":1})";
  Latency rpc = freshCalls(port, "/rpc", ping);
  Latency plain = freshCalls(port, "/ping", R"({"ping":2})");
  std::printf("fresh clients with %d idle (%d kept alive) and %d slow senders open, %d calls each:\n", kIdle,
              kIdle / 2, kSlow, kFreshCalls);
  for (auto [name, l] : {std::pair{"/rpc ping", rpc}, std::pair{"/ping", plain}}) {
    std::printf("  %-10s median %8.2f ms  max %8.2f ms  unanswered %d\n", name, l.median, l.max, l.failed);
    if (l.median > 1000 || l.failed > 0) ok = false;
  }

  {
    auto t = Clock::now();
    Conn c(port);
    c.send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(0x100000, '[') + "\r\n";
    for (int i = 0; i < 100 && c.send(chunk); i++) {
    }
    c.send("0\r\n\r\n");
    int status = c.readAnswer();
    std::printf("100 MiB chunked body:                        %d in %.0f ms\n", status, msSince(t));
    ok = ok && status == 413;
  }
  {
    // 512 gzip members of 1 MiB of zeros each: the body stays small on this side too.
    const std::string member = compress::GzipCompress(std::string(size_t{1} << 20, '\0'));
    std::string bomb;
    for (int i = 0; i < 512; i++) bomb += member;
    auto t = Clock::now();
    Conn c(port);
    c.send(post("/rpc", "Content-Encoding: gzip\r\n", bomb));
    int status = c.readAnswer();
    std::printf("%zu KB gzip-encoded body inflating to 512 MiB: %d in %.0f ms\n", bomb.size() / 1000, status,
                msSince(t));
    ok = ok && status == 413;
  }
  long growthMb = (peakRssKb() - rssStart) / 1024;
  std::printf("peak resident memory grew by %ld MiB (body limit %zu MiB)\n", growthMb,
              core::kMaxRpcBodyBytes >> 20);
  if (growthMb > 1024) ok = false;

  trickle = false;
  trickler.join();
  {
    Conn c(port);
    c.send(post("/rpc", "", R"({"jsonrpc":"2.0","method":"shutdown","params":{"time":0},"id":9})"));
    ok = ok && c.readAnswer() == 200;
  }
  loop.join();
  auto t = Clock::now();
  tctx->Delete();
  std::printf("shutdown with %zu connections open: %.0f ms\n", held.size() + slow.size(), msSince(t));
  std::printf("rpc_attack: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
