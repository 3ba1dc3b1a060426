/*
 * Fills URL templates from the fields of an endpoint and renders configuration values as log text.
 * FillTemplate copies the literal text and looks up each {{.Name}} through FieldText; ParseUrl and
 * ParseUrlWithDeviceId pass it their own object. The String methods run the JWT and the headers
 * through the redaction helpers before printing them.
 */
#include "plugins/inventory_agent/common/target_url.h"

#include <fmt/format.h>

#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::common {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The pointer refers to `f` or, for Port, to `scratch`, so both must outlive its use. Names are
// case-sensitive, and nullptr means no such field.
const std::string* FieldText(const TargetURLConfigBase& f, std::string_view name, std::string& scratch) {
  if (name == "Scheme") return &f.Scheme;
  if (name == "Host") return &f.Host;
  if (name == "Network") return &f.Network;
  if (name == "BasePath") return &f.BasePath;
  if (name == "AgentId") return &f.AgentId;
  if (name == "Port") {
    scratch = std::to_string(f.Port);
    return &scratch;
  }
  return nullptr;
}

std::string HeadersText(const std::map<std::string, std::string>& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : RedactHeaderMap(headers)) {
    if (!first) out += " ";
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  return out + "]";
}

}  // namespace

std::string CommonConfig::String() const {
  return fmt::format("{{Verbose:{} JwtToken:{}}}", Verbose, MaskSecret(JwtToken));
}

TargetURLConfig TargetURLConfig::Default(std::string base_path, std::string url_format,
                                         std::string agent_id) {
  TargetURLConfig t;
  t.Scheme = "http";
  t.Host = "localhost";
  t.Port = 8778;
  t.BasePath = std::move(base_path);
  t.AgentId = std::move(agent_id);
  t.UrlFormat = std::move(url_format);
  return t;
}

// Inserted values are not scanned again, so braces inside a field are copied as plain text.
base::Result<std::string> FillTemplate(const std::string& format, const TargetURLConfigBase& fields) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = format.find("{{", pos);
    if (open == std::string::npos) {
      out.append(format, pos);
      return out;
    }
    out.append(format, pos, open - pos);
    size_t close = format.find("}}", open + 2);
    if (close == std::string::npos) {
      return base::Errorf("template: url: unclosed action at byte {}", open);
    }
    // For "{{ .Host }}" open is 0 and close is 9; the 7 characters between are " .Host ", trimmed
    // to ".Host".
    std::string_view action = TrimBlanks(std::string_view(format).substr(open + 2, close - open - 2));
    // The size test also keeps action[0] away from an empty view.
    if (action.size() < 2 || action[0] != '.') {
      // fmt prints a doubled brace as one, so the message shows the action inside its own {{ }}.
      return base::Errorf("template: url: unsupported action {{{{{}}}}}", action);
    }
    std::string scratch;
    const std::string* value = FieldText(fields, action.substr(1), scratch);
    if (value == nullptr) {
      return base::Errorf("template: url: can't evaluate field {} in type TargetURLConfigBase",
                          action.substr(1));
    }
    out += *value;
    pos = close + 2;
  }
}

base::Result<std::string> TargetURLConfig::ParseUrl() const { return FillTemplate(UrlFormat, *this); }

base::Result<std::string> TargetURLConfig::ParseUrlWithDeviceId(const std::string& id) {
  // The id stays in the object, so a later ParseUrl uses it too.
  AgentId = id;
  return ParseUrl();
}

std::string TargetURLConfig::String() const {
  return fmt::format(
      "{{TargetURLConfigBase:{{Scheme:{} Host:{} Port:{} Network:{} BasePath:{} AgentId:{}}} UrlFormat:{} "
      "HTTPHeaders:{}}}",
      Scheme, Host, Port, Network, BasePath, AgentId, UrlFormat, HeadersText(HTTPHeaders));
}

}  // namespace inventory_agent::common
