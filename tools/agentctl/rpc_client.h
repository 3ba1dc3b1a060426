// RpcClient: agentctl's connection to the agent's control interface on the
// loopback address.
//
//   agentctl::RpcClient rpc({.port = 4620});
//   base::Result<nlohmann::json> version = rpc.Call("get_version");
//   base::Result<nlohmann::json> loggers = rpc.Call("logger_get_info", {}, agentctl::kNeedsToken);
//
// Call posts one JSON-RPC request to "/rpc" and returns the request's result
// (or the agent's error as an Error value). Methods that need the API token get
// it from the agent on first use (api_sync_v2) and keep it for the client's
// life; the token is never printed. Every answer is read up to
// kMaxAnswerBytes within the time-out, so a hostile or stuck peer ends the call
// with an error instead of holding the tool. One client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace agentctl {

inline constexpr size_t kMaxAnswerBytes = 16u << 20;

struct RpcOptions {
  uint16_t port = 4620;
  std::chrono::milliseconds timeout{5000};
};

enum TokenUse { kNoToken, kNeedsToken };

class RpcClient {
 public:
  explicit RpcClient(RpcOptions opts) : opts_(opts) {}

  // The result of `method` called with `params` (an object; null sends none).
  base::Result<nlohmann::json> Call(const std::string& method, const nlohmann::json& params = nullptr,
                                    TokenUse token = kNoToken);

  // The timer context's tick count from the plain "/ping" path (10 ms ticks
  // since the agent's thread context started).
  base::Result<uint64_t> Ticks();

  std::string Endpoint() const;

 private:
  // One HTTP POST; the body of a status-200 answer.
  base::Result<std::string> post(const std::string& path, const std::string& body);
  base::Error ensureToken();

  RpcOptions opts_;
  std::string token_;
  bool haveToken_ = false;
  int64_t nextId_ = 1;
};

}  // namespace agentctl
