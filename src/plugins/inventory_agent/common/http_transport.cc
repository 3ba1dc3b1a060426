#include "plugins/inventory_agent/common/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/base64.h"
#include "base/thread_annotations.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::common {

const base::Error kBodyTooLarge = base::Error::New("response body too large");

namespace {

using Millis = std::chrono::milliseconds;

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureCurlGlobalInit() { static GlobalInit once; }

// Proxies chosen the way the standard environment variables describe; loopback
// targets never go through a proxy.
struct ProxySettings {
  std::string http;
  std::string https;
  std::string noProxy;

  static ProxySettings FromEnvironment() {
    ProxySettings p;
    p.http = Env("HTTP_PROXY", "http_proxy");
    p.https = Env("HTTPS_PROXY", "https_proxy");
    std::string no = Env("NO_PROXY", "no_proxy");
    p.noProxy = no == "*" ? no : (no.empty() ? "" : no + ",") + "localhost,127.0.0.0/8,::1";
    return p;
  }
};

// The pooled state every request shares: DNS answers and TLS sessions. Not
// connections: curl's shared connection cache is not safe between threads
// running transfers at once (it crashed with 64 concurrent requests), so each
// slot keeps its own.
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  // curl takes and releases a lock in separate calls, which the analysis cannot pair.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) IA_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) IA_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data d) {
    return std::min<size_t>(static_cast<size_t>(d), CURL_LOCK_DATA_LAST);
  }

  CURLSH* sh_;
  std::array<base::Mutex, CURL_LOCK_DATA_LAST + 1> mu_;
};

// One reusable transfer: an easy handle driven by its own multi handle, so a
// cancelled context can wake the wait at once. The multi handle keeps the
// connection of the slot's last request open for the next request that takes
// the slot, so the idle slots are the pool of idle connections.
struct Slot {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  std::shared_ptr<Share> share;  // the share `easy` is attached to
  std::chrono::steady_clock::time_point idleSince{};
  Slot() { curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L); }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Transfer {
  CURL* easy = nullptr;
  size_t limit = 0;
  HttpResponse resp;
  bool headersDone = false;
  bool tooLarge = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after "100 Continue" or a proxy's CONNECT answer)
    // starts the response afresh.
    t->resp.headers.clear();
    t->headersDone = false;
    size_t sp = line.find(' ');
    t->resp.proto = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      t->resp.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      t->resp.reason = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    }
  } else if (line.empty()) {
    t->headersDone = t->resp.status >= 200;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string& body = t->resp.body;
  if (body.empty()) {
    // A declared length over the limit fails before anything is read; one
    // within it is allocated once, so a body never costs twice its size.
    curl_off_t declared = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(t->limit)) {
      t->tooLarge = true;
      return 0;
    }
    if (declared > 0) body.reserve(static_cast<size_t>(declared));
  }
  if (body.size() + size * n > t->limit) {
    t->tooLarge = true;
    return 0;
  }
  body.append(data, size * n);
  return size * n;
}

std::string Capitalised(std::string_view method) {
  std::string m(method);
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  for (size_t i = 1; i < m.size(); ++i)
    m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

// How an error names the request: `Post "http://host/path"`, secrets masked.
// Built only when an error needs it.
std::string Describe(const HttpRequest& req) {
  return fmt::format("{} \"{}\"", Capitalised(req.method.empty() ? "GET" : req.method), RedactURL(req.url));
}

bool IsHttps(std::string_view url) { return url.size() >= 8 && EqualFold(url.substr(0, 8), "https://"); }

// Scheme, lower-cased host and effective port of an absolute URL.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const std::string& url) {
  CURLU* u = curl_url();
  Origin o;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  for (auto [part, out, flags] :
       {std::tuple{CURLUPART_SCHEME, &o.scheme, 0u}, std::tuple{CURLUPART_HOST, &o.host, 0u},
        std::tuple{CURLUPART_PORT, &o.port, unsigned{CURLU_DEFAULT_PORT}}}) {
    char* v = nullptr;
    if (ok && curl_url_get(u, part, &v, flags) == CURLUE_OK) {
      *out = v;
      std::transform(out->begin(), out->end(), out->begin(), [](unsigned char c) { return std::tolower(c); });
    } else {
      ok = false;
    }
    curl_free(v);
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  return o;
}

// `location` resolved against `base`; nullopt when it is not a URL.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  char* v = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK) {
    out = v;
  }
  curl_free(v);
  curl_url_cleanup(u);
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void HttpRequest::SetHeader(const std::string& name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(name, std::move(value));
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + base::Base64Encode(std::string(user) + ":" + std::string(password));
}

base::Error ValidateRequest(const HttpRequest& req) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  bool token = !req.method.empty() && std::all_of(req.method.begin(), req.method.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenPunct.find(c) != std::string_view::npos;
  });
  if (!token) return base::Errorf("invalid method {:?}", req.method);
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Errorf("parse {:?}: {}", RedactURL(req.url), curl_url_strerror(rc));
  return {};
}

struct HttpTransport::Impl {
  HttpTransportSettings settings;
  ProxySettings proxy;
  std::string caFile, caDir;
  base::Mutex mu;
  std::shared_ptr<Share> share IA_GUARDED_BY(mu);
  std::vector<std::unique_ptr<Slot>> idle IA_GUARDED_BY(mu);

  std::unique_ptr<Slot> Acquire() {
    std::unique_ptr<Slot> slot;
    std::shared_ptr<Share> current;
    std::vector<std::unique_ptr<Slot>> expired;
    {
      base::MutexLock lock(mu);
      expired = takeExpired();
      current = share;
      if (!idle.empty()) {
        slot = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!slot) slot = std::make_unique<Slot>();
    slot->share = std::move(current);
    return slot;
  }

  // A slot whose pool was closed while its request ran, or one beyond the
  // idle limit, is destroyed (outside the lock), which closes its connection.
  void Release(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> expired;
    base::MutexLock lock(mu);
    expired = takeExpired();
    if (slot->share == share && idle.size() < static_cast<size_t>(settings.maxIdleConns)) {
      slot->idleSince = std::chrono::steady_clock::now();
      idle.push_back(std::move(slot));
    }
  }

  // The idle slots that have waited longer than the idle time-out, which the
  // caller destroys: that closes their connections and wake-up sockets, so a
  // burst of concurrent requests does not keep its descriptors for good. The
  // slots are idle in the order they were released (the newest is taken
  // first), so the expired ones are at the front.
  std::vector<std::unique_ptr<Slot>> takeExpired() IA_REQUIRES(mu) {
    auto cutoff = std::chrono::steady_clock::now() - settings.idleTimeout;
    auto end = std::find_if(idle.begin(), idle.end(), [&](const auto& s) { return s->idleSince > cutoff; });
    std::vector<std::unique_ptr<Slot>> out(std::make_move_iterator(idle.begin()),
                                           std::make_move_iterator(end));
    idle.erase(idle.begin(), end);
    return out;
  }

  void Configure(CURL* e, const Slot& slot, const HttpRequest& req, long timeoutMs, curl_slist* headers,
                 Transfer* t, char* errbuf) const {
    const HttpTransportSettings& s = settings;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_SHARE, slot.share->get());
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, s.ipResolve);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleTimeout.count()));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.expectContinueTimeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
    if (s.receiveBufferBytes > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, s.receiveBufferBytes);
    if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, (IsHttps(req.url) ? proxy.https : proxy.http).c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.noProxy.c_str());

    if (EqualFold(req.method, "GET") && req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (EqualFold(req.method, "HEAD")) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      if (!EqualFold(req.method, "POST")) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  }

  // One exchange, no redirects. `timeout` is what is left of the request's limit.
  base::Result<HttpResponse> DoOnce(const base::Context& ctx, const HttpRequest& req, Millis timeout,
                                    bool ctxDeadlineFirst);

  // The request that follows a redirect answer, or the error that ends the chain.
  base::Result<HttpRequest> FollowRedirect(const HttpRequest& first, const HttpRequest& current,
                                           const HttpResponse& answer) const;
};

base::Result<HttpResponse> HttpTransport::Impl::DoOnce(const base::Context& ctx, const HttpRequest& req,
                                                       Millis timeout, bool ctxDeadlineFirst) {
  curl_slist* headers = nullptr;
  bool hasExpect = false;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is how curl is told to send a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    headers = curl_slist_append(headers, line.c_str());
    hasExpect = hasExpect || EqualFold(name, "Expect");
  }
  if (!hasExpect) headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  auto slot = Acquire();
  Transfer t;
  t.easy = slot->easy;
  t.limit = settings.maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  Configure(slot->easy, *slot, req, static_cast<long>(timeout.count()), headers, &t, errbuf);

  CURLcode rc = CURLE_OK;
  bool cancelled = false, headerTimedOut = false;
  curl_multi_add_handle(slot->multi, slot->easy);
  {
    CURLM* multi = slot->multi;
    auto wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    // The wait for the status line starts once the request is on its way.
    std::optional<base::Clock::time_point> headerDeadline;
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      int waitMs = 1000;
      if (settings.headerTimeout.count() > 0 && !t.headersDone) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (!headerDeadline && pretransfer > 0) headerDeadline = base::Clock::now() + settings.headerTimeout;
        if (headerDeadline) {
          auto left = std::chrono::duration_cast<Millis>(*headerDeadline - base::Clock::now()).count();
          if (left <= 0) {
            headerTimedOut = true;
            break;
          }
          waitMs = static_cast<int>(std::min<long long>(waitMs, left));
        } else {
          waitMs = 50;  // until the request is sent
        }
      }
      curl_multi_poll(slot->multi, nullptr, 0, waitMs, nullptr);
    }
  }
  curl_multi_remove_handle(slot->multi, slot->easy);
  if (rc == CURLE_OK && !cancelled && !headerTimedOut) {
    long version = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_2_0) t.resp.proto = "HTTP/2";
  }
  curl_slist_free_all(headers);
  Release(std::move(slot));

  if (cancelled || (rc == CURLE_OPERATION_TIMEDOUT && ctxDeadlineFirst)) {
    auto err = ctx.Err();
    if (err.ok()) err = base::kDeadlineExceeded;
    return base::Wrapf(err, "{}: {}", Describe(req), err);
  }
  if (headerTimedOut) {
    return base::Errorf("{}: timeout awaiting response headers after {}ms", Describe(req),
                        settings.headerTimeout.count());
  }
  if (rc == CURLE_OK) return std::move(t.resp);

  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) detail = "timed out: " + detail;
  if (t.headersDone) {
    // Status and headers arrived: the caller gets the answer and learns that
    // the body is incomplete.
    t.resp.bodyError = t.tooLarge ? base::Wrapf(kBodyTooLarge, "response body exceeds limit of {} bytes",
                                                settings.maxBodyBytes)
                                  : base::Errorf("reading body: {}", detail);
    return std::move(t.resp);
  }
  return base::Errorf("{}: {}", Describe(req), detail);
}

base::Result<HttpRequest> HttpTransport::Impl::FollowRedirect(const HttpRequest& first,
                                                              const HttpRequest& current,
                                                              const HttpResponse& answer) const {
  std::string what = Describe(first);
  auto next = ResolveReference(current.url, answer.Header("Location"));
  if (!next) return base::Errorf("{}: redirect to an invalid location", what);
  auto from = OriginOf(current.url), to = OriginOf(*next), origin = OriginOf(first.url);
  if (!from || !to || !origin || (to->scheme != "http" && to->scheme != "https")) {
    return base::Errorf("{}: redirect to an unsupported location {:?}", what, RedactURL(*next));
  }
  if (from->scheme == "https" && to->scheme == "http") {
    return base::Errorf("{}: redirect from https to http refused ({:?})", what, RedactURL(*next));
  }
  HttpRequest req = current;
  req.url = std::move(*next);
  // 301, 302 and 303 turn a request with a body into a GET without one.
  if (answer.status != 307 && answer.status != 308 && !EqualFold(req.method, "HEAD") &&
      !EqualFold(req.method, "GET")) {
    req.method = "GET";
    req.body.clear();
    std::erase_if(req.headers, [](const auto& h) {
      return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length");
    });
  }
  // Credentials belong to the host the request was made for.
  if (!(*to == *origin)) {
    std::erase_if(req.headers, [](const auto& h) { return IsSensitiveHeader(h.first); });
  }
  return req;
}

HttpTransport::HttpTransport() = default;

HttpTransport::~HttpTransport() = default;

void HttpTransport::Init(HttpTransportSettings settings) {
  EnsureCurlGlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->proxy = ProxySettings::FromEnvironment();
  impl->caFile = !settings.caFile.empty() ? settings.caFile : Env("SSL_CERT_FILE", nullptr);
  impl->caDir = Env("SSL_CERT_DIR", nullptr);
  impl->settings = std::move(settings);
  {
    base::MutexLock lock(impl->mu);  // not yet shared; the lock keeps the guarded write plain to the analysis
    impl->share = std::make_shared<Share>();
  }
  impl_ = std::move(impl);
}

void HttpTransport::Close() {
  if (!impl_) return;
  std::vector<std::unique_ptr<Slot>> closing;
  {
    base::MutexLock lock(impl_->mu);
    closing.swap(impl_->idle);
    impl_->share = std::make_shared<Share>();
  }
  // Destroying the idle slots closes their connections; requests still
  // running close theirs as they finish.
}

base::Result<HttpResponse> HttpTransport::Do(const base::Context& ctx, const HttpRequest& req) {
  if (!impl_) return base::Errorf("{}: http client is not initialised", Describe(req));
  if (auto err = ctx.Err(); !err.ok()) return base::Wrapf(err, "{}: {}", Describe(req), err);

  // One limit for the whole chain of redirects.
  auto deadline = base::Clock::now() + impl_->settings.requestTimeout;
  bool ctxDeadlineFirst = false;
  if (auto d = ctx.Deadline(); d && *d <= deadline) {
    deadline = *d;
    ctxDeadlineFirst = true;
  }
  // The caller's request goes out as it is; only a redirect makes a new one.
  const HttpRequest* current = &req;
  std::optional<HttpRequest> followed;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<Millis>(deadline - base::Clock::now());
    auto resp = impl_->DoOnce(ctx, *current, std::max(left, Millis(1)), ctxDeadlineFirst);
    if (!resp.ok() || impl_->settings.maxRedirects <= 0 || !IsRedirect(resp->status) ||
        resp->Header("Location").empty()) {
      if (resp.ok()) resp->redirects = redirects;
      return resp;
    }
    if (redirects == impl_->settings.maxRedirects) {
      return base::Errorf("{}: stopped after {} redirects", Describe(req), impl_->settings.maxRedirects);
    }
    auto next = impl_->FollowRedirect(req, *current, *resp);
    if (!next.ok()) return next.error();
    followed = std::move(*next);
    current = &*followed;
  }
}

}  // namespace inventory_agent::common
