#include "jsonrpc/method.h"

#include <fmt/format.h>

#include <utility>

#include "base/thread_annotations.h"
#include "core/die.h"

namespace jsonrpc {
namespace {

struct Table {
  base::Mutex mu;
  MethodTable methods IA_GUARDED_BY(mu);
  bool sealed IA_GUARDED_BY(mu) = false;  // a repository has taken its copy
};

Table& table() {
  static Table t;
  return t;
}

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  Reply ServeJSONRPC(core::CThreadCtx* tctx, const RawJson& params) override { return fn_(tctx, params); }

 private:
  HandlerFn fn_;
};

}  // namespace

std::shared_ptr<Handler> HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void RegisterCB(const std::string& name, std::shared_ptr<Handler> handler,
                std::initializer_list<RpcOpt> options) {
  MetadataFlags flags = 0;
  for (RpcOpt o : options) flags = o == RpcOpt::NoApi ? SetNoApi(flags) : SetExternal(flags);
  Table& t = table();
  base::MutexLock lock(t.mu);
  // Programming errors: two parts of the program claim one method name, or a
  // method comes after the repository that would serve it took its copy.
  if (t.sealed)
    core::detail::Die(fmt::format("method {} registered after the RPC repository was initialised", name));
  if (!t.methods.emplace(name, Metadata{std::move(handler), flags}).second) {
    core::detail::Die(fmt::format("method {} already registered", name));
  }
}

MethodTable Methods() {
  Table& t = table();
  base::MutexLock lock(t.mu);
  return t.methods;
}

MethodTable SealMethods() {
  Table& t = table();
  base::MutexLock lock(t.mu);
  t.sealed = true;
  return t.methods;
}

}  // namespace jsonrpc
