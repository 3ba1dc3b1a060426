// The JSON-RPC transport: HTTP on the loopback address, methods on the main loop.
//
// CHttpJsonRPC2 listens on 127.0.0.1 (Init), serves HTTP on its own threads
// (StartRxThread, run by the thread context on a thread of its own) and hands
// each "/rpc" body to the main loop over an unbuffered queue (GetC). The main
// loop takes one RpcReq at a time and calls HandleOnMainLoop, which serves it
// through the method repository and puts the answer into the request's own
// reply queue, where the waiting HTTP thread takes it; so requests are answered
// one at a time, in order, each to its own client, and the main loop never
// waits for an HTTP thread to wake up.
// Plain HTTP paths (RegisterHttpPath) are answered directly on the HTTP
// threads. Any other path gets 404 "404 page not found".
//
// Thread contract: Init, SetParams, Mr and Delete on the owning thread;
// HandleOnMainLoop and the repository on the main loop; GetC from anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "jsonrpc/jsonrpc.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace core {

class CThreadCtx;

using RpcResp = jsonrpc::RpcResp;

// One request on its way to the main loop, with the queue its answer goes back on.
struct RpcReq {
  jsonrpc::RpcReq req;
  base::Chan<RpcResp> reply{1};
};

// A plain HTTP path, answered on an HTTP thread. It may only read thread
// context values that tolerate concurrent reads (the tick count).
using HttpPathHandler =
    std::function<void(CThreadCtx* tctx, const httplib::Request& req, httplib::Response& res)>;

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

  // Requests for the main loop (capacity 0).
  const base::Chan<RpcReq>& GetC() const;

  // Main loop: serves a request taken from GetC() and hands the answer to the
  // HTTP thread that sent it, waiting until that thread takes it (or until the
  // transport is shut down).
  void HandleOnMainLoop(RpcReq req);

  jsonrpc::MethodRepository& Mr();
  void SetParams(bool verbose, bool capture);

  // Serves HTTP until Delete. Blocks; run it on a thread of its own.
  void StartRxThread();

  // Graceful shutdown: stops accepting, gives requests in flight 500 ms, then
  // abandons those still waiting for the main loop. Idempotent.
  void Delete();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
