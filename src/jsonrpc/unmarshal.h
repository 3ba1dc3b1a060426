// Decoding params into records, for handlers.
//
// A params record gives itself a from_json(const Json&, T&) that reads its
// members with DecodeField, which follows the usual JSON-RPC server
// conventions: a missing or null member leaves the field as it is, unknown
// members are ignored, and a member of the wrong type or out of range for the
// field's integer type fails the decoding with a readable text.
//   struct P { std::string name; uint8_t major = 0; };
//   void from_json(const jsonrpc::Json& j, P& p) {
//     jsonrpc::DecodeField(j, "name", p.name);
//     jsonrpc::DecodeField(j, "major", p.major);
//   }
//   P p; if (auto err = jsonrpc::Unmarshal(params, p)) return {std::nullopt, err};
#pragma once

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"
#include "jsonrpc/error.h"
#include "jsonrpc/handler.h"

namespace jsonrpc {

// Thrown by DecodeField; caught by DecodeJson.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "string", "number", "object", ... for error texts.
std::string_view JsonKind(nlohmann::json::value_t t);
template <typename J>
std::string_view JsonKind(const J& j) {
  return JsonKind(static_cast<nlohmann::json::value_t>(j.type()));
}

template <typename J, typename T>
void DecodeValue(const J& v, std::string_view key, T& out) {
  auto fail = [&](std::string_view want) {
    throw DecodeError(std::string("cannot decode ") + std::string(JsonKind(v)) + " into field \"" +
                      std::string(key) + "\" of type " + std::string(want));
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) fail("bool");
    out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    const char* want = std::is_signed_v<T> ? "signed integer" : "unsigned integer";
    if (v.is_number_unsigned()) {
      auto u = v.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) fail(want);
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto s = v.template get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        fail(want);
      out = static_cast<T>(s);
    } else {
      fail(want);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) fail("number");
    out = v.template get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) fail("string");
    out = v.template get<std::string>();
  } else {
    out = v.template get<T>();
  }
}

// Reads member `key` of object `j` into `out` (see the header comment).
template <typename J, typename T>
void DecodeField(const J& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  DecodeValue(*it, key, out);
}

// Parses `text` (nested at most base::kMaxJsonDepth levels) and decodes it
// into `out`. JSON null leaves `out` untouched; anything but an object or null
// is refused.
template <typename T>
base::Error DecodeJson(std::string_view text, T& out) {
  base::Result<Json> parsed = base::ParseJsonTree<Json>(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  if (j.is_null()) return base::Error();
  if (!j.is_object()) return base::Errorf("cannot decode {} into an object", JsonKind(j));
  try {
    from_json(j, out);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return base::Error();
}

// -32602 "Invalid params" when `params` is absent or does not decode into `out`.
template <typename T>
std::optional<Error> Unmarshal(const RawJson& params, T& out) {
  if (!params || !DecodeJson(*params, out).ok()) return Error{kInvalidParams, "Invalid params", std::nullopt};
  return std::nullopt;
}

}  // namespace jsonrpc
