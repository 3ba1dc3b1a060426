// Secret masking for log lines, wire dumps and configuration shown to operators.
//
// Every function is pure and keeps no state: call them from any thread. Each one
// returns its input unchanged when the input is not what it expects (a text that
// is not a URL, bytes that are not JSON). A secret value is replaced by its masked
// form "<redacted>:len=N" (N its length in bytes; an empty value stays empty); URL
// and free-form text parts become "<redacted>".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace inventory_agent::common {

inline constexpr std::string_view kRedacted = "<redacted>";

// "<redacted>:len=N", or "" for an empty value.
std::string MaskSecret(std::string_view value);

// True for Authorization, Cookie and friends, and for any header name holding a
// fragment such as "token", "secret" or "api-key" (trimmed, case-insensitive).
bool IsSensitiveHeader(std::string_view name);

// A copy with the value of every sensitive header masked.
std::map<std::string, std::string> RedactHeaderMap(const std::map<std::string, std::string>& headers);

// Entries 'Name: value'; a sensitive one becomes 'Name: <masked trimmed value>'.
std::vector<std::string> RedactHeaderList(const std::vector<std::string>& entries);
std::string RedactHeaderEntry(const std::string& entry);

// User information and sensitive query values of a URL replaced by "<redacted>".
std::string RedactURL(const std::string& text);

// How deep RedactJSON walks. JSON nested deeper (arrays and objects inside
// one another) is not walked but masked whole: "<redacted>:len=N".
inline constexpr int kMaxRedactDepth = 128;

// JSON with sensitive members masked, printed indented with tabs and sorted
// keys. A member is sensitive when its key is one of the secret keys
// (jwtToken, credentials, agent_token, agentToken, community, authPass,
// privPass, token, password, pass, secret, access_token, auth_token,
// authorization, api_key, apikey, api-key; any case); text values elsewhere
// get the free-form patterns.
std::string RedactJSON(std::string_view bytes);

// A body for a log line: JSON is redacted as by RedactJSON, any other text by
// the free-form patterns; cut to `limit` bytes plus "...(truncated)" when
// limit > 0 and the result is longer.
std::string RedactBodyForLogWithLimit(std::string_view text, int limit);

// The free-form patterns alone, applied in order: authorization values,
// key=value secrets, "key": "value" and key: value pairs of the secret keys,
// and bare Bearer credentials. Byte-wise: text that is not UTF-8 is covered.
std::string RedactFreeText(std::string_view text);

}  // namespace inventory_agent::common
