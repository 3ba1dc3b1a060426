/*
 * Turns backend requests and responses into HTTP/1.1 style text for the debug log and holds the
 * switch that turns this tracing on. A dump call checks the switch and the logger first, then
 * renders the start line, the headers and the body into one string, which is cut last. Header
 * values and bodies pass through the redaction helpers as they are appended, so the cut works on
 * text that is already masked. The trace switch is the only state kept here.
 */
#include "plugins/inventory_agent/common/backend_log.h"

#include <atomic>

#include "base/http_text.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::common {
namespace {

std::atomic<bool> g_backendTrace{false};

// Header names are case-insensitive, so "content-length" set by a caller must count as
// "Content-Length". The casts to unsigned char are needed because std::tolower is undefined for
// negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

void AppendHeader(std::string& out, const std::string& name, const std::string& value) {
  out += name + ": " + (IsSensitiveHeader(name) ? MaskSecret(value) : value) + "\r\n";
}

void AppendBody(std::string& out, const std::string& body) {
  out += "\r\n";
  out += RedactBodyForLogWithLimit(body, 0);
}

// The limit applies to the whole dump, headers included. A text of exactly 10240 bytes stays as it
// is; a longer one ends up at 10256, since the 16-byte marker comes on top.
std::string Cut(std::string text) {
  if (text.size() > kMaxDumpBytes) {
    text.resize(kMaxDumpBytes);
    text += "\n... (truncated)";
  }
  return text;
}

// Host and request target ("/path?query") of a URL, the query redacted.
std::pair<std::string, std::string> SplitUrl(const std::string& url) {
  std::string safe = RedactURL(url);
  size_t start = safe.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t slash = safe.find_first_of("/?#", start);
  std::string host = safe.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  // Searching for the last '@' drops the whole user part even if it contains an '@' itself.
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  std::string target = slash == std::string::npos ? "/" : safe.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target = "/" + target;
  return {host, target};
}

}  // namespace

core::Logger& LoggerCreate(std::string_view name, bool verbose) {
  // The level is set in a separate step, so `verbose` decides it whatever level the returned
  // logger had.
  core::Logger& logger = core::GetOrCreateLogger(name, core::Level::kInfo, true);
  ApplyVerbose(logger, verbose);
  return logger;
}

void ApplyVerbose(core::Logger& logger, bool verbose) {
  logger.SetLevel(verbose ? core::Level::kDebug : core::Level::kInfo);
}

bool BackendTraceEnabled() { return g_backendTrace.load(std::memory_order_relaxed); }
void SetBackendTraceEnabled(bool on) { g_backendTrace.store(on, std::memory_order_relaxed); }

std::string RenderRequestDump(const HttpRequest& req) {
  auto [host, target] = SplitUrl(req.url);
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  // What the transport adds unless the caller set it.
  if (!HasHeader(req.headers, "Host")) AppendHeader(out, "Host", host);
  if (!HasHeader(req.headers, "User-Agent")) AppendHeader(out, "User-Agent", CloudHttpClient::kUserAgent);
  if (!HasHeader(req.headers, "Accept")) AppendHeader(out, "Accept", "*/*");
  // A POST with an empty body shows "Content-Length: 0", while a GET or HEAD shows the header only
  // when it has a body. The length is that of the original body, so it can differ from the
  // redacted or cut text below it.
  bool sendsBody = !req.body.empty() || (method != "GET" && method != "HEAD");
  if (sendsBody && !HasHeader(req.headers, "Content-Length")) {
    AppendHeader(out, "Content-Length", std::to_string(req.body.size()));
  }
  for (const auto& [name, value] : req.headers) AppendHeader(out, name, value);
  AppendBody(out, req.body);
  return Cut(std::move(out));
}

std::string RenderResponseDump(const HttpResponse& resp) {
  std::string proto = resp.proto.empty() ? "HTTP/1.1" : resp.proto;
  if (proto == "HTTP/2") proto = "HTTP/2.0";
  // The server's own phrase wins over the standard one. If both are empty, the status line ends
  // right after the number, without a trailing space.
  std::string reason = resp.reason.empty() ? std::string(base::StatusText(resp.status)) : resp.reason;
  std::string out = proto + " " + std::to_string(resp.status) + (reason.empty() ? "" : " " + reason) + "\r\n";
  for (const auto& [name, value] : resp.headers) AppendHeader(out, name, value);
  AppendBody(out, resp.body);
  return Cut(std::move(out));
}

namespace {

// One dump: `what` names the message in the warning about an absent one,
// `title` heads the rendering.
template <typename Message>
void Dump(std::string_view tag, const Message* msg, core::Logger* logger, std::string_view what,
          std::string_view title, std::string (*render)(const Message&)) {
  // Checked before anything is rendered, so a disabled trace costs one atomic load. It also means
  // that a null message gives no warning while tracing is off.
  if (!BackendTraceEnabled() || logger == nullptr) return;
  if (msg == nullptr) {
    logger->Warnf("[{}] Cannot dump nil {}", tag, what);
    return;
  }
  logger->Debugf("[{}] {}:\n{}", tag, title, render(*msg));
}

}  // namespace

void DumpRequest(std::string_view tag, const HttpRequest* req, core::Logger* logger) {
  Dump(tag, req, logger, "request", "Outgoing HTTP Request", &RenderRequestDump);
}

void DumpResponse(std::string_view tag, const HttpResponse* resp, core::Logger* logger) {
  Dump(tag, resp, logger, "response", "Incoming HTTP Response", &RenderResponseDump);
}

}  // namespace inventory_agent::common
