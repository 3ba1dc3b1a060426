// What a JSON-RPC method is: one operation that turns raw params into a reply.
//
// ServeJSONRPC receives the thread context that serves the repository (set
// with MethodRepository::SetCtx; null only in a repository given none, as in
// the repository's own tests) and the request's params as their original JSON
// text, or nullopt when the request had no "params". It returns a result, an
// error, or neither (answered as `true`). Handlers run on the main loop of that
// thread context, one at a time.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "jsonrpc/error.h"

namespace core {
class CThreadCtx;
}  // namespace core

namespace jsonrpc {

// A raw JSON member: the original text, or nullopt when the key was missing.
using RawJson = std::optional<std::string>;

struct Reply {
  std::optional<Json> result;
  std::optional<Error> error;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Reply ServeJSONRPC(core::CThreadCtx* tctx, const RawJson& params) = 0;
};

using HandlerFn = std::function<Reply(core::CThreadCtx* tctx, const RawJson& params)>;

// A handler made from a function.
std::shared_ptr<Handler> HandlerFunc(HandlerFn fn);

inline Reply ResultOf(Json result) { return Reply{std::move(result), std::nullopt}; }
inline Reply ErrorOf(ErrorCode code, std::string message) {
  return Reply{std::nullopt, Error{code, std::move(message), std::nullopt}};
}

// No result and an error -32600 with the formatted message.
template <typename... Args>
Reply InvalidReqf(fmt::format_string<Args...> format, Args&&... args) {
  return ErrorOf(kInvalidRequest, fmt::format(format, std::forward<Args>(args)...));
}

// No result and an error -32603 with the formatted message.
template <typename... Args>
Reply InternalErrorf(fmt::format_string<Args...> format, Args&&... args) {
  return ErrorOf(kInternalError, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace jsonrpc
