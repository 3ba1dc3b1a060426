#include "jsonrpc/method.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>


namespace jsonrpc {
namespace {

struct Table {
  std::mutex mu;
  MethodTable methods;
};

Table& table() {
  static Table t;
  return t;
}

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  Reply ServeJSONRPC(void* ctx, const RawJson& params) override { return fn_(ctx, params); }

 private:
  HandlerFn fn_;
};

}  // namespace

std::shared_ptr<Handler> HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void RegisterCB(const std::string& name, std::shared_ptr<Handler> handler, std::initializer_list<RpcOpt> options) {
  MetadataFlags flags = 0;
  for (RpcOpt o : options) flags = o == RpcOpt::NoApi ? SetNoApi(flags) : SetExternal(flags);
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (!t.methods.emplace(name, Metadata{std::move(handler), flags}).second) {
    // A programming error: two parts of the program claim one method name.
    std::fprintf(stderr, "method %s already registered\n", name.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

MethodTable Methods() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.methods;
}

}  // namespace jsonrpc
