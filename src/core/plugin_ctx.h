// The plugin registry: functionality packaged as named plugins.
//
// The process entry registers each plugin's constructor once, by an explicit
// call (PluginRegister), before the thread context exists. The thread
// context's PluginCtx then creates plugins by name (CreateMust) and, at
// teardown, removes every created one (OnRemove). Registration and creation
// mistakes are programming errors and end the process with a fixed message;
// removing a plugin that is not there is an ordinary error.
//
//   core::PluginRegister("inventory-agent", [](core::PluginCtx& ctx) {
//     return core::PluginResult(std::make_unique<InventoryAgent>(ctx));
//   });
//   core::IPluginIf* p = tctx.Plugins().CreateMust("inventory-agent");
//   auto* agent = dynamic_cast<InventoryAgent*>(p);
//
// Thread contract: PluginRegister runs during start-up, before other threads
// exist; a PluginCtx is used only on the main loop thread (the creating
// thread until the loop claims it): its operations end the process when
// called elsewhere, in every build.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/ds/no_copy.h"
#include "core/thread.h"

namespace core {

class CThreadCtx;
class PluginCtx;

// A plugin. Callers reach everything else by converting to the concrete type.
class IPluginIf {
 public:
  virtual ~IPluginIf() = default;
  virtual void OnRemove(PluginCtx& ctx) = 0;
};

// Embedded (inherited) first by every plugin: the no-copy marker and the
// owning thread context.
struct PluginBase {
  ds::NoCopy noCopy;
  CThreadCtx* Tctx = nullptr;

  // Sets Tctx from the registry that creates the plugin.
  void InitPluginBase(const PluginCtx& ctx);
};

// A constructor: a new plugin, or the error that prevented it.
using PluginResult = base::Result<std::unique_ptr<IPluginIf>>;
using PluginCreator = std::function<PluginResult(PluginCtx& ctx)>;

// Registers `creator` under `name`; a second registration of a name ends the
// process with " can't register the same plugin twice <name> ".
void PluginRegister(std::string name, PluginCreator creator);
// The registered names, sorted.
std::vector<std::string> RegisteredPluginNames();

class PluginCtx {
 public:
  explicit PluginCtx(CThreadCtx* tctx) : tctx_(tctx) {}
  // The calling thread becomes the main loop thread (CThreadCtx::MainLoop).
  void ClaimLoopThread() { loop_.Claim(); }
  PluginCtx(const PluginCtx&) = delete;
  PluginCtx& operator=(const PluginCtx&) = delete;

  CThreadCtx* Tctx() const { return tctx_; }

  // Creates the plugin `name` and keeps it. Ends the process with "plugin %s
  // does not exist", "plugin %s already created" or "could not add plugin %s:
  // %s". Returns nullptr (and keeps nothing) when the constructor returned no
  // plugin and no error.
  IPluginIf* CreateMust(std::string_view name);
  // The created plugin `name`, or nullptr.
  IPluginIf* Get(std::string_view name) const;
  // Calls OnRemove of the created plugin `name` (which stays in the table);
  // otherwise the error "plugins-remove <name> does not exist ".
  base::Error RemovePlugins(std::string_view name);
  // RemovePlugins for every created plugin.
  void OnRemove();
  // Names of the created plugins.
  std::vector<std::string> GetAllPlugNames() const;

  // Publishes a value under `name`; a name given twice ends the process with
  // "can't add the same plugin info '<name>' twice".
  void AddInfo(std::string name, std::any value);
  // The value published under `name`, or nullptr.
  const std::any* GetPluginInfo(std::string_view name) const;

 private:
  CThreadCtx* tctx_;
  LoopThreadCheck loop_;
  std::map<std::string, std::unique_ptr<IPluginIf>, std::less<>> mapPlugins_;
  std::map<std::string, std::any, std::less<>> mapInfo_;
};

}  // namespace core
