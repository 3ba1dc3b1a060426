// The redaction functions on any input: none may crash, and a secret planted
// in a recognisable form (token=X, "password": "X", Bearer X, ...) never
// survives RedactBodyForLogWithLimit, whatever text surrounds it.
//
// Input layout: byte 0 picks the key, byte 1 the form, byte 2 the blank that
// separates the planted text from its surroundings; the rest is the text
// before and, after its first NUL byte, the text after. Letters are taken out
// of the surroundings, so they cannot name a secret key themselves (nor cut a
// key from its value), but they still make any JSON, broken JSON or deep
// nesting around the secret.
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/inventory_agent/common/redact.h"

namespace {

namespace c = inventory_agent::common;

constexpr std::string_view kSecret = "Zq7SeCrEt9xW";

constexpr std::string_view kKeys[] = {"jwtToken",   "credentials",   "agent_token", "agentToken",
                                      "community",  "authPass",      "privPass",    "token",
                                      "password",   "pass",          "secret",      "access_token",
                                      "auth_token", "authorization", "Api_Key",     "PASSWORD"};
constexpr char kBlanks[] = {' ', '\t', '\n', '\r'};

std::string Planted(std::string_view key, uint8_t form) {
  std::string k(key), s(kSecret);
  switch (form % 7) {
    case 0:
      return "\"" + k + "\": \"" + s + "\"";
    case 1:
      return k + "=" + s;
    case 2:
      return k + ": " + s;
    case 3:
      return "{\"" + k + "\":\"" + s + "\"}";
    case 4:
      return "Bearer " + s;
    case 5:
      return "Authorization: Basic " + s;
    default:
      return "\"" + k + "\": " + s;
  }
}

std::string WithoutLetters(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_')) out.push_back(ch);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)c::RedactJSON(raw);
  (void)c::RedactBodyForLogWithLimit(raw, static_cast<int>(size % 64));
  (void)c::RedactURL(std::string(raw));
  (void)c::RedactHeaderList({std::string(raw)});
  if (size < 3) return 0;

  std::string_view rest = raw.substr(3);
  size_t nul = rest.find('\0');
  std::string before = WithoutLetters(rest.substr(0, nul));
  std::string after = nul == std::string_view::npos ? std::string() : WithoutLetters(rest.substr(nul + 1));
  char blank = kBlanks[data[2] % sizeof kBlanks];
  std::string key(kKeys[data[0] % std::size(kKeys)]);
  std::string text = before + blank + Planted(key, data[1]) + blank + after;
  if (c::RedactBodyForLogWithLimit(text, 0).find(kSecret) != std::string::npos) std::abort();
  return 0;
}
