/*
 * Turns a request body into a response body on one loop thread. A body within the size limit is
 * parsed, each request passes the method lookup and flag checks to reach its handler, and the
 * responses are encoded together. A body refused for its size goes through the same serve step, so
 * callbacks and error logging still happen. The token, handler context and loop check are members
 * set after construction and read while serving.
 */
#include "jsonrpc/jsonrpc.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "compress/gzip.h"
#include "jsonrpc/unmarshal.h"

namespace jsonrpc {

// No body inflates past what the gzip helpers would take anyway.
static_assert(kMaxBodyBytes <= compress::kMaxUncompressed);

void from_json(const Json& j, ApiSyncResult& r) { DecodeField(j, "api_h", r.Api); }

MethodRepository::MethodRepository() : MethodRepository(SealMethods()) {}

MethodRepository::MethodRepository(MethodTable table)
    : repo_(std::move(table)),
      trace_([](std::string_view s) {
        // A string_view need not end in a NUL, so the length is passed explicitly.
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      }),
      logError_([](std::string_view msg, std::string_view err) {
        std::fprintf(stderr, "%.*s err=%.*s\n", static_cast<int>(msg.size()), msg.data(),
                     static_cast<int>(err.size()), err.data());
      }) {}

void MethodRepository::SetAPI(std::string api) {
  assertOnLoop();
  api_ = std::move(api);
}

void MethodRepository::SetCtx(core::CThreadCtx* tctx, std::function<void()> assertOnLoop) {
  ctx_ = tctx;
  assertOnLoop_ = std::move(assertOnLoop);
}

// The first failing check picks the error: version, then lookup, then origin. The origin check
// needs the flags found by the lookup.
TakenMethod MethodRepository::TakeMethod(const Request& req, ReqFlags flags) const {
  TakenMethod out;
  if ((flags & kReqCheckVersion) && req.Version != "2.0") {
    out.err = Error{kInvalidParams, "Invalid params", std::nullopt};
    return out;
  }
  auto it = repo_.find(req.Method);
  if (it == repo_.end()) {
    out.err = Error{kMethodNotFound, "Method not found", std::nullopt};
    return out;
  }
  if ((flags & kReqExternal) && !GetExternal(it->second.flags)) {
    out.err = Error{kRefused, "Method is not allowed for external sources", std::nullopt};
    return out;
  }
  out.handler = it->second.handler;
  out.noApi = GetNoApi(it->second.flags);
  return out;
}

Response MethodRepository::InvokeMethod(const Request& req, ReqFlags flags) {
  assertOnLoop();
  // Version and ID are copied first, so the error returns below carry them too.
  Response resp{req.Version, std::nullopt, std::nullopt, req.ID};
  TakenMethod m = TakeMethod(req, flags);
  if (m.err) {
    resp.Err = std::move(m.err);
    return resp;
  }
  // Runs after the lookup because the exemption belongs to the method. Params must decode as an
  // object: the text [1] is valid JSON but gets -32602 here.
  if ((flags & kReqCheckApi) && !m.noApi) {
    ApiSyncResult key;
    if (!req.Params || !DecodeJson(*req.Params, key).ok() || key.Api != api_) {
      resp.Err = Error{kInvalidParams, "Method with not a valid API", std::nullopt};
      return resp;
    }
  }
  Reply reply = m.handler->ServeJSONRPC(ctx_, req.Params);
  if (reply.error) {
    resp.Err = std::move(reply.error);
  } else {
    resp.Result = reply.result ? std::move(*reply.result) : Json(true);
  }
  return resp;
}

void MethodRepository::traceBlock(std::string_view title, std::string_view bytes) {
  std::string block(title);
  block += '\n';
  block += bytes;
  block += "\n\n";
  trace_(block);
}

Error MethodRepository::tooLarge() const {
  return Error{kInvalidRequest, fmt::format("Invalid Request: body over {} bytes", maxBody_), std::nullopt};
}

RpcResp MethodRepository::ServeBytes(const RpcReq& req) {
  std::optional<Error> refusal;
  // The limit itself is allowed: by default 64 << 20 = 67108864 bytes pass and one more is
  // refused.
  if (req.reqData.size() > maxBody_) refusal = tooLarge();
  return serve(req, std::move(refusal));
}

RpcResp MethodRepository::serve(const RpcReq& req, std::optional<Error> refusal) {
  assertOnLoop();
  if (req.preCb) req.preCb();
  RpcResp out;
  if (verbose_ && !refusal) traceBlock("[verbose] Got Request to Server:", req.reqData);
  ParsedRequests parsed;
  if (refusal) {
    parsed.err = std::move(refusal);
  } else {
    parsed = ParseRequestBytes(req.reqData);
  }
  if (parsed.err) {
    logError_("failed parsing request bytes", parsed.err->String());
    Response r{"2.0", std::nullopt, std::move(parsed.err), std::nullopt};
    // Encoded before r is moved away. Calling value() relies on r having no result, since error
    // texts are written with invalid UTF-8 replaced.
    out.RespData = GetResponseBytes({r}, false).value();
    out.Resps.push_back(std::move(r));
  } else {
    out.Parsed = true;
    for (const Request& r : parsed.reqs) out.Resps.push_back(InvokeMethod(r, req.flags));
    if (capture_) {
      // Copies must be taken before parsed.reqs is moved into out.
      recReqs_.insert(recReqs_.end(), parsed.reqs.begin(), parsed.reqs.end());
      recResps_.insert(recResps_.end(), out.Resps.begin(), out.Resps.end());
    }
    out.Reqs = std::move(parsed.reqs);
    base::Result<std::string> bytes = GetResponseBytes(out.Resps, parsed.batch);
    if (bytes.ok()) {
      out.RespData = std::move(*bytes);
      if (verbose_) traceBlock("[verbose] Sending Response to Client:", out.RespData);
    } else {
      logError_("Could not marshal one of the responses:", bytes.error().message());
      // One result that cannot be encoded replaces the bytes of the whole batch with a single
      // error object. The handlers have already run, and out.Resps keeps their replies.
      Response r{"2.0", std::nullopt,
                 Error{kInternalError, "Internal error - could not marshal response", std::nullopt},
                 std::nullopt};
      out.RespData = GetResponseBytes({r}, false).value();
    }
  }
  // Also reached after a refusal or parse error, so it pairs with preCb on each normal return.
  if (req.postCb) req.postCb();
  return out;
}

RpcResp MethodRepository::ServeBytesCompress(RpcReq req) {
  if (!compress::GzipIsCompressed(req.reqData)) return ServeBytes(req);
  std::optional<Error> refusal;
  base::Result<std::string> plain = compress::GzipUncompress(req.reqData, maxBody_);
  if (plain.ok()) {
    req.reqData = std::move(*plain);
  } else if (base::Is(plain.error(), compress::kErrOutputTooLarge)) {
    // The body stays compressed here; serve neither parses nor traces it once a refusal is set.
    refusal = tooLarge();
  }
  // A body that does not inflate is served as it is, and refused as JSON.
  RpcResp out = refusal ? serve(req, std::move(refusal)) : ServeBytes(req);
  // Only gzip bodies get this far, so refusals and parse errors are compressed as well.
  out.RespData = compress::GzipCompress(out.RespData);
  return out;
}

}  // namespace jsonrpc
