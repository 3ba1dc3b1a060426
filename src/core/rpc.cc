#include "core/rpc.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"
#include "core/die.h"
#include "core/http_body.h"
#include "core/logger.h"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kShutdownGrace = std::chrono::milliseconds(500);
// After the grace, requests abandoned by the main loop get this long to send
// their 503 before every connection is closed.
constexpr auto kAbandonFlush = std::chrono::milliseconds(100);
// Connections beyond this are closed on accept. At most half the process's
// descriptors go to the control interface, so that a flood of connections
// cannot starve the agent's own sockets.
constexpr unsigned kMaxConnections = 2048;
// A connection that sends nothing for this long (idle between requests, or
// stalled in the middle of one) is closed. One that trickles keeps its slot,
// which costs a descriptor and its buffers, never a thread.
constexpr unsigned kIdleTimeoutSec = 10;
// Event threads, each with its own epoll set and share of the connections:
// more than one keeps plain paths and the hand-over to the main loop going
// while one thread is preempted.
constexpr unsigned kServerThreads = 4;
// Memory for one connection's request line and headers.
constexpr size_t kConnectionMemory = 64 * 1024;
constexpr char kTextPlain[] = "text/plain; charset=utf-8";

using PathTable = std::map<std::string, HttpPathHandler>;

struct Paths {
  base::Mutex mu;
  PathTable table IA_GUARDED_BY(mu);
};

Paths& paths() {
  static Paths p;
  return p;
}

PathTable pathsSnapshot() {
  base::MutexLock lock(paths().mu);
  return paths().table;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "localhost", an address in 127.0.0.0/8 or "[::1]" (in any spelling), each
// with or without ":port". Anything else may be a name that an attacker's DNS
// points at 127.0.0.1.
bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
    std::string addr(name.substr(1, close - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, addr.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  std::string addr(name);
  if (strcasecmp(addr.c_str(), "localhost") == 0) return true;
  in_addr a4{};
  return inet_pton(AF_INET, addr.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// application/json, with or without parameters, in any case.
bool isJsonContentType(std::string_view type) {
  std::string_view media = type.substr(0, type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return strcasecmp(std::string(media).c_str(), "application/json") == 0;
}

HttpResponse refusal(int status, std::string text) {
  return HttpResponse{status, kTextPlain, std::move(text) + "\n"};
}

std::string headerValue(MHD_Connection* c, const char* name, bool* present = nullptr) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  if (present != nullptr) *present = v != nullptr;
  return v != nullptr ? v : "";
}

// The first Host header that is not a loopback name, if any.
std::optional<std::string> foreignHost(MHD_Connection* c) {
  std::optional<std::string> found;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* out = static_cast<std::optional<std::string>*>(cls);
        if (strcasecmp(key, "Host") == 0 && !isLoopbackHost(value != nullptr ? value : "")) {
          *out = value != nullptr ? value : "";
          return MHD_NO;
        }
        return MHD_YES;
      },
      &found);
  return found;
}

MHD_Result send(MHD_Connection* c, const HttpResponse& res) {
  MHD_Response* r = MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  if (!res.contentType.empty())
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.contentType.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
  MHD_destroy_response(r);
  return ok;
}

bool expectsBody(MHD_Connection* c) {
  bool chunked = false;
  std::string length = headerValue(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
  (void)headerValue(c, MHD_HTTP_HEADER_TRANSFER_ENCODING, &chunked);
  return chunked || (!length.empty() && length != "0");
}

// Acknowledges the headers at once. A client that writes its headers and its
// body separately, with Nagle's algorithm on (cpp-httplib's client does), holds
// the body back until the headers are acknowledged, and the kernel would delay
// that acknowledgement by 40 ms hoping to send it with an answer.
void ackNow(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  int one = 1;
  if (info != nullptr) setsockopt(info->connect_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Binds the listener here rather than in the server, so that Init can fail
// (and report the port) before anything is served. SO_REUSEADDR only: with
// SO_REUSEPORT a second agent could bind the same port and take half the
// requests.
int bindLoopback(uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

unsigned connectionLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return static_cast<unsigned>(std::clamp<rlim_t>(lim.rlim_cur / 2, 16, kMaxConnections));
}

// One request, from its headers to its answer.
struct Exchange {
  const HttpPathHandler* handler = nullptr;  // null: "/rpc"
  HttpRequest req;
  std::optional<HttpBody> body;
  bool handed = false;  // parked and queued for the main loop
  base::Chan<RpcResp> reply{1};
};

}  // namespace

void RegisterHttpPath(const std::string& path, HttpPathHandler handler) {
  base::MutexLock lock(paths().mu);
  if (!paths().table.emplace(path, std::move(handler)).second) {
    detail::Die(fmt::format("http path {} already registered", path));
  }
}

struct CHttpJsonRPC2::Impl {
  // The server's callbacks, on the HTTP threads.
  static MHD_Result onRequestCb(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char* version, const char* upload, size_t* uploadSize, void** slot);
  static void onCompletedCb(void* cls, MHD_Connection* c, void** slot, MHD_RequestTerminationCode code);
  MHD_Result onRequest(MHD_Connection* c, const char* url, const char* method, const char* upload,
                       size_t* uploadSize, Exchange** slot) noexcept;
  void onCompleted(Exchange* ex) noexcept;
  std::optional<HttpResponse> admit(MHD_Connection* c, Exchange& ex);
  MHD_Result park(MHD_Connection* c, Exchange& ex, std::string body);

  void resume(uint64_t conn);
  void abandonParked();
  bool waitRequests(Clock::time_point deadline);

  // Parked requests, in arrival order. It holds at most one per connection,
  // so the connection limit keeps it from filling.
  base::Chan<RpcReq> rx2Main{kMaxConnections};
  CThreadCtx* tctx = nullptr;
  Logger* logger = nullptr;
  jsonrpc::MethodRepository mr{jsonrpc::MethodTable{}};
  PathTable routes;                     // read-only once serving
  int listenFd IA_GUARDED_BY(mu) = -1;  // bound by Init; the server's from StartRxThread on
  uint16_t port = 0;

  // Guards the server's life and the parked connections; held while calling
  // into the server to suspend or resume, never while the server is stopped.
  base::Mutex mu;
  std::condition_variable_any cv;
  MHD_Daemon* daemon IA_GUARDED_BY(mu) = nullptr;
  bool finished IA_GUARDED_BY(mu) = false;  // ... and returned
  bool deleted IA_GUARDED_BY(mu) = false;
  bool stopping IA_GUARDED_BY(mu) = false;  // parked connections were abandoned; park no more
  uint64_t lastConn IA_GUARDED_BY(mu) = 0;
  std::unordered_map<uint64_t, MHD_Connection*> parked IA_GUARDED_BY(mu);

  // Requests between their headers and their end; its own lock, since the
  // server may hold its internal locks when it reports an end.
  base::Mutex countMu;
  std::condition_variable_any countCv;
  size_t requests IA_GUARDED_BY(countMu) = 0;
};

std::optional<HttpResponse> CHttpJsonRPC2::Impl::admit(MHD_Connection* c, Exchange& ex) {
  bool hasOrigin = false;
  std::string origin = headerValue(c, MHD_HTTP_HEADER_ORIGIN, &hasOrigin);
  if (hasOrigin) {
    return refusal(403,
                   fmt::format("forbidden: requests from web pages (Origin {:?}) are not served", origin));
  }
  if (std::optional<std::string> host = foreignHost(c)) {
    return refusal(403, fmt::format("forbidden: Host {:?} is not a loopback name or address", *host));
  }
  if (ex.req.path != "/rpc") {
    auto it = routes.find(ex.req.path);
    if (it == routes.end()) return HttpResponse{404, kTextPlain, "404 page not found"};
    ex.handler = &it->second;
  } else if (bool has = false;
             !isJsonContentType(headerValue(c, MHD_HTTP_HEADER_CONTENT_TYPE, &has)) && has) {
    return refusal(415, fmt::format("unsupported Content-Type {:?}: /rpc takes application/json",
                                    headerValue(c, MHD_HTTP_HEADER_CONTENT_TYPE)));
  }
  std::string coding = headerValue(c, MHD_HTTP_HEADER_CONTENT_ENCODING);
  if (!HttpBody::Decodes(coding)) {
    return refusal(415, fmt::format("unsupported Content-Encoding {:?}: only gzip or identity", coding));
  }
  std::string length = headerValue(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
  uint64_t declared = 0;
  std::from_chars(length.data(), length.data() + length.size(), declared);
  if (declared > kMaxRpcBodyBytes) {
    return refusal(413, fmt::format("request body too large: over {} bytes", kMaxRpcBodyBytes));
  }
  ex.body.emplace(coding, kMaxRpcBodyBytes);
  return std::nullopt;
}

MHD_Result CHttpJsonRPC2::Impl::onRequest(MHD_Connection* c, const char* url, const char* method,
                                          const char* upload, size_t* uploadSize, Exchange** slot) noexcept {
  Exchange* ex = *slot;
  if (ex == nullptr) {  // the headers are in
    ex = *slot = new (std::nothrow) Exchange;
    if (ex == nullptr) return MHD_NO;  // out of memory: drop the connection
    {
      base::MutexLock lock(countMu);
      requests++;
    }
    ex->req.method = method;
    ex->req.path = url;
    // Answering before the body is read makes the server drop the body and
    // close the connection after the answer.
    if (std::optional<HttpResponse> refused = admit(c, *ex)) return send(c, *refused);
    if (expectsBody(c)) ackNow(c);
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    ex->body->Add(std::string_view(upload, *uploadSize));
    *uploadSize = 0;
    return MHD_YES;
  }
  if (ex->handed) {  // woken by the main loop, or abandoned at shutdown
    if (std::optional<RpcResp> resp = ex->reply.TryTake())
      return send(c, HttpResponse{200, "", std::move(resp->RespData)});
    return send(c, refusal(503, "JSON-RPC server is shutting down: the request was not served"));
  }
  base::Result<std::string> body = ex->body->Finish();
  ex->body.reset();
  if (!body.ok())
    return send(c, refusal(base::Is(body.error(), kErrBodyTooLarge) ? 413 : 400, body.error().message()));
  if (ex->handler != nullptr) {
    ex->req.body = std::move(*body);
    HttpResponse res;
    (*ex->handler)(tctx, ex->req, res);
    return send(c, res);
  }
  return park(c, *ex, std::move(*body));
}

// Suspends the connection and queues the request for the main loop, which
// resumes the connection once it has answered.
MHD_Result CHttpJsonRPC2::Impl::park(MHD_Connection* c, Exchange& ex, std::string body) {
  RpcReq r;
  r.req.flags = jsonrpc::kReqCheckApi | jsonrpc::kReqCheckVersion;
  r.req.reqData = std::move(body);
  r.reply = ex.reply;
  base::MutexLock lock(mu);
  if (stopping) return send(c, refusal(503, "JSON-RPC server is shutting down"));
  r.conn = ++lastConn;
  uint64_t conn = r.conn;
  if (!rx2Main.TryPut(std::move(r))) return send(c, refusal(503, "JSON-RPC server is busy"));
  parked.emplace(conn, c);
  ex.handed = true;
  MHD_suspend_connection(c);
  return MHD_YES;
}

void CHttpJsonRPC2::Impl::onCompleted(Exchange* ex) noexcept {
  if (ex == nullptr) return;
  delete ex;
  base::MutexLock lock(countMu);
  requests--;
  countCv.notify_all();
}

MHD_Result CHttpJsonRPC2::Impl::onRequestCb(void* cls, MHD_Connection* c, const char* url, const char* method,
                                            const char*, const char* upload, size_t* uploadSize,
                                            void** slot) {
  return static_cast<Impl*>(cls)->onRequest(c, url, method, upload, uploadSize,
                                            reinterpret_cast<Exchange**>(slot));
}

void CHttpJsonRPC2::Impl::onCompletedCb(void* cls, MHD_Connection*, void** slot, MHD_RequestTerminationCode) {
  static_cast<Impl*>(cls)->onCompleted(static_cast<Exchange*>(*slot));
  *slot = nullptr;
}

void CHttpJsonRPC2::Impl::resume(uint64_t conn) {
  base::MutexLock lock(mu);
  auto it = parked.find(conn);
  if (it == parked.end()) return;  // abandoned at shutdown
  MHD_resume_connection(it->second);
  parked.erase(it);
}

void CHttpJsonRPC2::Impl::abandonParked() {
  base::MutexLock lock(mu);
  stopping = true;
  while (rx2Main.TryTake()) {  // never to be served
  }
  for (auto& [conn, c] : parked) MHD_resume_connection(c);
  parked.clear();
  cv.notify_all();
}

bool CHttpJsonRPC2::Impl::waitRequests(Clock::time_point deadline) {
  base::MutexLock lock(countMu);
  while (requests > 0) {
    if (countCv.wait_until(countMu, deadline) == std::cv_status::timeout) return requests == 0;
  }
  return true;
}

CHttpJsonRPC2::CHttpJsonRPC2() : impl_(std::make_unique<Impl>()) {}

CHttpJsonRPC2::~CHttpJsonRPC2() { Delete(); }

void CHttpJsonRPC2::Init(uint16_t port, CThreadCtx* tctx) {
  Impl& s = *impl_;
  s.tctx = tctx;
  s.logger = &GetOrCreateLogger("HttpJsonRpc2", Level::kInfo);
  int fd = bindLoopback(port, &s.port);
  if (fd < 0) {
    std::string err = fmt::format("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno));
    s.logger->Log(Level::kFatal, "Could not create JSON-RPC listener", {{"err", err}});
    SyncLoggers();
    std::exit(1);
  }
  s.mr = jsonrpc::MethodRepository();
  s.mr.SetCtx(tctx);
  Logger* log = s.logger;
  s.mr.SetErrorSink([log](std::string_view msg, std::string_view err) { log->Errorw(msg, {{"err", err}}); });
  s.routes = pathsSnapshot();
  base::MutexLock lock(s.mu);
  s.listenFd = fd;
}

uint16_t CHttpJsonRPC2::Port() const { return impl_->port; }

const base::Chan<RpcReq>& CHttpJsonRPC2::GetC() const { return impl_->rx2Main; }

void CHttpJsonRPC2::HandleOnMainLoop(RpcReq req) {
  uint64_t conn = req.conn;
  (void)req.reply.TryPut(impl_->mr.ServeBytesCompress(std::move(req.req)));
  impl_->resume(conn);
}

jsonrpc::MethodRepository& CHttpJsonRPC2::Mr() { return impl_->mr; }

void CHttpJsonRPC2::SetParams(bool verbose, bool capture) {
  impl_->mr.SetVerbose(verbose);
  impl_->mr.SetCapture(capture);
}

namespace {

// The server's own messages (a connection limit reached, a malformed
// request): worth a look when debugging, not worth a line per connection.
void serverLog(void* cls, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  std::string_view line(text);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  static_cast<Logger*>(cls)->Debugw("http server", {{"msg", line}});
}

}  // namespace

void CHttpJsonRPC2::StartRxThread() {
  Impl& s = *impl_;
  {
    base::MutexLock lock(s.mu);
    if (s.deleted || s.listenFd < 0) return;
    s.daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
        nullptr, nullptr, &Impl::onRequestCb, &s, MHD_OPTION_LISTEN_SOCKET, s.listenFd,
        MHD_OPTION_CONNECTION_LIMIT, connectionLimit(), MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSec,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_THREAD_POOL_SIZE, kServerThreads,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompletedCb, &s, MHD_OPTION_EXTERNAL_LOGGER, &serverLog,
        s.logger, MHD_OPTION_END);
    if (s.daemon == nullptr) {
      s.logger->Log(Level::kFatal, "Could not run JSON-RPC server", {{"err", std::strerror(errno)}});
      SyncLoggers();
      std::exit(1);
    }
  }
  // The server runs on its own thread; this one stays until Delete.
  base::MutexLock lock(s.mu);
  while (!s.stopping) s.cv.wait(s.mu);
  s.finished = true;
  s.cv.notify_all();
}

void CHttpJsonRPC2::Delete() {
  Impl& s = *impl_;
  MHD_Daemon* daemon = nullptr;
  {
    base::MutexLock lock(s.mu);
    if (s.deleted) return;
    s.deleted = true;
    daemon = s.daemon;
    if (daemon == nullptr && s.listenFd >= 0) close(s.listenFd);  // never served
    s.listenFd = -1;
  }
  if (daemon == nullptr) return;
  // Stop accepting; the server gives the listener back.
  MHD_socket listener = MHD_quiesce_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) close(listener);
  if (!s.waitRequests(Clock::now() + kShutdownGrace)) {
    s.logger->Errorw("failed to gracefully shutdown server", {{"err", "context deadline exceeded"}});
  }
  s.abandonParked();  // requests the main loop has not answered get 503
  (void)s.waitRequests(Clock::now() + kAbandonFlush);
  {
    base::MutexLock lock(s.mu);
    while (!s.finished) s.cv.wait(s.mu);  // StartRxThread has returned
    s.daemon = nullptr;
  }
  MHD_stop_daemon(daemon);  // closes every connection; none is parked any more
}

}  // namespace core
