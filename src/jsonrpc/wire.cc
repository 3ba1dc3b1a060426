// Request parsing and response encoding.
//
// Requests are validated by a SAX pass (no document is built; nesting depth
// and batch size are capped there), then walked once more to pick out the
// members; "params" and "id" keep their original text.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "jsonrpc/jsonrpc.h"
#include "jsonrpc/unmarshal.h"

namespace jsonrpc {
namespace {

Error parseError(std::string_view text) {
  return Error{kParseError, "Parse error: " + std::string(text), std::nullopt};
}

// Checks the syntax without building anything, and the two limits on what a
// body may hold: nesting depth and the number of requests in a batch. The
// first violation ends the scan.
struct SyntaxCheck : nlohmann::json_sax<Json> {
  std::optional<Error> err;
  int depth = 0;
  bool rootArray = false;
  size_t elements = 0;  // values directly inside a root array

  bool null() override { return element(); }
  bool boolean(bool) override { return element(); }
  bool number_integer(number_integer_t) override { return element(); }
  bool number_unsigned(number_unsigned_t) override { return element(); }
  bool number_float(number_float_t, const string_t&) override { return element(); }
  bool string(string_t&) override { return element(); }
  bool binary(binary_t&) override { return element(); }
  bool start_object(std::size_t) override { return element() && enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override {
    if (depth == 0) rootArray = true;
    return element() && enter();
  }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    err = parseError(ex.what());
    return false;
  }

  bool element() {
    if (depth != 1 || !rootArray || ++elements <= kMaxBatchRequests) return true;
    err = Error{kInvalidRequest,
                fmt::format("Invalid Request: batch of more than {} requests", kMaxBatchRequests),
                std::nullopt};
    return false;
  }
  bool enter() {
    if (++depth <= base::kMaxJsonDepth) return true;
    err = parseError(fmt::format("nesting deeper than {} levels", base::kMaxJsonDepth));
    return false;
  }
};

// Walks text already known to be valid JSON.
class Walker {
 public:
  explicit Walker(std::string_view s) : s_(s) {}

  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      pos_++;
  }
  char peek() {
    ws();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  void expect(char) { pos_++; }  // the syntax check has seen it

  // The extent of the value at the cursor; moves past it.
  std::string_view value() {
    ws();
    size_t start = pos_;
    char c = s_[pos_];
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      do {
        char d = s_[pos_];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') depth++;
        if (d == '}' || d == ']') depth--;
        pos_++;
      } while (depth > 0);
    } else {
      while (pos_ < s_.size() && std::string_view(",]} \t\n\r").find(s_[pos_]) == std::string_view::npos)
        pos_++;
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  void skipString() {
    pos_++;
    while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    pos_++;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string_view kindOf(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// A text member ("jsonrpc", "method"): a string, or null for no change.
std::optional<Error> textMember(std::string_view key, std::string_view raw, std::string& out) {
  if (raw[0] == 'n') return std::nullopt;
  if (raw[0] != '"') {
    return parseError("cannot decode " + std::string(kindOf(raw[0])) + " into request field \"" +
                      std::string(key) + "\" of type string");
  }
  out = Json::parse(raw).get<std::string>();
  return std::nullopt;
}

// One request object at the walker's cursor.
std::optional<Error> decodeRequest(Walker& w, Request& req) {
  char first = w.peek();
  if (first == 'n') {
    w.value();
    return parseError("null request");
  }
  if (first != '{')
    return parseError("cannot decode " + std::string(kindOf(first)) + " into a request object");
  w.expect('{');
  while (w.peek() != '}') {
    std::string key = Json::parse(w.value()).get<std::string>();
    w.peek();
    w.expect(':');
    std::string_view raw = w.value();
    if (key == "jsonrpc") {
      if (auto err = textMember(key, raw, req.Version)) return err;
    } else if (key == "method") {
      if (auto err = textMember(key, raw, req.Method)) return err;
    } else if (key == "params") {
      req.Params = std::string(raw);
    } else if (key == "id") {
      req.ID = std::string(raw);
    }
    if (w.peek() == ',') w.expect(',');
  }
  w.expect('}');
  return std::nullopt;
}

}  // namespace

ParsedRequests ParseRequestBytes(std::string_view bytes) {
  ParsedRequests out;
  if (bytes.empty()) {
    out.err = Error{kInvalidRequest, "Invalid Request", std::nullopt};
    return out;
  }
  SyntaxCheck check;
  if (!Json::sax_parse(bytes, &check)) {
    out.err = std::move(check.err);
    return out;
  }
  Walker w(bytes);
  out.batch = bytes[0] == '[';
  if (!out.batch) {
    out.reqs.emplace_back();
    out.err = decodeRequest(w, out.reqs.back());
  } else {
    w.expect('[');
    while (!out.err && w.peek() != ']') {
      out.reqs.emplace_back();
      out.err = decodeRequest(w, out.reqs.back());
      if (w.peek() == ',') w.expect(',');
    }
  }
  if (out.err) out.reqs.clear();
  return out;
}

namespace {

void appendResponse(std::string& out, const Response& r) {
  out += "{\"jsonrpc\":";
  out += Json(r.Version).dump();
  if (r.Result) {
    out += ",\"result\":";
    out += r.Result->dump();
  }
  if (r.Err) {
    out += ",\"error\":";
    // Decoder texts may quote the offending bytes, which need not be UTF-8.
    out += Json(*r.Err).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (r.ID) {
    out += ",\"id\":";
    out += *r.ID;
  }
  out += '}';
}

}  // namespace

base::Result<std::string> GetResponseBytes(const std::vector<Response>& responses, bool batch) {
  std::string out;
  try {
    if (!batch && responses.size() == 1) {
      appendResponse(out, responses[0]);
      return out;
    }
    out += '[';
    for (size_t i = 0; i < responses.size(); i++) {
      if (i > 0) out += ',';
      appendResponse(out, responses[i]);
    }
    out += ']';
  } catch (const nlohmann::json::exception& e) {
    // A result holding text that is not UTF-8 cannot be written as JSON.
    return base::Error::New(e.what());
  }
  return out;
}

}  // namespace jsonrpc
