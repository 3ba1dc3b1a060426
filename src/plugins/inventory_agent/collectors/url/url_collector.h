// The "URL" collector: one HTTP request per collection against the task's
// target, authenticated with the task's credentials; the answer's body is the
// collection's data.
//
// Params: {"url": absolute "http(s)://..." or a path on the target, "method",
// "headers": ["Name: value", ...], "body"}. Auth types BASIC_AUTH (credentials
// "user:password"), API_TOKEN and BEARER_TOKEN (the token) add an
// Authorization header; NONE and any other type add none.
//
// Every URL collection shares one process-wide client (UrlHttpClient): 45 s
// per request, 10 s to connect, 40 s for the status line, at most 10
// redirects, answers up to 100 MiB (more fails with code 593). Redirects never
// carry credentials to another host, and one from https to http fails.
// Failures map to codes: 592 transport, 593 body, 595 no attempt, 596 request
// build, or the HTTP status with its reason phrase.
//
// Thread contract: collections run on any number of side-job workers at once;
// the client and the counters are safe for that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "plugins/inventory_agent/common/http_transport.h"
#include "plugins/inventory_agent/tasks/collector.h"

namespace inventory_agent::collectors::url {

inline constexpr const char* kType = "URL";
inline constexpr size_t kMaxBodyBytes = 104857600;

struct UrlParams {
  std::string Url{};
  std::string Method{};
  std::vector<std::string> Headers{};
  std::string Body{};
  friend auto JsonFields(base::JsonTag<UrlParams>) {
    return base::Fields(base::Field("url", &UrlParams::Url), base::Field("method", &UrlParams::Method),
                        base::Field("headers", &UrlParams::Headers), base::Field("body", &UrlParams::Body));
  }
};

// The counter database "urlCollector"; counts are atomic.
struct UrlCounters {
  std::atomic<uint64_t> requests{0}, attempts{0}, success{0}, failedTransport{0}, failedHTTP{0},
      failedCancel{0}, readErrors{0};
  std::shared_ptr<core::CCounterDb> NewDb();
};

// How often and how patiently a collection tries.
struct AttemptPolicy {
  int maxAttempts = 1;
  std::chrono::milliseconds firstWait{200};  // doubles before each further attempt
};

// The URL client's settings; tests shorten the time-outs.
common::HttpTransportSettings UrlClientSettings();
// The process-wide client, built with UrlClientSettings() on first use.
common::HttpTransport& UrlHttpClient();
UrlCounters& ProcessUrlCounters();

// URL resolution against the target, then query normalisation.
std::string ResolveUrl(const std::string& url, const tasks::Target& target);
std::string NormalizeQuery(const std::string& url);
// "content-type" -> "Content-Type"; a name that is not a token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);
// The standard reason phrase of a status; empty for an unknown one.
std::string_view StatusText(int status);

struct UrlCollectorDeps {
  common::HttpTransport& client;
  UrlCounters& counters;
  AttemptPolicy policy{};
};

base::Result<std::unique_ptr<tasks::Collector>> NewUrlCollector(const tasks::CollectFactoryParams& p,
                                                                const UrlCollectorDeps& deps);
void RegisterUrlCollector(tasks::CollectorRegistry& registry = tasks::GlobalCollectorRegistry());

}  // namespace inventory_agent::collectors::url
