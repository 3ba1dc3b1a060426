// The process-wide method table: every JSON-RPC method the process offers.
//
// The process entry registers all methods (RegisterCB) before it creates the
// RPC transport; a MethodRepository built over the process-wide table takes a
// copy and seals the table. Programming errors end the process: a name
// registered twice ("method <name> already registered") and a method
// registered once the table is sealed ("method <name> registered after the
// RPC repository was initialised"), which would otherwise never be served.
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
// A copy of the process-wide table, which takes no registration from now on.
MethodTable SealMethods();

}  // namespace jsonrpc
