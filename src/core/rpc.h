// The JSON-RPC transport: HTTP on the loopback address, methods on the main loop.
//
// CHttpJsonRPC2 listens on 127.0.0.1 (Init) and serves HTTP from a few
// event-driven threads (libmicrohttpd with epoll, started by StartRxThread), so
// idle, slow or stalled connections cost a descriptor and a little memory,
// never a thread. Each "/rpc" request, once its body is complete, is parked
// (its connection suspended) and queued for the main loop (GetC), in arrival
// order, at most one per connection. The main loop calls HandleOnMainLoop,
// which serves the request through the method repository, puts the answer into
// the request's own reply queue and wakes the connection, which then sends it.
// So requests are answered one at a time, in order, each to its own client;
// the HTTP threads never wait for the main loop, and the main loop never waits
// for them. Plain HTTP paths (RegisterHttpPath) are answered directly on an
// HTTP thread. Any other path gets 404 "404 page not found".
//
// The interface is for local programs, not for web pages: a request carrying
// an Origin header, or a Host header that is not a loopback name or address,
// is refused (403), and "/rpc" takes only a JSON content type or none (415).
// Every body, however framed (Content-Length or chunked) and encoded (identity
// or gzip), is held to one limit, as received and as decoded (413). Every
// refusal has a plain-text body that says why.
//
// Thread contract: Init, SetParams, Mr and Delete on the owning thread;
// HandleOnMainLoop and the repository on the main loop; GetC from anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "jsonrpc/jsonrpc.h"

namespace core {

class CThreadCtx;

using RpcResp = jsonrpc::RpcResp;

// The limit of every request body, as received and as decoded: the
// repository's own, so the transport never passes on what it would refuse.
inline constexpr size_t kMaxRpcBodyBytes = jsonrpc::kMaxBodyBytes;

// One request on its way to the main loop, with the queue its answer goes back on.
struct RpcReq {
  jsonrpc::RpcReq req;
  base::Chan<RpcResp> reply{1};
  uint64_t conn = 0;  // the transport's handle of the waiting connection (0: none)
};

// A plain HTTP request and its answer. The body is decoded and within the limit.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
};
struct HttpResponse {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
};

// A plain HTTP path, answered on an HTTP thread, possibly on several at once.
// It must not block, and may only read thread context values that tolerate
// concurrent reads (the tick count).
using HttpPathHandler = std::function<void(CThreadCtx* tctx, const HttpRequest& req, HttpResponse& res)>;

// Adds a plain path to the process-wide table, before any transport is
// initialised. A path registered twice ends the process with
// "http path <path> already registered".
void RegisterHttpPath(const std::string& path, HttpPathHandler handler);

class CHttpJsonRPC2 {
 public:
  CHttpJsonRPC2();
  ~CHttpJsonRPC2();
  CHttpJsonRPC2(const CHttpJsonRPC2&) = delete;
  CHttpJsonRPC2& operator=(const CHttpJsonRPC2&) = delete;

  // Binds 127.0.0.1:port (0: the system picks) and sets up the method
  // repository over the process-wide method table with `tctx` as the handlers'
  // context. A port that cannot be bound is fatal: "Could not create JSON-RPC
  // listener" is logged and the process ends with status 1.
  void Init(uint16_t port, CThreadCtx* tctx);

  // The port actually bound.
  uint16_t Port() const;

  // Requests for the main loop. Buffered (one place per connection), so that
  // the HTTP threads never block on it.
  const base::Chan<RpcReq>& GetC() const;

  // Main loop: serves a request taken from GetC(), puts the answer into its
  // reply queue (which has room for exactly that answer) and wakes the
  // connection that waits for it. Never blocks.
  void HandleOnMainLoop(RpcReq req);

  jsonrpc::MethodRepository& Mr();
  void SetParams(bool verbose, bool capture);

  // Starts serving HTTP and blocks until Delete; run it on a thread of its own. A server that cannot start is
  // fatal: "Could not run JSON-RPC server" is logged and the process ends with status 1.
  void StartRxThread();

  // Graceful shutdown: stops accepting, gives requests in flight 500 ms, then
  // abandons those still waiting for the main loop (they get 503) and closes
  // every connection. Idempotent.
  void Delete();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
