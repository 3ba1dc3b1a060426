/*
 * Masks secrets in URLs, header entries, JSON documents and free text so that the result can be
 * logged or shown. A body goes first to ParseJSON; if it parses, Walk changes the tree in place
 * and Print writes it out again, otherwise the regular expressions of FreeTextPatterns run over
 * the text. Walk picks the rule by member key: the key tables, RedactURL, the header rules, or
 * RedactFreeText for strings elsewhere. The lookup tables and the compiled patterns are the only
 * shared data, and neither changes once built.
 */
#include "plugins/inventory_agent/common/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace inventory_agent::common {
namespace {

using Json = nlohmann::json;  // std::map objects: keys come out sorted

// Compared with the trimmed, lowercased name, so entries must be lowercase. None of these holds a
// fragment of the next table, so they need full entries.
constexpr std::array<std::string_view, 4> kSensitiveHeaderNames = {"authorization", "proxy-authorization",
                                                                   "cookie", "set-cookie"};
// Found anywhere in the lowercased name: "X-Auth-Token" becomes "x-auth-token" and matches
// "token".
constexpr std::array<std::string_view, 7> kSensitiveHeaderFragments = {
    "token", "secret", "password", "credential", "api-key", "apikey", "pan-key"};
// Matched against the whole decoded, lowercased query key: "API_KEY" and "%6Bey" match, "keyboard"
// does not.
constexpr std::array<std::string_view, 9> kSensitiveQueryKeys = {
    "key", "token", "api_key", "apikey", "api-key", "secret", "password", "access_token", "auth_token"};
// Keys whose value is a secret, in JSON members and in free text alike
// ("token": "...", token=..., token: ...). Matched without regard to case.
constexpr std::array<std::string_view, 17> kSensitiveKeys = {
    "jwtToken",   "credentials",   "agent_token", "agentToken", "community", "authPass",
    "privPass",   "token",         "password",    "pass",       "secret",    "access_token",
    "auth_token", "authorization", "api_key",     "apikey",     "api-key"};

// The sizes must be compared first, because std::equal reads as many characters of `key` as `k`
// has. The match is on the whole key: "Token" is sensitive, "tokens" is not.
bool IsSensitiveKey(std::string_view key) {
  return std::any_of(kSensitiveKeys.begin(), kSensitiveKeys.end(), [&](std::string_view k) {
    return k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
}

template <size_t N>
bool Contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- URLs -------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' becomes a blank in query components.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two more characters must follow the '%': for "%4" the size is 2, 0 + 2 >= 2 holds, and the
      // whole text is rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, 'A'. The two digits are skipped next, and the loop's own ++i
      // skips the '%'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Undone by Unescape with `query` set. Letters, digits and - _ . ~ stay, a blank becomes '+', and
// any other byte becomes %XX, so kRedacted is written as %3Credacted%3E.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Length of the scheme (without ':'), 0 when the text has none; nullopt when the
// text cannot be a URL at all.
std::optional<size_t> SchemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i == 0 ? std::nullopt : std::optional<size_t>(i);
    if (!IsSchemeChar(c, i == 0)) return 0;
  }
  return 0;
}

// The query with sensitive values replaced, rebuilt in key order; nullopt
// when no key is sensitive (the original text is kept then).
std::optional<std::string> RedactQuery(std::string_view raw) {
  // Keys sort bytewise, and the values of one key keep their order: "b=2&token=x&a=1" comes back
  // as "a=1&b=2&token=%3Credacted%3E".
  std::map<std::string, std::vector<std::string>> values;
  bool replaced = false;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    std::string_view pair =
        raw.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    // Skipped pairs do not enter the map, so a rebuilt query lacks them. The same goes for pairs
    // that fail to decode below.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (Contains(kSensitiveQueryKeys, Lower(*key))) {
      // Assigned, not appended: a sensitive key given twice ends up with one masked value. The map
      // keeps the key's own spelling, so "Token" and "token" remain two entries.
      values[*key] = {std::string(kRedacted)};
      replaced = true;
    } else {
      values[*key].push_back(*value);
    }
  }
  if (!replaced) return std::nullopt;
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

// --- JSON -------------------------------------------------------------------

void AppendNumber(std::string& out, double v) {
  // Shortest round-trip digits; exponent form outside [1e-6, 1e21) with a
  // one-digit negative exponent written without padding ("1e-7").
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    size_t n = s.size();
    // std::to_chars writes at least two exponent digits: 1e-7 arrives as "1e-07", n is 5, s[1] to
    // s[3] are "e-0", and erasing index 3 leaves "1e-7". Endings such as "e-12" and "e+21" do not
    // match.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void AppendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth), '\t');
}

// Recursion follows the nesting of the value, which ParseJSON has bounded by kMaxRedactDepth.
// Members are indented one tab deeper than `depth`, and the closing bracket returns to `depth`.
void Print(std::string& out, const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendIndent(out, depth + 1);
        AppendString(out, key);
        out += ": ";
        Print(out, member, depth + 1);
      }
      AppendIndent(out, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendIndent(out, depth + 1);
        Print(out, v[i], depth + 1);
      }
      AppendIndent(out, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      AppendNumber(out, v.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

void Walk(Json& v);

// The first matching test wins, so the key table goes before the special names. What no rule
// claims goes back to Walk.
void WalkMember(const std::string& key, Json& value) {
  if (IsSensitiveKey(key)) {
    if (value.is_string()) {
      value = MaskSecret(value.get_ref<const std::string&>());
    } else {
      // An object or array under a sensitive key keeps its shape; the members of such an object
      // are judged by their own keys.
      Walk(value);
    }
  } else if (key == "url" && value.is_string()) {
    value = RedactURL(value.get_ref<const std::string&>());
  } else if (key == "headers" && value.is_array()) {
    for (auto& entry : value) {
      if (entry.is_string()) entry = RedactHeaderEntry(entry.get_ref<const std::string&>());
    }
  } else if (key == "httpHeaders" && value.is_object()) {
    for (auto& [name, header] : value.items()) {
      if (header.is_string()) {
        if (IsSensitiveHeader(name)) header = MaskSecret(header.get_ref<const std::string&>());
      } else {
        Walk(header);
      }
    }
  } else {
    Walk(value);
  }
}

// Texts, keys included, may carry secrets of their own ("invalid token: ...").
void Walk(Json& v) {
  if (v.is_string()) {
    std::string redacted = RedactFreeText(v.get_ref<const std::string&>());
    if (redacted != v.get_ref<const std::string&>()) v = std::move(redacted);
  } else if (v.is_array()) {
    for (auto& element : v) Walk(element);
  } else if (v.is_object()) {
    bool keyChanged = false;
    for (auto& [key, value] : v.items()) {
      WalkMember(key, value);
      // WalkMember needs the key as it was, and a map key cannot be changed in place, so the loop
      // just notes that some key needs redacting.
      keyChanged = keyChanged || RedactFreeText(key) != key;
    }
    if (!keyChanged) return;
    Json renamed = Json::object();
    // Two keys that redact to the same text, such as "token=a" and "token=b", collapse into one
    // member, and the later in key order stays.
    for (auto& [key, value] : v.items()) renamed[RedactFreeText(key)] = std::move(value);
    v = std::move(renamed);
  }
}

// One search pattern and its replacement, where \1 and \3 put captured groups back. RE2 objects
// can be neither copied nor moved; held by pointer, they still fit in a vector that grows.
struct FreeTextPattern {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// The sensitive keys as one regular-expression alternation.
std::string KeyAlternation(bool withAuthorization) {
  std::string out;
  for (std::string_view k : kSensitiveKeys) {
    // Needed for patterns that take the next word as the value: after the first pattern,
    // "authorization: bearer <redacted>" would match again with "bearer" as the value, and the
    // scheme word would be lost.
    if (!withAuthorization && k == "authorization") continue;
    if (!out.empty()) out += '|';
    out += RE2::QuoteMeta(k);
  }
  return out;
}

// Byte-wise (Latin-1), so text that is not UTF-8 is matched like any other.
std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  opts.set_dot_nl(true);
  return std::make_unique<RE2>(pattern, opts);
}

// Applied in this order; each masks the value and keeps what names it.
const std::vector<FreeTextPattern>& FreeTextPatterns() {
  // Built on the first call, which C++ runs once even with several threads. Afterwards the vector
  // is only read, and one RE2 object may be used by many threads.
  static const std::vector<FreeTextPattern> patterns = [] {
    // Group 1 holds the name and separator that are put back. In the key=value pattern the value
    // also ends at '&': "a=1&token=x&b=2" becomes "a=1&token=<redacted>&b=2". "Bearer <redacted>"
    // left by the first pattern matches the last one again and stays the same.
    std::vector<FreeTextPattern> p;
    // Authorization: Bearer X / authorization=basic X / "authorization": X
    p.push_back({Compile(R"re((authorization"?\s*[:=]\s*(?:(?:bearer|basic)\s+)?)([^\s",;]+))re"),
                 R"re(\1<redacted>)re"});
    // token=X, password=X, key=X ... (authorization=X is the first pattern's)
    p.push_back({Compile(R"re(\b(key|)re" + KeyAlternation(false) + R"re()\s*=\s*([^&\s",;]+))re"),
                 R"re(\1=<redacted>)re"});
    // "token": "X" (an escaped quote does not end the value; a value cut short is masked too)
    p.push_back({Compile(R"re(("?(?:)re" + KeyAlternation(true) + R"re()"?\s*:\s*")((?:[^"\\]|\\.)*)("?))re"),
                 R"re(\1<redacted>\3)re"});
    // token: X, "community": 1234 (authorization: X is the first pattern's)
    p.push_back({Compile(R"re((\b(?:)re" + KeyAlternation(false) + R"re()"?\s*:\s*)([^\s"',;{}\[\]]+))re"),
                 R"re(\1<redacted>)re"});
    // a bare Bearer X
    p.push_back({Compile(R"re((\bbearer\s+)([^\s",;]+))re"), R"re(\1<redacted>)re"});
    return p;
  }();
  return patterns;
}

// Parses `bytes` as JSON; nullopt when it is not JSON. Sets `tooDeep` when
// any value is nested deeper than kMaxRedactDepth (the value is then not
// to be walked).
std::optional<Json> ParseJSON(std::string_view bytes, bool& tooDeep) {
  tooDeep = false;
  Json value = Json::parse(
      bytes,
      [&](int depth, Json::parse_event_t event, Json&) {
        // The outermost container has depth 0, so 128 nested levels pass and the 129th sets
        // tooDeep.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxRedactDepth) {
          tooDeep = true;
        }
        return !tooDeep;  // stop building what will not be used
      },
      false);
  // A document found too deep is reported as such even if it is also broken further on. The
  // optional is then set, so callers must look at tooDeep before using the value.
  if (value.is_discarded() && !tooDeep) return std::nullopt;
  return value;
}

std::string RedactParsed(std::string_view bytes, std::optional<Json> value, bool tooDeep) {
  if (tooDeep) return MaskSecret(bytes);
  Walk(*value);
  std::string out;
  Print(out, *value, 0);
  return out;
}

}  // namespace

std::string MaskSecret(std::string_view value) {
  if (value.empty()) return {};
  return std::string(kRedacted) + ":len=" + std::to_string(value.size());
}

bool IsSensitiveHeader(std::string_view name) {
  std::string lower = Lower(Trim(name));
  if (Contains(kSensitiveHeaderNames, lower)) return true;
  return std::any_of(kSensitiveHeaderFragments.begin(), kSensitiveHeaderFragments.end(),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

std::map<std::string, std::string> RedactHeaderMap(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out[name] = IsSensitiveHeader(name) ? MaskSecret(value) : value;
  return out;
}

std::string RedactHeaderEntry(const std::string& entry) {
  // The first ':' separates name and value; later ones belong to the value. "Authorization: Bearer
  // ab:c" becomes "Authorization: <redacted>:len=11", counted after trimming.
  size_t colon = entry.find(':');
  if (colon == std::string::npos) return entry;
  std::string name = entry.substr(0, colon);
  if (!IsSensitiveHeader(name)) return entry;
  return name + ": " + MaskSecret(Trim(std::string_view(entry).substr(colon + 1)));
}

std::vector<std::string> RedactHeaderList(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(RedactHeaderEntry(e));
  return out;
}

std::string RedactURL(const std::string& text) {
  if (text.empty()) return text;
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return text;
  }
  std::string_view rest = text;
  std::string_view fragment;
  // The fragment is split off first: a '?' after '#' belongs to it and must not start a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  auto scheme_len = SchemeLength(rest);
  if (!scheme_len) return text;
  std::string_view scheme = rest.substr(0, *scheme_len);
  if (*scheme_len > 0) rest.remove_prefix(*scheme_len + 1);
  std::string_view query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }
  std::string_view userinfo;
  bool has_userinfo = false;
  std::string_view host;
  bool has_authority = rest.substr(0, 2) == "//";
  if (has_authority) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' counts, since a password may hold one: "u:p@x@h" has user information "u:p@x"
    // and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      userinfo = authority.substr(0, at);
      has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    host = authority;
    if (host.find(' ') != std::string_view::npos || !Unescape(host, false) || !Unescape(userinfo, false))
      return text;
  } else if (scheme.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return text;
  }
  if (!Unescape(rest, false)) return text;

  std::string out;
  if (!scheme.empty()) out += std::string(scheme) + ":";
  if (has_authority) {
    out += "//";
    // The same escaped form that QueryEscape gives kRedacted; the two must change together. Both
    // halves are written even when there was a user name alone.
    if (has_userinfo) out += "%3Credacted%3E:%3Credacted%3E@";
    out += host;
  }
  out += rest;
  if (has_query) {
    auto redacted = RedactQuery(query);
    out += "?" + (redacted ? *redacted : std::string(query));
  }
  out += fragment;
  return out;
}

std::string RedactJSON(std::string_view bytes) {
  bool tooDeep = false;
  std::optional<Json> value = ParseJSON(bytes, tooDeep);
  if (!value) return std::string(bytes);
  return RedactParsed(bytes, std::move(value), tooDeep);
}

std::string RedactFreeText(std::string_view text) {
  std::string out(text);
  // Each pattern works on the output of the one before, so the order of the table matters.
  for (const auto& p : FreeTextPatterns()) RE2::GlobalReplace(&out, *p.re, p.rewrite);
  return out;
}

std::string RedactBodyForLogWithLimit(std::string_view text, int limit) {
  if (text.empty()) return {};
  std::string_view trimmed = Trim(text);
  bool tooDeep = false;
  std::optional<Json> value = ParseJSON(trimmed, tooDeep);
  std::string out = value ? RedactParsed(trimmed, std::move(value), tooDeep) : RedactFreeText(text);
  // The cut comes after masking, since a shortened JSON document would no longer parse. A negative
  // limit cast to size_t would be huge, hence the test for limit > 0. The suffix adds 14 bytes:
  // limit 2048 gives at most 2062.
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) {
    out.resize(static_cast<size_t>(limit));
    out += "...(truncated)";
  }
  return out;
}

}  // namespace inventory_agent::common
