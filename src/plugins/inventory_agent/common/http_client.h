// The one backend HTTP client shared by every agent module and worker thread.
//
// Build a CloudHttpClient, call Init("tcp" | "tcp4" | "tcp6"), then Do() from any
// number of threads at once. It is the shared HTTP transport (http_transport.h)
// with the backend's settings: 30 s to connect, 30 s per request, at most 100
// idle pooled connections kept 90 s, answers up to 64 MiB, no redirects
// followed. Close() drops idle pooled connections; requests in flight are not
// touched. Modules take the HttpClient interface so tests can stand a fake in
// its place.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "plugins/inventory_agent/common/http_transport.h"

namespace inventory_agent::common {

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
  static constexpr size_t kMaxBodyBytes = size_t{64} << 20;
  static constexpr const char* kUserAgent = "inventory-agent";

  // Accepts "tcp", "tcp4" (IPv4 only) and "tcp6" (IPv6 only).
  base::Error Init(const std::string& network);
  const std::string& Network() const { return network_; }

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override;

  void Close() { transport_.Close(); }

 private:
  std::string network_;
  HttpTransport transport_;
};

}  // namespace inventory_agent::common
