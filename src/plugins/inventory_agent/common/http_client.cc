/*
 * Applies the backend's fixed limits to the shared transport and forwards requests to it; until
 * Init succeeds, Do returns an error.
 */
#include "plugins/inventory_agent/common/http_client.h"

#include <curl/curl.h>

namespace inventory_agent::common {

base::Error CloudHttpClient::Init(const std::string& network) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Errorf("invalid network type '{}'. Must be tcp, tcp4, or tcp6", network);
  }
  HttpTransportSettings s;
  s.connectTimeout = kConnectTimeout;
  // Connecting counts towards this limit: a 20 s connect leaves 10 s for the answer.
  s.requestTimeout = kRequestTimeout;
  s.keepAlive = kKeepAlive;
  s.idleTimeout = kIdleTimeout;
  s.expectContinueTimeout = kExpectContinueTimeout;
  s.maxIdleConns = kMaxIdleConns;
  s.maxBodyBytes = kMaxBodyBytes;
  s.maxRedirects = 0;
  // Only "tcp" reaches the last branch, since other names were rejected above.
  s.ipResolve = network == "tcp4"   ? CURL_IPRESOLVE_V4
                : network == "tcp6" ? CURL_IPRESOLVE_V6
                                    : CURL_IPRESOLVE_WHATEVER;
  s.userAgent = kUserAgent;
  // Replaces the transport's state without a lock, so no Do or Close may run meanwhile.
  transport_.Init(std::move(s));
  network_ = network;
  return {};
}

base::Result<HttpResponse> CloudHttpClient::Do(const base::Context& ctx, const HttpRequest& req) {
  return transport_.Do(ctx, req);
}

}  // namespace inventory_agent::common
