// The libcurl engine under both of the agent's HTTP clients: the backend client
// and the URL collector's client differ only in their settings.
//
//   HttpTransport t;
//   t.Init(settings);                  // once, before the first Do
//   auto resp = t.Do(ctx, request);    // from any number of threads at once
//
// Requests run on pooled transfers, each keeping its keep-alive connection
// for the next request that takes it (at most maxIdleConns idle, each closed
// at the first use of the pool after it was idle for idleTimeout); DNS answers
// and TLS sessions are shared by all. Do()
// blocks until the answer has been read in full, the request limit or the
// context's deadline passes, or the context is cancelled (it returns at once
// then, with the context's error). A transport failure (no status received) is
// an error; any status is an answer. Proxies come from HTTP_PROXY / HTTPS_PROXY
// / NO_PROXY (or their lower-case forms; loopback targets never use one), TLS is
// verified against the system roots (or SSL_CERT_FILE, or the settings' CA
// file), HTTP/2 is used where a TLS server offers it.
//
// Redirects are followed only when maxRedirects is above 0; then credentials
// (the Authorization header and every other sensitive header) go only to the
// host and port of the first request, and a step from https to http is refused.
// Close() closes the idle pooled connections; requests in flight close theirs
// when they finish.
#pragma once

#include <chrono>
#include <memory>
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
  // full (connection cut, timeout, over the size limit): `body` holds what did
  // arrive. Over the limit it wraps kBodyTooLarge.
  base::Error bodyError;
  int redirects = 0;  // redirects followed to reach this answer

  // First value of a header, case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
};

// The body was longer than the transport's limit.
extern const base::Error kBodyTooLarge;

// "Basic " + the standard Base64 of user ":" password.
std::string BasicAuthorization(std::string_view user, std::string_view password);
// Whether the method is an HTTP token and the URL parses as an absolute URL
// (control characters and blanks refused): the checks before anything is sent.
base::Error ValidateRequest(const HttpRequest& req);
// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);

struct HttpTransportSettings {
  std::chrono::milliseconds connectTimeout{30000};  // TCP connect and TLS handshake
  std::chrono::milliseconds requestTimeout{30000};  // the whole exchange, redirects included
  std::chrono::milliseconds headerTimeout{0};       // from sending until the status line; 0: none
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleTimeout{90};
  std::chrono::milliseconds expectContinueTimeout{1000};
  long maxIdleConns = 100;
  size_t maxBodyBytes = size_t{64} << 20;
  long receiveBufferBytes = 0;  // curl's receive buffer per transfer; 0: curl's default (16 KiB)
  int maxRedirects = 0;         // 0: a 3xx answer is returned as it is
  long ipResolve = 0;           // CURL_IPRESOLVE_*
  std::string caFile;           // trusted roots; empty: SSL_CERT_FILE, else the system's
  std::string userAgent = "inventory-agent";
};

class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Reads the proxy and CA variables of the environment now.
  void Init(HttpTransportSettings settings);
  bool initialised() const { return impl_ != nullptr; }

  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace inventory_agent::common
