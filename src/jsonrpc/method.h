// The process-wide method table: every JSON-RPC method the process offers.
//
// The process entry registers all methods (RegisterCB) before it creates the
// RPC transport; the table is read-only afterwards and each MethodRepository
// takes a copy at construction. Registering a name twice is a programming
// error and ends the process with "method <name> already registered".
// Registration and Methods() are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "jsonrpc/handler.h"

namespace jsonrpc {

// Per-method flags: bit 0 NoApi (exempt from the API-token check), bit 1
// External (may be called by external sources).
using MetadataFlags = uint8_t;
inline constexpr MetadataFlags kMetaNoApi = 1 << 0;
inline constexpr MetadataFlags kMetaExternal = 1 << 1;

inline bool GetNoApi(MetadataFlags f) { return (f & kMetaNoApi) != 0; }
inline MetadataFlags SetNoApi(MetadataFlags f) { return f | kMetaNoApi; }
inline bool GetExternal(MetadataFlags f) { return (f & kMetaExternal) != 0; }
inline MetadataFlags SetExternal(MetadataFlags f) { return f | kMetaExternal; }

struct Metadata {
  std::shared_ptr<Handler> handler;
  MetadataFlags flags = 0;
};

using MethodTable = std::map<std::string, Metadata>;

// Registration options.
enum class RpcOpt { NoApi, External };
inline constexpr RpcOpt RpcOptNoApi = RpcOpt::NoApi;
inline constexpr RpcOpt RpcOptExternal = RpcOpt::External;

void RegisterCB(const std::string& name, std::shared_ptr<Handler> handler,
                std::initializer_list<RpcOpt> options = {});

// A copy of the process-wide table.
MethodTable Methods();

}  // namespace jsonrpc
