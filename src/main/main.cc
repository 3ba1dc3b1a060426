// inventory-agent: the process entry.
//
// Start-up runs once, in this order: crash handlers; process-wide settings
// (environment, CPU and memory sizing, HTTP paths, logger registry, RPC
// methods and plugins); the command line; profiling, unless the command line
// only asks for the version; the configuration, identity and ov-config files; the log output; the thread
// context; the agent plugin; the RPC server; the banner; the main loop, which
// SIGTERM and SIGINT end like the shutdown method. When the loop returns the thread
// context is torn down and the process ends with status 0. Every start-up
// failure ends the process through core::fatal with status 1; a bad command
// line ends it with status 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "core/env.h"
#include "core/logger.h"
#include "core/plugin_ctx.h"
#include "core/sentry.h"
#include "core/sizing.h"
#include "core/thread.h"
#include "core/thread_ctx.h"
#include "main/args.h"
#include "main/banner.h"
#include "main/build_info.h"
#include "main/identity.h"
#include "main/registration.h"
#include "main/stop_signals.h"
#include "plugins/inventory_agent/agent/inventory_agent.h"

namespace agent_main {
namespace {

constexpr std::string_view kAgentPluginName = "inventory-agent";

// Process-wide settings, before the command line is read. The sizing lines
// are returned rather than printed, and the profiling server waits for the
// command line too, so that --version prints only the build lines and starts
// nothing.
std::string initProcess() {
  (void)core::GetCoreEnv();  // environment: worker count, profiling settings
  char* sizingText = nullptr;
  size_t sizingLen = 0;
  std::FILE* sizing = open_memstream(&sizingText, &sizingLen);
  core::ApplyCpuSizing({}, sizing != nullptr ? sizing : stdout);
  core::ApplyMemorySizing({}, sizing != nullptr ? sizing : stdout);
  std::string lines;
  if (sizing != nullptr) {
    std::fclose(sizing);
    lines.assign(sizingText, sizingLen);
    std::free(sizingText);
  }
  RegisterCoreHttpPaths();
  // The logger registry is process-wide and starts empty; its output is
  // chosen in run(), before the first logger is created.
  RegisterCoreRpcMethods();
  RegisterPlugins();
  return lines;
}

bool agentPluginRegistered() {
  const std::vector<std::string> names = core::RegisteredPluginNames();
  return std::find(names.begin(), names.end(), kAgentPluginName) != names.end();
}

int run(const Args& args) {
  std::optional<std::string> config;
  if (!args.configFileName.empty()) {
    base::Result<std::string> bytes = base::ReadFile(args.configFileName);
    if (!bytes.ok()) core::fatal("Error reading config file {}", args.configFileName);
    config = std::move(*bytes);
  }
  OvIdentity identity;
  if (!args.ovIdentityFileName.empty()) {
    base::Result<std::string> bytes = base::ReadFile(args.ovIdentityFileName);
    if (!bytes.ok()) core::fatal("Error reading OV identity file {}", args.ovIdentityFileName);
    base::Result<OvIdentity> parsed = ParseOvIdentity(*bytes);
    if (!parsed.ok()) core::fatal("Error parsing OV identity file {}", args.ovIdentityFileName);
    identity = std::move(parsed).value();
  }
  std::string ovConfig;
  if (!args.ovConfigFileName.empty()) {
    base::Result<std::string> bytes = base::ReadFile(args.ovConfigFileName);
    if (!bytes.ok()) core::fatal("Error reading OV config file {}", args.ovConfigFileName);
    ovConfig = std::move(*bytes);
  }
  core::CreateLogger(args.logFileName, ovConfig);

  // Destroying the context runs its Delete, also when a crash unwinds run().
  std::unique_ptr<core::CThreadCtx> tctx = core::NewThreadCtx(args.rpcPort);
  tctx->WithDummyVeth();

  // CreateMust ends the process with its own message for an unknown name;
  // without the agent plugin this build cannot run an agent at all.
  if (!agentPluginRegistered()) core::fatal("Could not create inventory agent plugin");
  core::IPluginIf* plugin = tctx->Plugins().CreateMust(kAgentPluginName);
  if (plugin == nullptr) core::fatal("Could not create inventory agent plugin");
  std::string activeConfig = StartAgentPlugin(*plugin, *tctx, identity, config);
  // The file's text and the banner's copy grow with the task list; neither is needed once the
  // banner is out, so the main loop does not carry them for the life of the process.
  config.reset();

  if (args.rpcPort != 0) {
    tctx->SetRpcParams(args.rpcVerbose, /*capture=*/false);
    tctx->StartRpcThread();
  }
  PrintBanner(std::cout, identity.agentId, activeConfig);
  std::cout.flush();
  std::string().swap(activeConfig);
  {
    StopSignalWatcher stopSignals(*tctx);
    tctx->MainLoop();
  }
  // Results already queued for the backend go out before the teardown
  // cancels the workers.
  if (auto* agent = dynamic_cast<inventory_agent::agent::InventoryAgent*>(plugin)) agent->DrainResults();
  tctx->Delete();
  return 0;
}

}  // namespace
}  // namespace agent_main

int main(int argc, char** argv) {
  core::InstallCrashHandlers();
  agent_main::BlockStopSignals();
  const std::string sizingLines = agent_main::initProcess();
  std::vector<std::string> rest(argv + std::min(argc, 1), argv + argc);
  std::string program = argc > 0 ? argv[0] : "inventory-agent";
  agent_main::ParsedArgs parsed = agent_main::ParseArgs(rest, program, std::cerr);
  if (!parsed.args) return parsed.exitStatus;
  if (parsed.args->version) {
    agent_main::PrintVersion(std::cout);
    return 0;
  }
  std::fputs(sizingLines.c_str(), stdout);
  agent_main::StartProfiling();
  int status = 0;
  core::SentryRecover("main", [&] { status = agent_main::run(*parsed.args); });
  return status;
}
