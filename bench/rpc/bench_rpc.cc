// JSON-RPC `ping` over keep-alive HTTP against the real thread context and
// main loop, driven by wrk (8 connections, 8 threads). Prints requests per
// second, p50 and p99 latency, and the main loop's ticks against wall time
// (the ticker must not fall behind while the loop serves requests). The same
// run measures the plain "/helloworld" path, which never reaches the main
// loop: the HTTP server's own ceiling, for comparison.
// The figures under attack (idle and slow connections, oversized bodies) come
// from tests/attack/rpc_attack.
//
//   bench_rpc [seconds]   (default 10 per path)
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "core/http_cmds.h"
#include "core/rpc_base_cmds.h"
#include "core/thread_ctx.h"

namespace {

using jsonrpc::Json;

// Figures picked out of wrk's text report. The latencies stay strings because wrk prints them with
// their unit; errors stays empty when the report has no non-2xx line, and main then prints 0.
struct WrkFigures {
  double rps = 0;
  std::string p50, p99;
  std::string errors;
};

// Returns what the command wrote to its standard output, or an empty string if popen fails. The
// exit status is dropped, so a caller can judge success only by the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Runs wrk once against a loopback path and parses its report. An empty body leaves the script
// empty, so wrk sends its default GET; otherwise the script turns each request into a JSON POST.
WrkFigures wrk(uint16_t port, const std::string& path, const std::string& body, int seconds) {
  std::string script = "/tmp/bench_rpc_" + std::to_string(getpid()) + ".lua";
  {
    // The inner scope closes the stream, so the script is flushed to disk before wrk opens it.
    std::ofstream f(script);
    if (!body.empty()) {
      f << "wrk.method = \"POST\"\n";
      // Lua's long brackets take the JSON quotes without escaping; the body must not contain two
      // closing square brackets in a row.
      f << "wrk.body = [[" << body << "]]\n";
      f << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
    }
  }
  // One value sets both threads and connections, giving each thread one connection; wrk refuses
  // fewer connections than threads.
  const char* conns = std::getenv("BENCH_RPC_CONNS");
  std::string c = conns ? conns : "8";
  // Standard error is merged in so that wrk's own complaints show up in the dump below when no
  // rate was parsed.
  std::string out = run("wrk -t" + c + " -c" + c + " -d" + std::to_string(seconds) + "s --latency -s " +
                        script + " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::remove(script.c_str());
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) f.p50 = m[1];
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) f.p99 = m[1];
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) f.errors = m[1];
  if (f.rps == 0) std::fprintf(stderr, "wrk output:\n%s\n", out.c_str());
  return f;
}

// Reads the tick counter through the HTTP /ping path, with no api_h needed; 0 stands for a failed
// request.
uint64_t ticks(httplib::Client& c) {
  auto res = c.Post("/ping", R"({"ping":1})", "application/json");
  return res && res->status == 200 ? Json::parse(res->body)["ticks"].get<uint64_t>() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  core::RegisterBaseCmds(core::BuildInfo{});
  core::RegisterHttpCmds();
  auto tctx = core::NewThreadCtx(0, core::SideJobMgrConf{4, 100});
  tctx->WithDummyVeth();
  uint16_t port = tctx->GetRpcPort();
  tctx->StartRpcThread();
  // The loop gets its own thread because main acts as the client from here on.
  std::thread loop([&] { tctx->MainLoop(); });

  httplib::Client c("127.0.0.1", port);
  auto sync = c.Post(
      "/rpc",
      R"({"jsonrpc":"2.0","method":"api_sync_v2","params":{"name":"Pelmar","major":1,"minor":1},"id":0})",
      "application/json");
  // The handle from api_sync_v2 goes into both the ping body and the final shutdown call.
  std::string token = Json::parse(sync->body)["result"]["api_h"];
  std::string body = R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":")" + token + R"("},"id":1})";

  uint64_t t0 = ticks(c);
  auto w0 = std::chrono::steady_clock::now();
  WrkFigures rpc = wrk(port, "/rpc", body, seconds);
  uint64_t t1 = ticks(c);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  WrkFigures plain = wrk(port, "/helloworld", "", seconds);

  // At 100 ticks a second, 10.05 s of wall time expects 1005 ticks; a count of 1000 prints as
  // behind by 5.
  double expected = wall * 100;  // 10 ms ticks
  std::printf("%-34s %12s %10s %10s %8s\n", "path", "req/s", "p50", "p99", "non-2xx");
  std::printf("%-34s %12.0f %10s %10s %8s\n", "/rpc ping (main loop)", rpc.rps, rpc.p50.c_str(),
              rpc.p99.c_str(), rpc.errors.empty() ? "0" : rpc.errors.c_str());
  std::printf("%-34s %12.0f %10s %10s %8s\n", "/helloworld (HTTP threads only)", plain.rps, plain.p50.c_str(),
              plain.p99.c_str(), plain.errors.empty() ? "0" : plain.errors.c_str());
  std::printf("ratio /rpc : /helloworld            %12.2f\n", plain.rps > 0 ? rpc.rps / plain.rps : 0.0);
  std::printf("main loop ticks during /rpc run: %llu over %.3f s wall (expected %.0f, behind by %.0f)\n",
              static_cast<unsigned long long>(t1 - t0), wall, expected,
              expected - static_cast<double>(t1 - t0));
  std::printf("targets: >= 20000 req/s, p99 <= 2 ms, no tick lost\n");

  Json stop{
      {"jsonrpc", "2.0"}, {"method", "shutdown"}, {"params", {{"api_h", token}, {"time", 0}}}, {"id", 9}};
  c.Post("/rpc", stop.dump(), "application/json");
  // The shutdown request has to come first, as join waits for MainLoop to return; only then is the
  // context deleted, when the loop no longer uses it.
  loop.join();
  tctx->Delete();
  return 0;
}
