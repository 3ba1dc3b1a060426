// JSON-RPC 2.0 error objects and the codes the agent answers with.
//
// An Error is a plain value: a code, a message and optional data. Handlers
// return one (see handler.h) and the repository copies it into the response.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace jsonrpc {

// Results, error data and params records are written with keys in insertion order.
using Json = nlohmann::ordered_json;

using ErrorCode = int32_t;

inline constexpr ErrorCode kParseError = -32700;
inline constexpr ErrorCode kInvalidRequest = -32600;
inline constexpr ErrorCode kMethodNotFound = -32601;
inline constexpr ErrorCode kInvalidParams = -32602;
inline constexpr ErrorCode kInternalError = -32603;
inline constexpr ErrorCode kRefused = -32000;

struct Error {
  ErrorCode Code = 0;
  std::string Message;
  std::optional<Json> Data;

  // "jsonrpc: code: -32602, message: Invalid params, data: <nil>": absent
  // data prints as <nil>, the one text form of an absent value (counter dumps
  // and the stats pusher print an empty holder the same way).
  std::string String() const;
};

// {"code":..,"message":..[,"data":..]}
void to_json(Json& j, const Error& e);

}  // namespace jsonrpc
