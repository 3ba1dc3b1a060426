/*
 * Answers two plain HTTP paths and formats the local time for one of them. RegisterHttpCmds hands
 * the handlers over by path; a handler then fills the response it is given, and httpPing takes its
 * timestamp from LocalTimeText.
 */
#include "core/http_cmds.h"

#include <chrono>
#include <ctime>

#include "core/rpc.h"
#include "core/thread_ctx.h"
#include "jsonrpc/unmarshal.h"

namespace core {
namespace {

// Set during static initialisation, so the m= value counts from program load. The steady clock
// keeps it from jumping when the wall clock is changed.
const auto kProcessStart = std::chrono::steady_clock::now();

struct ApiHttpPingParams {
  int64_t ping = 0;
};
void from_json(const jsonrpc::Json& j, ApiHttpPingParams& p) { jsonrpc::DecodeField(j, "ping", p.ping); }

// The tick count is written by the main loop; this path only needs a recent value.
uint64_t ticksNow(CThreadCtx* tctx) { return tctx->GetTimerCtx().Ticks.load(std::memory_order_relaxed); }

void helloWorld(CThreadCtx*, const HttpRequest&, HttpResponse& res) {
  res.contentType = "text/plain; charset=utf-8";
  res.body = "Hello World!";
}

void httpPing(CThreadCtx* tctx, const HttpRequest& req, HttpResponse& res) {
  ApiHttpPingParams p;
  // An empty body gets its own "EOF" error and never reaches the decoder.
  base::Error err = req.body.empty() ? base::Error::New("EOF") : jsonrpc::DecodeJson(req.body, p);
  if (!err.ok()) {
    res = HttpResponse{400, "text/plain; charset=utf-8", err.message() + "\n"};
    return;
  }
  // Without a thread context the tick count is reported as 0.
  jsonrpc::Json out{{"timestamp", LocalTimeText()}, {"pong", p.ping}, {"ticks", tctx ? ticksNow(tctx) : 0}};
  res.contentType = "application/json";
  res.body = out.dump() + "\n";
}

}  // namespace

std::string LocalTimeText() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm local{};
  localtime_r(&secs, &local);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = date;
  if (frac != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000", then ".005".
    // As frac is not zero, a digit to stop at is found.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &local);
  out += zone;
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  out += fmt::format(" m=+{:.9f}", mono);
  return out;
}

void RegisterHttpCmds() {
  RegisterHttpPath("/helloworld", helloWorld);
  RegisterHttpPath("/ping", httpPing);
}

}  // namespace core
