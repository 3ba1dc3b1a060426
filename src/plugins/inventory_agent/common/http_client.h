// The one backend HTTP client shared by every agent module and worker thread.
//
// Build a CloudHttpClient, call Init("tcp" | "tcp4" | "tcp6"), then Do() from any
// number of threads at once: every request goes through one shared connection
// pool (keep-alive connections, DNS answers and TLS sessions are reused across
// threads). Do() blocks the calling thread until the answer has been read in
// full, the 30 s request limit or the context's deadline passes, or the context
// is cancelled (it returns at once then, with the context's error). Proxies come
// from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case forms), TLS is
// verified against the system roots, HTTP/2 is used where a TLS server offers it.
// Close() drops idle pooled connections; requests in flight are not touched.
// Modules take the HttpClient interface so tests can stand a fake in its place.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace inventory_agent::common {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;  // in sending order; a later entry replaces nothing, use SetHeader
  std::string body;

  // Replaces every header of that name (case-insensitive) with one entry.
  void SetHeader(const std::string& name, std::string value);
};

struct HttpResponse {
  int status = 0;
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  std::string reason;  // as sent by the server; may be empty under HTTP/2
  HttpHeaders headers;
  std::string body;
  // Set when the status and headers arrived but the body could not be read in
  // full (connection cut, timeout): `body` holds what did arrive.
  base::Error bodyError;

  // First value of a header, case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
};

// "Basic " + the standard Base64 of user ":" password.
std::string BasicAuthorization(std::string_view user, std::string_view password);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (no status received) is an error; any status is an answer.
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) = 0;
};

class CloudHttpClient final : public HttpClient {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{30};
  static constexpr std::chrono::seconds kKeepAlive{30};
  static constexpr std::chrono::seconds kRequestTimeout{30};
  static constexpr std::chrono::seconds kIdleTimeout{90};
  static constexpr std::chrono::seconds kExpectContinueTimeout{1};
  static constexpr long kMaxIdleConns = 100;
  static constexpr const char* kUserAgent = "inventory-agent";

  CloudHttpClient();
  ~CloudHttpClient() override;
  CloudHttpClient(const CloudHttpClient&) = delete;
  CloudHttpClient& operator=(const CloudHttpClient&) = delete;

  // Accepts "tcp", "tcp4" (IPv4 only) and "tcp6" (IPv6 only).
  base::Error Init(const std::string& network);
  const std::string& Network() const { return network_; }

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override;

  void Close();

 private:
  struct Impl;
  std::string network_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace inventory_agent::common
