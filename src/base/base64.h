// Base64 (RFC 4648): the standard alphabet with '=' padding, as HTTP Basic
// credentials carry it, and the URL-safe alphabet without padding, as the
// parts of a JWT carry it. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// "ab" -> "YWI=".
std::string Base64Encode(std::string_view in);

// The URL-safe form: '-' and '_' in place of '+' and '/', no padding.
std::string Base64UrlEncode(std::string_view in);

// Decodes the standard alphabet; reading stops at the first '='. Nullopt when
// a byte before it is outside the alphabet.
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace base
