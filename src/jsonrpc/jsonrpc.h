// The JSON-RPC 2.0 method repository: from request bytes to response bytes.
//
// A transport hands ServeBytesCompress an RpcReq (the body and the checks to
// apply) and sends back RpcResp::RespData. Single requests and batches are
// parsed, each request is checked (protocol version, API token, external
// origin) and dispatched to its handler from the method table (method.h), and
// the responses are encoded in request order. A gzip body is answered with a
// gzip body. Protocol errors become JSON-RPC error objects, never exceptions.
//
// Limits on what a body may cost: at most kMaxBodyBytes (SetMaxBodyBytes),
// counted after inflation for a gzip body (inflation stops at the limit);
// nesting at most base::kMaxJsonDepth levels; a batch of at most
// kMaxBatchRequests requests. A body over a limit gets one error object.
//
// Thread contract: a repository is used by one thread (the core's main loop);
// handlers run on that thread. The trace and error sinks are called on it too.
// ServeBytes, InvokeMethod and SetAPI run the loop check given with SetCtx.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "jsonrpc/error.h"
#include "jsonrpc/handler.h"
#include "jsonrpc/method.h"

namespace jsonrpc {

// The largest body the repository takes, after inflation.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// The most requests one batch may hold; a larger batch is answered with one
// -32600 error, and no request of it runs.
inline constexpr size_t kMaxBatchRequests = 10000;

// Per-request checks, set by the transport.
using ReqFlags = uint8_t;
inline constexpr ReqFlags kReqCheckApi = 1 << 0;
inline constexpr ReqFlags kReqCheckVersion = 1 << 1;
inline constexpr ReqFlags kReqExternal = 1 << 2;

struct Request {
  std::string Version;  // "jsonrpc"
  std::string Method;   // "method"
  RawJson Params;       // "params", original text
  RawJson ID;           // "id", original text
};

struct Response {
  std::string Version;         // copied from the request
  std::optional<Json> Result;  // left out when absent
  std::optional<Error> Err;    // "error", left out when absent
  RawJson ID;                  // copied from the request, left out when absent
};

// Result of api_sync_v2 and the member every token-checked request carries.
struct ApiSyncResult {
  std::string Api;  // "api_h"
};

struct RpcReq {
  std::function<void()> preCb;
  std::function<void()> postCb;
  ReqFlags flags = 0;
  std::string reqData;

  RpcReq& WithCallbacks(std::function<void()> pre, std::function<void()> post) {
    preCb = std::move(pre);
    postCb = std::move(post);
    return *this;
  }
};

struct RpcResp {
  bool Parsed = false;
  std::vector<Request> Reqs;
  std::string RespData;
  std::vector<Response> Resps;
};

struct ParsedRequests {
  std::vector<Request> reqs;
  bool batch = false;
  std::optional<Error> err;
};

ParsedRequests ParseRequestBytes(std::string_view bytes);

// A batch, or more than one response, is a JSON array; one response is an object.
base::Result<std::string> GetResponseBytes(const std::vector<Response>& responses, bool batch);

struct TakenMethod {
  std::shared_ptr<Handler> handler;
  std::optional<Error> err;
  bool noApi = false;
};

class MethodRepository {
 public:
  // Over a copy of the process-wide method table, which is sealed from now on.
  MethodRepository();
  explicit MethodRepository(MethodTable table);

  TakenMethod TakeMethod(const Request& req, ReqFlags flags) const;
  Response InvokeMethod(const Request& req, ReqFlags flags);
  RpcResp ServeBytes(const RpcReq& req);
  RpcResp ServeBytesCompress(RpcReq req);

  const MethodTable& Methods() const { return repo_; }
  const std::string& GetAPI() const { return api_; }
  void SetAPI(std::string api);
  // The thread context handed to every handler, and the check that the
  // repository's entry points run on its loop (CThreadCtx::AssertOnLoopThread).
  void SetCtx(core::CThreadCtx* tctx, std::function<void()> assertOnLoop = {});
  void SetMaxBodyBytes(size_t n) { maxBody_ = n; }

  void SetVerbose(bool v) { verbose_ = v; }
  void SetCapture(bool c) { capture_ = c; }
  bool Verbose() const { return verbose_; }
  bool Capture() const { return capture_; }
  const std::vector<Request>& CapturedRequests() const { return recReqs_; }
  const std::vector<Response>& CapturedResponses() const { return recResps_; }

  // Where the verbose trace goes (default: standard output).
  void SetTraceSink(std::function<void(std::string_view)> sink) { trace_ = std::move(sink); }
  // Where errors are logged: a message and the "err" field (default: standard error).
  void SetErrorSink(std::function<void(std::string_view msg, std::string_view err)> sink) {
    logError_ = std::move(sink);
  }

 private:
  void traceBlock(std::string_view title, std::string_view bytes);
  // Serves `req`, or answers `refusal` without parsing when it is set.
  RpcResp serve(const RpcReq& req, std::optional<Error> refusal);
  Error tooLarge() const;
  void assertOnLoop() const {
    if (assertOnLoop_) assertOnLoop_();
  }

  MethodTable repo_;
  bool verbose_ = false;
  bool capture_ = false;
  std::vector<Request> recReqs_;
  std::vector<Response> recResps_;
  std::string api_;
  core::CThreadCtx* ctx_ = nullptr;
  std::function<void()> assertOnLoop_;
  size_t maxBody_ = kMaxBodyBytes;
  std::function<void(std::string_view)> trace_;
  std::function<void(std::string_view, std::string_view)> logError_;
};

}  // namespace jsonrpc
