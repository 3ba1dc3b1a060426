#include "jsonrpc/jsonrpc.h"

#include <cstdio>
#include <utility>

#include "compress/gzip.h"
#include "jsonrpc/unmarshal.h"

namespace jsonrpc {

void from_json(const Json& j, ApiSyncResult& r) { DecodeField(j, "api_h", r.Api); }

MethodRepository::MethodRepository() : MethodRepository(jsonrpc::Methods()) {}

MethodRepository::MethodRepository(MethodTable table)
    : repo_(std::move(table)),
      trace_([](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      }),
      logError_([](std::string_view msg, std::string_view err) {
        std::fprintf(stderr, "%.*s err=%.*s\n", static_cast<int>(msg.size()), msg.data(),
                     static_cast<int>(err.size()), err.data());
      }) {}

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
  Response resp{req.Version, std::nullopt, std::nullopt, req.ID};
  TakenMethod m = TakeMethod(req, flags);
  if (m.err) {
    resp.Err = std::move(m.err);
    return resp;
  }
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

RpcResp MethodRepository::ServeBytes(RpcReq req) {
  if (req.preCb) req.preCb();
  RpcResp out;
  if (verbose_) traceBlock("[verbose] Got Request to Server:", req.reqData);
  ParsedRequests parsed = ParseRequestBytes(req.reqData);
  if (parsed.err) {
    logError_("failed parsing request bytes", parsed.err->String());
    Response r{"2.0", std::nullopt, std::move(parsed.err), std::nullopt};
    out.RespData = GetResponseBytes({r}, false).value();
    out.Resps.push_back(std::move(r));
  } else {
    out.Parsed = true;
    for (const Request& r : parsed.reqs) out.Resps.push_back(InvokeMethod(r, req.flags));
    if (capture_) {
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
      Response r{"2.0", std::nullopt, Error{kInternalError, "Internal error - could not marshal response", std::nullopt},
                 std::nullopt};
      out.RespData = GetResponseBytes({r}, false).value();
    }
  }
  if (req.postCb) req.postCb();
  return out;
}

RpcResp MethodRepository::ServeBytesCompress(RpcReq req) {
  if (!compress::GzipIsCompressed(req.reqData)) return ServeBytes(std::move(req));
  req.reqData = compress::GzipTryUncompress(req.reqData);
  RpcResp out = ServeBytes(std::move(req));
  out.RespData = compress::GzipCompress(out.RespData);
  return out;
}

}  // namespace jsonrpc
