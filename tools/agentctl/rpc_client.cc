/*
 * Turns a method call into an HTTP POST to the loopback agent and the reply into JSON or an error.
 * Call builds the request, post carries it, and DecodeAnswer receives the body with the request's
 * id. Calls needing a token pass through ensureToken first, which itself uses Call without one, so
 * the nesting ends there. Ticks shares post but skips the JSON-RPC envelope.
 */
#include "tools/agentctl/rpc_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "core/rpc_base_cmds.h"
#include "tools/agentctl/views.h"

namespace agentctl {
namespace {

// The API version the agent's api_sync_v2 accepts.
constexpr int kApiMajor = 1;
constexpr int kApiMinor = 1;

struct Sink {
  std::string body;
  bool overflow = false;
};

// Checks the limit before appending, so the body never outgrows it: exactly 16777216 bytes are
// accepted, one more stops the transfer.
size_t collect(char* data, size_t size, size_t n, void* userp) {
  auto* sink = static_cast<Sink*>(userp);
  size_t len = size * n;
  if (sink->body.size() + len > kMaxAnswerBytes) {
    sink->overflow = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string RpcClient::Endpoint() const { return fmt::format("http://127.0.0.1:{}/rpc", opts_.port); }

base::Result<std::string> RpcClient::post(const std::string& path, const std::string& body) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Errorf("cannot set up an HTTP request");
  std::string url = fmt::format("http://127.0.0.1:{}{}", opts_.port, path);
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  Sink sink;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Bypasses any proxy set in the environment, which would otherwise receive the loopback request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // curl keeps only this pointer, so `body` must live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Limits the whole transfer, not just the connection, so a slowly trickling answer is cut off
  // too.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Must come before the tests of rc: curl reports the stopped transfer as a write error, which
  // would hide the real cause.
  if (sink.overflow) return base::Errorf("the agent's answer is larger than {} bytes", kMaxAnswerBytes);
  if (rc == CURLE_COULDNT_CONNECT) {
    return base::Errorf("no agent is listening on 127.0.0.1:{} (is it running? is --port right?)",
                        opts_.port);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Errorf("the agent on 127.0.0.1:{} did not answer within {} ms", opts_.port,
                        opts_.timeout.count());
  }
  if (rc != CURLE_OK) return base::Errorf("request to {} failed: {}", url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return base::Errorf("the agent answered HTTP status {}: {}", status, Printable(sink.body, 120));
  }
  return std::move(sink.body);
}

// Only success is remembered; after a failure the next call that needs the token asks again.
base::Error RpcClient::ensureToken() {
  if (haveToken_) return {};
  base::Result<nlohmann::json> r =
      Call("api_sync_v2", {{"name", core::kApiName}, {"major", kApiMajor}, {"minor", kApiMinor}});
  if (!r.ok()) return base::Wrapf(r.error(), "getting the API token: {}", r.error());
  const nlohmann::json* tok = r->is_object() && r->contains("api_h") ? &(*r)["api_h"] : nullptr;
  if (tok == nullptr || !tok->is_string())
    return base::Errorf("getting the API token: the answer holds no token");
  token_ = tok->get<std::string>();
  haveToken_ = true;
  return {};
}

base::Result<nlohmann::json> RpcClient::Call(const std::string& method, const nlohmann::json& params,
                                             TokenUse token) {
  // The token goes into a copy, so the caller's params never hold it.
  nlohmann::json p = params;
  if (token == kNeedsToken) {
    if (base::Error err = ensureToken(); !err.ok()) return err;
    // Null params become an object, since the token needs a place to go.
    if (p.is_null()) p = nlohmann::json::object();
    p["api_h"] = token_;
  }
  // Taken after ensureToken, which uses up an id itself: on a new client the token request gets 1
  // and the method 2.
  int64_t id = nextId_++;
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!p.is_null()) req["params"] = std::move(p);
  base::Result<std::string> body = post("/rpc", req.dump());
  if (!body.ok()) return body.error();
  base::Result<nlohmann::json> result = DecodeAnswer(*body, id);
  if (!result.ok()) return base::Wrapf(result.error(), "{}: {}", method, result.error());
  return result;
}

base::Result<uint64_t> RpcClient::Ticks() {
  // The ping carries no id, so its answer has a decoder of its own.
  base::Result<std::string> body = post("/ping", R"({"ping":1})");
  if (!body.ok()) return body.error();
  return DecodePingTicks(*body);
}

}  // namespace agentctl
