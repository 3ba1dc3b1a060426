/*
 * Joins two tables: a process-wide one of constructors by name, guarded by a mutex, and a
 * per-context one of the plugins those constructors built, guarded by a check of the calling
 * thread. A name must be registered before it can be created, and a created plugin stays in its
 * context's table even after its removal hook has run.
 */
#include "core/plugin_ctx.h"

#include "base/thread_annotations.h"
#include "core/die.h"

namespace core {
namespace {

struct CreatorTable {
  base::Mutex mu;
  std::map<std::string, PluginCreator, std::less<>> creators IA_GUARDED_BY(mu);
};
// Allocated on first use and never deleted, so the table stays usable while static objects are
// destroyed at exit.
CreatorTable& Creators() {
  static CreatorTable* table = new CreatorTable;
  return *table;
}

// The pointer outlives the lock because map nodes do not move when others are inserted; the
// creator can then run without the mutex held.
const PluginCreator* FindCreator(std::string_view name) {
  CreatorTable& t = Creators();
  base::MutexLock lock(t.mu);
  auto it = t.creators.find(name);
  return it == t.creators.end() ? nullptr : &it->second;  // entries are never removed
}

}  // namespace

void PluginBase::InitPluginBase(const PluginCtx& ctx) { Tctx = ctx.Tctx(); }

void PluginRegister(std::string name, PluginCreator creator) {
  CreatorTable& t = Creators();
  base::MutexLock lock(t.mu);
  if (t.creators.contains(name)) fatal(" can't register the same plugin twice {} ", name);
  t.creators.emplace(std::move(name), std::move(creator));
}

std::vector<std::string> RegisteredPluginNames() {
  CreatorTable& t = Creators();
  base::MutexLock lock(t.mu);
  std::vector<std::string> names;
  names.reserve(t.creators.size());
  for (const auto& [name, creator] : t.creators) names.push_back(name);
  return names;
}

IPluginIf* PluginCtx::CreateMust(std::string_view name) {
  loop_.Check("PluginCtx::CreateMust");
  const PluginCreator* creator = FindCreator(name);
  if (creator == nullptr) fatal("plugin {} does not exist", name);
  if (mapPlugins_.contains(name)) fatal("plugin {} already created", name);
  auto plugin = (*creator)(*this);
  if (!plugin.ok()) fatal("could not add plugin {}: {}", name, plugin.error());
  if (*plugin == nullptr) return nullptr;
  IPluginIf* p = plugin->get();
  // The plugin enters the table only after its constructor has returned, so Get for its own name
  // yields nullptr while it is being built.
  mapPlugins_.emplace(std::string(name), std::move(*plugin));
  return p;
}

IPluginIf* PluginCtx::Get(std::string_view name) const {
  loop_.Check("PluginCtx::Get");
  auto it = mapPlugins_.find(name);
  return it == mapPlugins_.end() ? nullptr : it->second.get();
}

base::Error PluginCtx::RemovePlugins(std::string_view name) {
  loop_.Check("PluginCtx::RemovePlugins");
  auto it = mapPlugins_.find(name);
  if (FindCreator(name) == nullptr || it == mapPlugins_.end()) {
    return base::Errorf("plugins-remove {} does not exist ", name);
  }
  it->second->OnRemove(*this);
  return {};
}

void PluginCtx::OnRemove() {
  // Walks a copy of the names, so a hook that adds plugins does not disturb the loop. The order is
  // by name, not by creation.
  for (const std::string& name : GetAllPlugNames()) (void)RemovePlugins(name);
}

std::vector<std::string> PluginCtx::GetAllPlugNames() const {
  loop_.Check("PluginCtx::GetAllPlugNames");
  std::vector<std::string> names;
  names.reserve(mapPlugins_.size());
  for (const auto& [name, plugin] : mapPlugins_) names.push_back(name);
  return names;
}

void PluginCtx::AddInfo(std::string name, std::any value) {
  loop_.Check("PluginCtx::AddInfo");
  if (mapInfo_.contains(name)) fatal("can't add the same plugin info '{}' twice", name);
  mapInfo_.emplace(std::move(name), std::move(value));
}

const std::any* PluginCtx::GetPluginInfo(std::string_view name) const {
  loop_.Check("PluginCtx::GetPluginInfo");
  auto it = mapInfo_.find(name);
  return it == mapInfo_.end() ? nullptr : &it->second;
}

}  // namespace core
