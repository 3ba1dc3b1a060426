// Feeds arbitrary bodies through the method repository's serving function:
// the first byte chooses whether the rest is sent as it is (which also covers
// broken gzip streams) or wrapped in a valid gzip stream. Every answer must be
// JSON (gzip when the body was).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "compress/gzip.h"
#include "jsonrpc/jsonrpc.h"
#include "jsonrpc/unmarshal.h"

namespace {

struct Params {
  std::string text;
  uint8_t major = 0;
  int64_t n = 0;
  bool flag = false;
  double f = 0;
  jsonrpc::Json any;  // any value, as deep as it comes
};
void from_json(const jsonrpc::Json& j, Params& p) {
  jsonrpc::DecodeField(j, "text", p.text);
  jsonrpc::DecodeField(j, "major", p.major);
  jsonrpc::DecodeField(j, "n", p.n);
  jsonrpc::DecodeField(j, "flag", p.flag);
  jsonrpc::DecodeField(j, "f", p.f);
  jsonrpc::DecodeField(j, "any", p.any);
}

jsonrpc::MethodRepository& repo() {
  static jsonrpc::MethodRepository* r = [] {
    jsonrpc::MethodTable t;
    t["echo"] = {jsonrpc::HandlerFunc([](core::CThreadCtx*, const jsonrpc::RawJson& params) {
                   Params p;
                   if (auto err = jsonrpc::Unmarshal(params, p)) return jsonrpc::Reply{std::nullopt, err};
                   return jsonrpc::ResultOf(
                       {{"text", p.text}, {"major", p.major}, {"n", p.n}, {"f", p.f}, {"any", p.any}});
                 }),
                 jsonrpc::SetNoApi(0)};
    t["raw"] = {jsonrpc::HandlerFunc([](core::CThreadCtx*, const jsonrpc::RawJson& params) {
                  return jsonrpc::ResultOf(params.value_or(""));
                }),
                jsonrpc::SetExternal(0)};
    t["none"] = {
        jsonrpc::HandlerFunc([](core::CThreadCtx*, const jsonrpc::RawJson&) { return jsonrpc::Reply{}; }), 0};
    auto* repo = new jsonrpc::MethodRepository(std::move(t));
    repo->SetErrorSink([](std::string_view, std::string_view) {});
    repo->SetTraceSink([](std::string_view) {});
    repo->SetVerbose(true);
    return repo;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) body = compress::GzipCompress(body);
  jsonrpc::RpcReq req;
  req.flags = static_cast<jsonrpc::ReqFlags>(data[0] >> 1) & 7;
  bool gz = compress::GzipIsCompressed(body);
  req.reqData = body;
  jsonrpc::RpcResp resp = repo().ServeBytesCompress(std::move(req));
  std::string answer = resp.RespData;
  if (gz) {
    auto plain = compress::GzipUncompress(answer);
    if (!plain.ok()) std::abort();
    answer = std::move(*plain);
  }
  if (!jsonrpc::Json::accept(answer)) std::abort();
  return 0;
}
