/*
 * Fetches one configured URL per collection and turns the HTTP outcome into a task response.
 * NewUrlCollector decodes and checks the params; Collect then builds a request on each attempt,
 * sends it through the transport it was given, and retries transport errors and non-2xx answers
 * with doubling waits until the policy's attempts run out. Cancellation, build failures and body
 * read failures end the collection at once. The registered factory uses one transport and one set
 * of counters for the whole process; neither is ever freed, so collectors can hold plain
 * references to them.
 */
#include "plugins/inventory_agent/collectors/url/url_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::collectors::url {
namespace {

using common::EqualFold;

// Returns a view into the caller's text, which has to outlive the result.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-decoding of one query component; nullopt on a bad escape.
std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it, while
      // "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment steps past the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string FormEscape(std::string_view s) {
  std::string out;
  // Taking bytes as unsigned keeps isalnum within its valid range and makes byte 0xC3 print as
  // "%C3". A multi-byte UTF-8 character becomes one escape per byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The query in standard form encoding: names sorted, each name's values in
// their order; pairs that do not decode are left out.
std::string EncodeQuery(std::string_view query) {
  // The map gives the order of names and the vectors keep each name's values as they came:
  // "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would leave the query
    // unchanged and the loop endless.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs (from "&&") and any pair that contains a semicolon are dropped as well.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = FormUnescape(pair.substr(0, eq));
    // A pair without "=" counts as a name with an empty value, so "flag" comes out as "flag=".
    auto value = FormUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (name && value) params[*name].push_back(*value);
  }
  std::string out;
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      // Each pair adds at least its "=", so an empty `out` reliably means that no pair has been
      // written yet.
      if (!out.empty()) out += '&';
      out += FormEscape(name) + "=" + FormEscape(v);
    }
  }
  return out;
}

// The credentials are JSON text, and only a JSON string yields a credential. Missing credentials,
// text that does not parse and any other JSON type all give an empty string.
std::string CredentialText(const tasks::Auth& auth) {
  if (auth.Credentials.empty()) return {};
  base::Result<nlohmann::json> j = base::ParseJsonTree(auth.Credentials.text());
  return j.ok() && j->is_string() ? j->get<std::string>() : std::string{};
}

// The Authorization value the task's auth asks for; nullopt for none.
std::optional<std::string> AuthorizationFor(const tasks::Auth& auth) {
  std::string_view type = Trim(auth.Type);
  std::string cred = CredentialText(auth);
  // The credential is encoded as it stands, so it must already have the "user:password" form that
  // Basic authentication uses. Unlike the bearer types below, an empty one still produces a
  // header.
  if (EqualFold(type, "BASIC_AUTH")) return "Basic " + base::Base64Encode(cred);
  if ((EqualFold(type, "API_TOKEN") || EqualFold(type, "BEARER_TOKEN")) && !cred.empty())
    return "Bearer " + cred;
  return std::nullopt;
}

// Holds its own copies of the id, params, target and auth, but only references to the logger, time
// source, transport and counters, which must outlive it. Collect changes no member of the
// collector itself; what it updates are the shared counters.
class UrlCollector final : public tasks::Collector {
 public:
  UrlCollector(const tasks::CollectFactoryParams& p, UrlParams params, const UrlCollectorDeps& deps)
      : id_(p.Ci.Id),
        params_(std::move(params)),
        target_(p.Target),
        auth_(p.Auth),
        log_(p.Logger),
        time_(p.Time),
        client_(deps.client),
        n_(deps.counters),
        policy_(deps.policy) {}

  tasks::CollectOutcome Collect(const base::Context& ctx) override;

 private:
  base::Result<common::HttpRequest> buildRequest() const;
  // Stamps the response when the outcome is known, so the time is the end of the collection,
  // retries and waits included, not its start.
  tasks::CollectOutcome respond(std::string_view status, std::string data = {},
                                std::optional<tasks::ErrorResponse> error = std::nullopt) const {
    tasks::CollectOutcome out;
    out.Response.Id = id_;
    out.Response.Time = base::UnixMilli(time_.Now());
    out.Response.Status = std::string(status);
    out.Response.Data = std::move(data);
    out.Response.Error = std::move(error);
    return out;
  }
  tasks::CollectOutcome failed(int64_t code, std::string message) const {
    return respond(tasks::kStatusFailed, {}, tasks::ErrorResponse{code, std::move(message)});
  }
  // Reports through Err and leaves the response unfilled, so a cancelled collection differs from a
  // failed one, which has a status and an error code.
  tasks::CollectOutcome cancelled(const base::Context& ctx) const {
    n_.failedCancel++;
    tasks::CollectOutcome out;
    out.Err = ctx.Err();
    return out;
  }

  std::string id_;
  UrlParams params_;
  tasks::Target target_;
  tasks::Auth auth_;
  core::Logger& log_;
  const base::TimeSource& time_;
  common::HttpTransport& client_;
  UrlCounters& n_;
  AttemptPolicy policy_;
};

// Depends only on members that stay the same, so each attempt builds the same request.
base::Result<common::HttpRequest> UrlCollector::buildRequest() const {
  common::HttpRequest req;
  req.method = params_.Method;
  std::transform(req.method.begin(), req.method.end(), req.method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // Resolving comes first because NormalizeQuery needs the complete URL: it validates the part
  // before the "?" as a request of its own.
  req.url = NormalizeQuery(ResolveUrl(params_.Url, target_));
  req.body = params_.Body;
  // Runs before the headers are added, so it judges the method, URL and body only.
  if (base::Error err = common::ValidateRequest(req); !err.ok()) return err;
  for (const std::string& entry : params_.Headers) {
    // The split is at the first colon, so a value may contain more of them: "X-Ref: a:b" gives the
    // value "a:b". Entries without a colon are skipped.
    size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    req.SetHeader(CanonicalHeaderKey(Trim(std::string_view(entry).substr(0, colon))),
                  std::string(Trim(std::string_view(entry).substr(colon + 1))));
  }
  if (auto authorization = AuthorizationFor(auth_)) req.SetHeader("Authorization", std::move(*authorization));
  return req;
}

// With at least one attempt allowed, every collection adds one to exactly one of success,
// failedTransport, failedHTTP and failedCancel, so these sum to `requests` once all have finished.
// readErrors is extra detail: a read failure raises it along with failedHTTP.
tasks::CollectOutcome UrlCollector::Collect(const base::Context& ctx) {
  n_.requests++;
  std::chrono::milliseconds wait = policy_.firstWait;
  for (int attempt = 1; attempt <= policy_.maxAttempts; ++attempt) {
    bool last = attempt == policy_.maxAttempts;
    n_.attempts++;
    auto req = buildRequest();
    // Not retried, since the same inputs would fail again. It counts under failedHTTP although
    // nothing was sent.
    if (!req.ok()) {
      n_.failedHTTP++;
      log_.Errorf("URL collector request build failed: {}", req.error());
      return failed(596, fmt::format("request build failed: {}", req.error()));
    }
    auto resp = client_.Do(ctx, *req);
    if (!resp.ok()) {
      // Checked before the error is judged, so a request that broke off because of cancellation
      // counts as cancelled, not as a transport failure, and is not retried.
      if (!ctx.Err().ok()) return cancelled(ctx);
      if (last) {
        n_.failedTransport++;
        log_.Errorf("URL collector transport error after retries: url={} err={}", common::RedactURL(req->url),
                    resp.error());
        return failed(592, fmt::format("transport error: {}", resp.error()));
      }
    } else if (!resp->bodyError.ok()) {
      // The body error is tested before the status, so even a 200 with an incomplete read fails,
      // and without another attempt.
      log_.Errorf("URL collector read body failed: {}", resp->bodyError);
      n_.readErrors++;
      n_.failedHTTP++;
      return failed(593, fmt::format("read body failed: {}", resp->bodyError));
    } else if (resp->status >= 200 && resp->status <= 299) {
      n_.success++;
      return respond(tasks::kStatusOK, std::move(resp->body));
    } else if (last) {
      // Any status outside 200 to 299 ends up here after the last attempt, a 404 just like a 503;
      // earlier attempts with such a status go on to the wait below.
      n_.failedHTTP++;
      std::string reason(StatusText(resp->status));
      // Must come before the return, which moves the body out of the response.
      log_.Errorf("URL collector failed response after retries: url={} code={} message={} body={}",
                  common::RedactURL(req->url), resp->status, reason,
                  common::RedactBodyForLogWithLimit(resp->body, 2048));
      // Unlike failed(), this keeps the server's body as data and uses the HTTP status as the
      // error code, for example 503 with "Service Unavailable".
      return respond(tasks::kStatusFailed, std::move(resp->body), tasks::ErrorResponse{resp->status, reason});
    }
    // Reached only when another attempt follows, so no time is spent waiting after the last one.
    // Cancellation during the wait ends the collection.
    if (!ctx.Sleep(wait).ok()) return cancelled(ctx);
    // With a first wait of w and three attempts, the waits are w and 2w, 3w in total.
    wait *= 2;
  }
  // Reached only if the policy allows no attempt at all, because the last attempt always returns
  // inside the loop.
  return failed(595, "exhausted retries");
}

}  // namespace

// The entries hold the addresses of this object's members, so the object has to outlive the
// returned counter set.
std::shared_ptr<core::CCounterDb> UrlCounters::NewDb() {
  return core::NewCCounterDb("urlCollector", {
                                                 {.Counter = &requests,
                                                  .Name = "requests",
                                                  .Help = "Total collection requests initiated",
                                                  .Unit = "num",
                                                  .Info = core::ScInfo},
                                                 {.Counter = &attempts,
                                                  .Name = "attempts",
                                                  .Help = "Total HTTP attempts (including retries)",
                                                  .Unit = "num",
                                                  .Info = core::ScInfo},
                                                 {.Counter = &success,
                                                  .Name = "success",
                                                  .Help = "Successful collections (2xx responses)",
                                                  .Unit = "num",
                                                  .Info = core::ScInfo},
                                                 {.Counter = &failedTransport,
                                                  .Name = "failedTransport",
                                                  .Help = "Transport/network errors after retries",
                                                  .Unit = "num",
                                                  .Info = core::ScWarning},
                                                 {.Counter = &failedHTTP,
                                                  .Name = "failedHTTP",
                                                  .Help = "HTTP errors (4xx, 5xx) after retries",
                                                  .Unit = "num",
                                                  .Info = core::ScWarning},
                                                 {.Counter = &failedCancel,
                                                  .Name = "failedCancel",
                                                  .Help = "Collections failed due to cancellation",
                                                  .Unit = "num",
                                                  .Info = core::ScInfo},
                                                 {.Counter = &readErrors,
                                                  .Name = "readErrors",
                                                  .Help = "Errors reading response body",
                                                  .Unit = "num",
                                                  .Info = core::ScWarning},
                                             });
}

common::HttpTransportSettings UrlClientSettings() {
  common::HttpTransportSettings s;
  s.requestTimeout = std::chrono::seconds(45);
  // The TLS handshake is part of curl's connect phase, so the 10 s connect
  // limit also bounds the handshake.
  s.connectTimeout = std::chrono::seconds(10);
  s.headerTimeout = std::chrono::seconds(40);
  s.keepAlive = std::chrono::seconds(30);
  s.idleTimeout = std::chrono::seconds(90);
  s.expectContinueTimeout = std::chrono::seconds(1);
  s.maxIdleConns = 200;
  // The same constant is the limit for any caller that uses these settings; a change belongs at
  // its definition.
  s.maxBodyBytes = kMaxBodyBytes;
  // Bodies may be large: fewer, larger reads cost less CPU per byte. With
  // many collections at once, 512 KiB per transfer reads a 10 MiB body for
  // about a quarter less CPU than 128 KiB (bench/url).
  s.receiveBufferBytes = 512 << 10;
  s.maxRedirects = 10;
  return s;
}

common::HttpTransport& UrlHttpClient() {
  // The initialiser of a function-local static runs once even when several threads arrive
  // together, so no caller gets the client before Init has returned.
  static common::HttpTransport* client = [] {
    auto* c = new common::HttpTransport;  // lives to the end of the process
    c->Init(UrlClientSettings());
    return c;
  }();
  return *client;
}

UrlCounters& ProcessUrlCounters() {
  // Never deleted, because the registered counter set and factory keep pointing into it.
  static auto* counters = new UrlCounters;
  return *counters;
}

std::string ResolveUrl(const std::string& url, const tasks::Target& target) {
  if (StartsWith(url, "http://") || StartsWith(url, "https://")) return url;
  // A relative "status" becomes "/status"; an empty url stays empty and yields just the scheme,
  // host and port.
  std::string path = !url.empty() && url.front() != '/' ? "/" + url : url;
  std::string scheme = target.Protocol.empty() ? "http" : target.Protocol;
  // A port below 1 means none was given, so the URL names no port and the scheme's default
  // applies.
  if (target.Port < 1) return fmt::format("{}://{}{}", scheme, target.Host, path);
  return fmt::format("{}://{}:{}{}", scheme, target.Host, target.Port, path);
}

std::string NormalizeQuery(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  if (url.find_first_of("[]\"<>{}\\^`| ", q + 1) == std::string::npos) return url;
  // URLs with control characters are handed back untouched, leaving the verdict to the validation
  // in buildRequest.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return url;
  size_t hash = url.find('#', q + 1);
  std::string prefix = url.substr(0, q);
  common::HttpRequest probe{.method = "GET", .url = prefix, .headers = {}, .body = {}};
  // If the part before the query is not valid by itself, the original URL is kept, so a later
  // error concerns what was configured.
  if (!common::ValidateRequest(probe).ok()) return url;
  std::string query =
      EncodeQuery(std::string_view(url).substr(q + 1, hash == std::string::npos ? hash : hash - q - 1));
  // If no pair survives the encoding, the "?" goes too.
  std::string out = query.empty() ? prefix : prefix + "?" + query;
  if (hash != std::string::npos) out += url.substr(hash);
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  bool token = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenPunct.find(c) != std::string_view::npos;
  });
  std::string out(name);
  // A name with a character outside the HTTP token set, such as an inner space, is returned
  // unchanged.
  if (!token) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // Only a hyphen starts a new capital: "content-TYPE" becomes "Content-Type", but "x-api_key"
    // becomes "X-Api_key".
    upper = c == '-';
  }
  return out;
}

// The returned views refer to string literals and stay valid for the life of the process. A code
// not in the table, such as 599, gives an empty text.
std::string_view StatusText(int status) {
  static const std::map<int, std::string_view> kText = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kText.find(status);
  return it == kText.end() ? std::string_view{} : it->second;
}

base::Result<std::unique_ptr<tasks::Collector>> NewUrlCollector(const tasks::CollectFactoryParams& p,
                                                                const UrlCollectorDeps& deps) {
  UrlParams params;
  if (!p.Ci.Params.empty()) {
    if (base::Error err = base::DecodeJson(p.Ci.Params.text(), params); !err.ok()) {
      return base::Wrapf(err, "url params unmarshal failed: {}", err);
    }
  }
  // Refusing empty values here means that a collector made by this factory always has a url and a
  // method to build from.
  if (params.Url.empty() || params.Method.empty())
    return base::Errorf("url collector: missing url or method");
  return std::unique_ptr<tasks::Collector>(new UrlCollector(p, std::move(params), deps));
}

void RegisterUrlCollector(tasks::CollectorRegistry& registry) {
  UrlCounters& counters = ProcessUrlCounters();
  registry.Register(
      kType,
      [&counters](const tasks::CollectFactoryParams& p) {
        // The client is fetched inside the factory, so registering alone does not initialise the
        // transport; the first collector created does. The attempt policy is not set here and
        // keeps its default.
        return NewUrlCollector(p, UrlCollectorDeps{.client = UrlHttpClient(), .counters = counters});
      },
      counters.NewDb());
}

}  // namespace inventory_agent::collectors::url
