/*
 * Decides the answer to a simulated backend call and keeps a log of what arrived. Handle() is the
 * centre: it takes the next programmed fault step, checks the credentials and then the body,
 * chooses status and text, and passes the outcome to Record(). The setters change the document,
 * token and faults that the next call will see, while Records() and Stats() read back what has
 * accumulated. Public members that touch the shared state lock mu_ themselves; the private helpers
 * do not, and rely on Handle() holding it. A data body accepted by the quick scan is stored as
 * text, and Records() parses it on first read.
 */
#include "tools/backend_sim/sim_state.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "base/base64.h"
#include "plugins/inventory_agent/common/redact.h"
#include "tools/backend_sim/json_scan.h"

namespace backend_sim {
namespace {

using inventory_agent::common::IsSensitiveHeader;
using inventory_agent::common::MaskSecret;

// Comparison whose time does not depend on where the texts differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // An empty secret matches nothing, not even another empty one, so a missing token cannot
  // authenticate.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  // Any differing byte leaves a bit set in diff, and the loop runs to the end regardless.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Names match without regard to case and the first match wins. An absent header and an empty one
// both give an empty text.
std::string Header(const Incoming& in, std::string_view name) {
  for (const auto& [k, v] : in.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char x, char y) {
          return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        })) {
      return v;
    }
  }
  return {};
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  // The remainder keeps the part below one second: 1700000000000042 microseconds leaves 42,
  // printed as 000042.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                     us);
}

std::string ErrorBody(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

}  // namespace

const char* EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kConfig:
      return "config";
    case Endpoint::kStats:
      return "stats";
    case Endpoint::kSentry:
      return "sentry";
    case Endpoint::kData:
      return "data";
  }
  return "?";
}

// Compares with EndpointName(), so both directions share one list of names; the match is
// case-sensitive.
std::optional<Endpoint> ParseEndpoint(const std::string& name) {
  for (Endpoint e : {Endpoint::kConfig, Endpoint::kStats, Endpoint::kSentry, Endpoint::kData}) {
    if (name == EndpointName(e)) return e;
  }
  return std::nullopt;
}

// The signature part is 32 random bytes, not computed from header and payload. That suffices
// because Authenticate() compares the whole token text, and it makes two tokens issued in the same
// second differ.
std::string SimState::NewJwt(const std::string& subject) {
  std::random_device rd;
  std::string sig;
  for (int i = 0; i < 32; ++i) sig.push_back(static_cast<char>(rd() & 0xff));
  auto iat =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string payload = nlohmann::json{{"sub", subject}, {"iat", iat.count()}, {"iss", "backend-sim"}}.dump();
  return base::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base::Base64UrlEncode(payload) +
         "." + base::Base64UrlEncode(sig);
}

// jwt_ is built from the member agentId_, since the parameter has been moved from by then. This
// needs agentId_ to stay declared before jwt_ in the class.
SimState::SimState(std::string agentId, std::string agentToken, const std::string& recordsPath)
    : agentId_(std::move(agentId)), agentToken_(std::move(agentToken)), jwt_(NewJwt(agentId_)) {
  document_ = {{"configVersion", "1"},
               {"tasksVersion", "1"},
               {"agentConfig", {{"common", nlohmann::ordered_json::object()}}},
               {"tasks", nlohmann::ordered_json::array()}};
  // Append mode keeps the lines of earlier runs. With no path the stream stays closed, and
  // Record() skips the file.
  if (!recordsPath.empty()) recordsFile_.open(recordsPath, std::ios::app);
}

std::string SimState::Authenticate(const Incoming& in, bool allowAgent) const {
  std::string auth = Header(in, "Authorization");
  if (auth.empty()) return "none";
  if (auth.rfind("Bearer ", 0) == 0) return SameSecret(auth.substr(7), jwt_) ? "jwt" : "invalid";
  // Basic credentials count where the caller allows them and an agent token is configured;
  // otherwise they fall through to "invalid".
  if (allowAgent && auth.rfind("Basic ", 0) == 0 && !agentToken_.empty()) {
    auto decoded = base::Base64Decode(auth.substr(6));
    if (!decoded) return "invalid";
    // The first colon splits the pair, so the token may itself hold colons: "7:a:b" gives id "7"
    // and token "a:b".
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return "invalid";
    // The id must match both in the credentials and in the request path.
    bool idOk = decoded->substr(0, colon) == agentId_ && in.agentId == agentId_;
    return idOk && SameSecret(decoded->substr(colon + 1), agentToken_) ? "agent" : "invalid";
  }
  return "invalid";
}

// What the agent must send, per endpoint; an empty text means the body is fine.
// `parsed` absent: a data body the quick scan found to hold id and data.
std::string SimState::Validate(const Incoming& in, const nlohmann::json* parsed) const {
  // Checked before the early return below, so quickly scanned data bodies are held to it too. The
  // comparison is exact: "application/json; charset=utf-8" is refused. Handle() recognises this
  // message by its first word to send 415, so keep that prefix.
  if (Header(in, "Content-Type") != "application/json") return "Content-Type must be application/json";
  if (parsed == nullptr) return {};
  const nlohmann::json& body = *parsed;
  if (body.is_discarded()) return "body is not JSON";
  bool timestamped = in.endpoint == Endpoint::kStats || in.endpoint == Endpoint::kSentry;
  if (timestamped && Header(in, "X-Timestamp").empty()) return "X-Timestamp header is missing";
  switch (in.endpoint) {
    case Endpoint::kConfig:
      if (!body.is_object() || !body.contains("configVersion") || !body["configVersion"].is_string() ||
          !body.contains("tasksVersion") || !body["tasksVersion"].is_string()) {
        return "body must hold configVersion and tasksVersion texts";
      }
      break;
    case Endpoint::kStats:
      // An empty array passes, as the loop then has nothing to refuse.
      if (!body.is_array()) return "body must be an array of {name, value}";
      for (const auto& m : body) {
        if (!m.is_object() || !m.contains("name") || !m["name"].is_string() || !m.contains("value")) {
          return "body must be an array of {name, value}";
        }
      }
      break;
    case Endpoint::kSentry:
      if (!body.is_object() || !body.contains("eventType") || !body.contains("agentId")) {
        return "body must be an event with agentId and eventType";
      }
      break;
    case Endpoint::kData:
      if (!body.is_object() || !body.contains("id") || !body.contains("data"))
        return "body must hold id and data";
      break;
  }
  return {};
}

std::string SimState::ServedDocument() const {
  nlohmann::ordered_json doc = document_;
  // Written into a copy, so document_ itself does not gain the token. Indexing creates agentConfig
  // and common when they are absent.
  if (handout_ && doc.is_object()) doc["agentConfig"]["common"]["jwtToken"] = jwt_;
  return doc.dump();
}

Answer SimState::Handle(const Incoming& in) {
  // Parsed once, for the check and for the record, before the lock so that
  // calls on other connections do not wait for it; a data body that the quick
  // scan vouches for is parsed only if the records are read.
  std::optional<nlohmann::json> body;
  if (in.endpoint != Endpoint::kData || !QuickDataBodyOk(in.body))
    body = nlohmann::json::parse(in.body, nullptr, false);
  base::MutexLock lock(mu_);
  // Counted before any check, so refused and faulted calls are included.
  counts_[in.endpoint]++;
  FaultStep step;
  if (auto& queue = faults_[in.endpoint]; !queue.empty()) {
    step = queue.front();
    // With steps 503, 503, 200 and no hold, three calls use up the queue and the fourth is
    // answered normally. With hold, the 200 stays as the last element and serves every later call.
    if (queue.size() > 1 || !holdLast_[in.endpoint]) queue.pop_front();
  }
  Answer a;
  // The delay is handed back for the caller to wait out, so mu_ is not held meanwhile.
  a.delayMs = step.delayMs;
  // Evaluated even when a fault will decide the status, because the record needs it.
  std::string authKind = Authenticate(in, in.endpoint == Endpoint::kConfig);
  // The first matching branch wins: fault, unknown agent, credentials, then body. A step with
  // status 200 still goes through the checks, so it can end in 401.
  if (step.status != 0 && step.status != 200) {
    a.status = step.status;
    a.body = ErrorBody("injected fault");
  } else if (!agentId_.empty() && in.agentId != agentId_) {
    a.status = 404;
    a.body = ErrorBody("unknown agent");
  } else if (authKind != "jwt" && authKind != "agent") {
    a.status = 401;
    a.body = ErrorBody("unauthorized");
  } else if (auto problem = Validate(in, body ? &*body : nullptr); !problem.empty()) {
    a.status = problem.rfind("Content-Type", 0) == 0 ? 415 : 400;
    a.body = ErrorBody(problem);
  } else {
    a.body = in.endpoint == Endpoint::kConfig ? ServedDocument() : R"({"status":"ok"})";
  }
  // The body form is applied after the status is settled, so it also shapes error answers, such as
  // a 503 with an HTML body.
  if (step.body == "truncated") {
    a.truncate = true;
  } else if (step.body == "nonjson") {
    a.contentType = "text/html";
    a.body = "<html><body>backend-sim: not json</body></html>";
  } else if (step.body == "empty") {
    a.body.clear();
  } else if (step.body == "deep") {
    // 20000 opening brackets, one digit and 20000 closing ones make 40001 bytes.
    a.body = std::string(kDeepLevels, '[') + "1" + std::string(kDeepLevels, ']');
  } else if (step.body == "echo") {
    a.body = EchoBody(Header(in, "Authorization"), agentToken_, jwt_);
  }
  if (a.status == 204 || a.status == 304 || a.status < 200) a.body.clear();  // these statuses carry no body
  Record(in, authKind, a.status, step.body, std::move(body));
  return a;
}

// A careless backend's error answer: the credentials it was sent, and the
// ones it knows, under every name and in every form a log line may meet,
// with one invalid escape so that it is not quite JSON.
std::string SimState::EchoBody(const std::string& authorization, const std::string& agentToken,
                               const std::string& jwt) {
  nlohmann::json j = {{"token", jwt},
                      {"agentToken", agentToken},
                      {"authorization", authorization},
                      {"pass", agentToken},
                      {"password", agentToken},
                      {"secret", jwt},
                      {"access_token", jwt},
                      {"community", agentToken},
                      {"authPass", agentToken},
                      {"privPass", agentToken},
                      {"detail", "refused Bearer " + jwt + "; token: " + jwt}};
  std::string text = j.dump();
  // Drops the closing brace and adds one more member: {"a":"b"} would become {"a":"b","bad":"\q"}.
  return text.substr(0, text.size() - 1) + R"(,"bad":"\q"})";
}

void SimState::Record(const Incoming& in, const std::string& authKind, int status, const std::string& answer,
                      std::optional<nlohmann::json> body) {
  nlohmann::json headers = nlohmann::json::object();
  // A repeated header name keeps its last value, since the names are object keys.
  for (const auto& [k, v] : in.headers) headers[k] = IsSensitiveHeader(k) ? MaskSecret(v) : v;
  bool json = !body || !body->is_discarded();
  // A body that is not JSON is kept as a JSON string, so the record and its file line stay well
  // formed.
  if (!json) body = in.body;
  nlohmann::json rec = {{"seq", ++seq_},
                        {"time", NowText()},
                        {"endpoint", EndpointName(in.endpoint)},
                        {"method", in.method},
                        {"path", in.path},
                        {"agentId", in.agentId},
                        {"auth", authKind},
                        {"authorization", MaskSecret(Header(in, "Authorization"))},
                        {"status", status},
                        {"answer", answer},
                        {"headers", headers}};
  // Must come before the moves below, which empty rec and body.
  if (recordsFile_.is_open()) WriteRecordLine(rec, json ? in.body : body->dump());
  StoredRecord stored{std::move(rec), {}};
  if (body) {
    stored.rec["body"] = std::move(*body);
  } else {
    stored.unparsedBody = in.body;
  }
  records_.push_back(std::move(stored));
  // Each call adds one record, so removing one is enough to keep the limit.
  if (records_.size() > kMaxRecords) records_.pop_front();
}

// One line of the records file: the record with the body as received when it
// is JSON (re-encoding a large body costs more than the rest of the answer).
// Line breaks in such a body can only be white space between tokens.
void SimState::WriteRecordLine(const nlohmann::json& rec, std::string_view bodyJson) {
  std::string line = rec.dump();
  // {"seq":1} with body [2] becomes {"seq":1,"body":[2]}. The comma is valid because the record
  // already has members.
  line.pop_back();  // the closing brace
  line += R"(,"body":)";
  size_t from = line.size();
  line += bodyJson;
  std::replace_if(
      line.begin() + static_cast<std::ptrdiff_t>(from), line.end(),
      [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line += "}\n";
  recordsFile_ << line;
  recordsFile_.flush();
}

void SimState::SetConfigDocument(nlohmann::ordered_json doc) {
  base::MutexLock lock(mu_);
  document_ = std::move(doc);
}

// Returns the document as stored, without the token that ServedDocument() adds.
nlohmann::ordered_json SimState::ConfigDocument() const {
  base::MutexLock lock(mu_);
  return document_;
}

std::string SimState::Jwt() const {
  base::MutexLock lock(mu_);
  return jwt_;
}

void SimState::SetJwt(std::string jwt) {
  base::MutexLock lock(mu_);
  // The previous token stops being accepted from the next call on.
  jwt_ = jwt.empty() ? NewJwt(agentId_) : std::move(jwt);
}

void SimState::SetJwtHandout(bool on) {
  base::MutexLock lock(mu_);
  // Affects the served document alone; Authenticate() still accepts the current token.
  handout_ = on;
}

void SimState::SetFaults(Endpoint e, std::vector<FaultStep> steps, bool holdLast) {
  base::MutexLock lock(mu_);
  // Replaces whatever steps were left instead of adding to them.
  faults_[e] = std::deque<FaultStep>(steps.begin(), steps.end());
  holdLast_[e] = holdLast;
}

void SimState::ClearFaults() {
  base::MutexLock lock(mu_);
  faults_.clear();
  holdLast_.clear();
}

void SimState::ClearFaults(Endpoint e) {
  base::MutexLock lock(mu_);
  faults_.erase(e);
  holdLast_.erase(e);
}

nlohmann::json SimState::Records(std::optional<Endpoint> filter) {
  base::MutexLock lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : records_) {
    // Records filtered out here keep their unparsed text for a later read.
    if (filter && r.rec["endpoint"] != EndpointName(*filter)) continue;
    if (!r.unparsedBody.empty()) {
      // Parsed once, when first read; the quick scan found it well formed.
      nlohmann::json body = nlohmann::json::parse(r.unparsedBody, nullptr, false);
      r.rec["body"] = body.is_discarded() ? nlohmann::json(r.unparsedBody) : std::move(body);
      // Swapping with a temporary releases the buffer, which clear() need not do.
      std::string().swap(r.unparsedBody);
    }
    out.push_back(r.rec);
  }
  return out;
}

void SimState::ClearRecords() {
  base::MutexLock lock(mu_);
  // seq_ and counts_ run on: after records 1 to 5 are cleared, the next is 6.
  records_.clear();
}

nlohmann::json SimState::Stats() const {
  base::MutexLock lock(mu_);
  nlohmann::json requests = nlohmann::json::object();
  for (Endpoint e : {Endpoint::kConfig, Endpoint::kStats, Endpoint::kSentry, Endpoint::kData}) {
    // find() leaves the map unchanged, as a const method must; an endpoint not yet called reports
    // 0.
    auto it = counts_.find(e);
    requests[EndpointName(e)] = it == counts_.end() ? 0 : it->second;
  }
  return {{"connections", connections_.load(std::memory_order_relaxed)}, {"requests", requests}};
}

}  // namespace backend_sim
