#include "core/rpc.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/die.h"
#include "core/logger.h"

namespace core {
namespace {

constexpr auto kShutdownGrace = std::chrono::milliseconds(500);
// Idle keep-alive connections hold a server thread; they are closed after
// this long so that a shutdown does not wait on them for long.
constexpr time_t kKeepAliveIdleSec = 1;
// Loopback clients are trusted, but a body this large is a mistake.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

using PathTable = std::map<std::string, HttpPathHandler>;

struct Paths {
  std::mutex mu;
  PathTable table;
};

Paths& paths() {
  static Paths p;
  return p;
}

PathTable pathsSnapshot() {
  std::lock_guard lock(paths().mu);
  return paths().table;
}

// The router matches whole paths against a regular expression.
std::string exactPattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
// would let a second agent bind the same port and steal half the requests.
void listenerSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Gives access to the listening socket so that it can be closed when the
// server never ran.
class LoopbackServer : public httplib::Server {
 public:
  void CloseUnusedListener() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) close(s);
  }
};

}  // namespace

void RegisterHttpPath(const std::string& path, HttpPathHandler handler) {
  std::lock_guard lock(paths().mu);
  if (!paths().table.emplace(path, std::move(handler)).second) {
    detail::Die(fmt::format("http path {} already registered", path));
  }
}

struct CHttpJsonRPC2::Impl {
  Impl() { std::tie(ctx, cancel) = base::WithCancel(base::Context::Background()); }

  void route(const std::string& path, httplib::Server::Handler h) {
    std::string p = exactPattern(path);
    server.Get(p, h).Post(p, h).Put(p, h).Patch(p, h).Delete(p, h).Options(p, h);
  }
  void buildRouter();
  void handleRpc(const httplib::Request& req, httplib::Response& res);

  base::Chan<RpcReq> rx2Main{0};
  base::Context ctx = base::Context::Background();  // replaced in the constructor; ends at Delete: abandons hand-overs in flight
  base::CancelFunc cancel;
  CThreadCtx* tctx = nullptr;
  Logger* logger = nullptr;
  jsonrpc::MethodRepository mr{jsonrpc::MethodTable{}};
  LoopbackServer server;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;   // StartRxThread entered the server
  bool finished = false;  // ... and left it
  bool deleted = false;
};

void CHttpJsonRPC2::Impl::handleRpc(const httplib::Request& req, httplib::Response& res) {
  RpcReq r;
  r.req.flags = jsonrpc::kReqCheckApi | jsonrpc::kReqCheckVersion;
  r.req.reqData = req.body;
  base::Chan<RpcResp> reply = r.reply;
  base::Error handed = rx2Main.Put(ctx, std::move(r));
  RpcResp resp;
  if (!handed.ok() || !reply.Take(ctx, resp).ok()) {
    // The main loop is gone: nothing will answer.
    res.status = 503;
    return;
  }
  res.status = 200;
  res.body = std::move(resp.RespData);
}

void CHttpJsonRPC2::Impl::buildRouter() {
  for (auto& [path, handler] : pathsSnapshot()) {
    route(path, [this, h = handler](const httplib::Request& req, httplib::Response& res) { h(tctx, req, res); });
  }
  route("/rpc", [this](const httplib::Request& req, httplib::Response& res) { handleRpc(req, res); });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) res.set_content("404 page not found", "text/plain; charset=utf-8");
  });
}

CHttpJsonRPC2::CHttpJsonRPC2() : impl_(std::make_unique<Impl>()) {}

CHttpJsonRPC2::~CHttpJsonRPC2() { Delete(); }

void CHttpJsonRPC2::Init(uint16_t port, CThreadCtx* tctx) {
  Impl& s = *impl_;
  s.tctx = tctx;
  s.logger = &GetOrCreateLogger("HttpJsonRpc2", Level::kInfo);
  s.server.set_socket_options(listenerSocketOptions);
  s.server.set_tcp_nodelay(true);  // headers and body leave in separate writes
  s.server.set_keep_alive_max_count(size_t{1} << 30);
  s.server.set_keep_alive_timeout(kKeepAliveIdleSec);
  s.server.set_payload_max_length(kMaxBodyBytes);
  s.server.new_task_queue = [] {
    return new httplib::ThreadPool(std::max(16u, 2 * std::thread::hardware_concurrency()));
  };
  int bound = port == 0 ? s.server.bind_to_any_port("127.0.0.1") : (s.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::string err = fmt::format("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno));
    s.logger->Log(Level::kFatal, "Could not create JSON-RPC listener", {{"err", err}});
    SyncLoggers();
    std::exit(1);
  }
  s.port = static_cast<uint16_t>(bound);
  s.mr = jsonrpc::MethodRepository();
  s.mr.SetCtx(tctx);
  Logger* log = s.logger;
  s.mr.SetErrorSink([log](std::string_view msg, std::string_view err) { log->Errorw(msg, {{"err", err}}); });
  s.buildRouter();
}

uint16_t CHttpJsonRPC2::Port() const { return impl_->port; }

const base::Chan<RpcReq>& CHttpJsonRPC2::GetC() const { return impl_->rx2Main; }

void CHttpJsonRPC2::HandleOnMainLoop(RpcReq req) {
  // The request's own answer queue has room for exactly this answer, so the
  // main loop never waits for the HTTP thread to wake up.
  (void)req.reply.TryPut(impl_->mr.ServeBytesCompress(std::move(req.req)));
}

jsonrpc::MethodRepository& CHttpJsonRPC2::Mr() { return impl_->mr; }

void CHttpJsonRPC2::SetParams(bool verbose, bool capture) {
  impl_->mr.SetVerbose(verbose);
  impl_->mr.SetCapture(capture);
}

void CHttpJsonRPC2::StartRxThread() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.deleted || s.port == 0) return;
    s.serving = true;
  }
  bool ok = s.server.listen_after_bind();
  bool deleted;
  {
    std::lock_guard lock(s.mu);
    s.finished = true;
    deleted = s.deleted;
    s.cv.notify_all();
  }
  if (!ok && !deleted) {
    s.logger->Log(Level::kFatal, "Could not run JSON-RPC server", {{"err", std::strerror(errno)}});
    SyncLoggers();
    std::exit(1);
  }
}

void CHttpJsonRPC2::Delete() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.deleted) return;
  s.deleted = true;
  if (!s.serving) {
    s.server.CloseUnusedListener();
    s.cancel();
    return;
  }
  // stop() is a no-op until the server loop has started; repeat it until the
  // loop ends or the grace period is over.
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  while (!s.finished && std::chrono::steady_clock::now() < deadline) {
    s.server.stop();
    s.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return s.finished; });
  }
  if (!s.finished) {
    s.logger->Errorw("failed to gracefully shutdown server", {{"err", "context deadline exceeded"}});
  }
  s.cancel();  // requests still waiting for the main loop give up
  while (!s.finished) {
    s.server.stop();
    s.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return s.finished; });
  }
}

}  // namespace core
