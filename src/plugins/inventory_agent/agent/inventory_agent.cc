/*
 * Builds the agent's starting configuration, creates five modules from it and then keeps those
 * modules in step with each configuration payload. Start-up decodes an optional file over the
 * defaults, creates the modules in a fixed order over one HTTP client and starts them once all
 * exist. Later payloads enter through publishConfig, which compares two version texts and passes
 * on the static sections, the task list or just a renewed JWT. The held versions, token and
 * verbosity are the shared state these steps read and write. Removal closes the modules first and
 * the client they were given last.
 */
#include "plugins/inventory_agent/agent/inventory_agent.h"

#include <utility>

#include "base/quote.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::agent {
namespace {

// Stores the address of the counter, so the database sees later increments without being told of
// them.
core::CCounterRec rec(uint64_t* counter, const char* name, const char* help, core::ScType info) {
  return core::CCounterRec{.Counter = counter, .Name = name, .Help = help, .Unit = "num", .Info = info};
}

// The records point into `c`, so it must stay at the same address for as long as the database is
// read. A new field in InventoryAgentCounters shows up in the output only once it has a record
// here.
std::shared_ptr<core::CCounterDb> newCountersDb(InventoryAgentCounters& c) {
  auto db = core::NewCCounterDb("inventoryAgent");
  db->Add({
      rec(&c.gotConfig, "gotConfig", "Number of times configuration has been fetched", core::ScInfo),
      rec(&c.getConfigParsingFailed, "getConfigParsingFailed",
          "Number of times configuration fetch succeeded but parsing failed", core::ScWarning),
      rec(&c.configVersionChange, "configVersionChange", "Number of payloads where configVersion changed",
          core::ScInfo),
      rec(&c.configVersionNoChange, "configVersionNoChange",
          "Number of payloads where configVersion did not change", core::ScInfo),
      rec(&c.configVersionChangedMissing, "configVersionChangedMissing",
          "Number of payloads with changed configVersion but missing agentConfig section", core::ScWarning),
      rec(&c.tasksVersionChange, "tasksVersionChange", "Number of payloads where tasksVersion changed",
          core::ScInfo),
      rec(&c.tasksVersionNoChange, "tasksVersionNoChange",
          "Number of payloads where tasksVersion did not change", core::ScInfo),
      rec(&c.tasksVersionChangedMissing, "tasksVersionChangedMissing",
          "Number of payloads with changed tasksVersion but missing tasks section", core::ScWarning),
      rec(&c.tasksVersionChangedRejected, "tasksVersionChangedRejected",
          "Number of payloads where tasksVersion changed but the tasks module rejected the payload (version "
          "not "
          "advanced)",
          core::ScWarning),
  });
  return db;
}

// The document, redacted, as one compact line of JSON for the log.
std::string configForLog(const InventoryAgentConfig& doc) {
  return CompactConfigText(RedactedConfigText(doc));
}

}  // namespace

InventoryAgent::InventoryAgent(const core::PluginCtx& ctx) { InitPluginBase(ctx); }

// The modules are dropped in the reverse of their creation order, with the tasks module first.
InventoryAgent::~InventoryAgent() {
  // Modules close themselves when destroyed; OnRemove did it in order already.
  tasks_.reset();
  resourceManager_.reset();
  statsPusher_.reset();
  configFetcher_.reset();
  // This pointer is shared, so letting go of it need not destroy the object; it is closed
  // explicitly. After OnRemove this is a second Close, which the module has to accept.
  if (sentry_) sentry_->Close();
}

base::Result<InventoryAgentConfig> InventoryAgent::OnCreate(const InventoryAgentOnCreateArgs& args,
                                                            const std::optional<std::string>& file) {
  // A null thread context in the arguments falls back to the one the plugin already has.
  tctx_ = args.Tctx != nullptr ? args.Tctx : Tctx;
  agentId_ = std::to_string(args.AgentId);
  agentToken_ = args.AgentToken;
  build_ = args.Build;
  // The logger has to exist before buildInitialConfig, which logs a decoding failure through it.
  logger_ = &common::LoggerCreate(kPluginName, false);

  base::Result<InventoryAgentConfig> doc = buildInitialConfig(file);
  if (!doc.ok()) return doc.error();
  // Dereferencing Agent relies on buildInitialConfig, which returns an error when that section is
  // absent. Token and verbosity are taken over before the first configuration line is logged.
  applyCommon(doc->Agent->Common);
  logger_->Infof("Inventory Agent Plugin created, config: {}", configForLog(*doc));

  // The counter vector must be in place before createModules, which adds each module's databases
  // to it.
  cdb_ = newCountersDb(cnt_);
  cdbv_ = core::NewCCounterDbVec(kPluginName);
  cdbv_->Add(cdb_);

  // Four of the modules receive this client as a raw pointer, so it is made and initialised ahead
  // of them and must outlive them.
  commonHttpClient_ = std::make_unique<common::CloudHttpClient>();
  if (base::Error err = commonHttpClient_->Init("tcp"); !err.ok()) {
    logger_->Errorw("Error creating common HTTP client", {{"error", err.message()}});
    return err;
  }
  logger_->Infof("Common HTTP client created");

  // Nothing is started until every module has been created, so a failure here returns with no
  // module running.
  if (base::Error err = createModules(std::move(*doc)); !err.ok()) return err;
  sentry_->Start();
  configFetcher_->Start();
  statsPusher_->Start();
  resourceManager_->Start();
  tasks_->Start();

  // The document was moved into createModules, so the result is read back from the modules and
  // shows what they actually hold.
  InventoryAgentConfig active = getActiveConfig();
  logger_->Infof("Inventory Agent Plugin started, config: {}", configForLog(active));
  return active;
}

// The versions found in the file become the agent's own, so a first payload with the same versions
// counts as unchanged. Without a file both stay empty, and a payload with configVersion "7" then
// counts as a change.
base::Result<InventoryAgentConfig> InventoryAgent::buildInitialConfig(
    const std::optional<std::string>& file) {
  InventoryAgentConfig doc;
  doc.SetDefaultConfig(agentId_);
  if (file) {
    // Decoding goes over the defaults, so a file needs to name only the keys that differ.
    if (base::Error err = DecodeConfigDocument(*file, doc); !err.ok()) {
      logger_->Errorf("Failed to parse Inventory Agent config: {}", err);
      return err;
    }
  }
  // A file can remove the whole section with "agentConfig": null. That is refused here because the
  // callers dereference it unchecked.
  if (!doc.Agent) return base::Errorf("initial agent config is missing");
  configVersion_ = doc.ConfigVersion;
  tasksVersion_ = doc.TasksVersion;
  return doc;
}

// Each step creates one module, stops at the first failure, stores the module in its member and
// adds its counters to the shared vector. Modules stored before a failure stay in their members,
// which is why the code elsewhere tests them for null.
base::Error InventoryAgent::createModules(InventoryAgentConfig doc) {
  // Refers into the by-value document, so it stays valid until this method returns, even after the
  // task list is moved out.
  const AgentConfig& a = *doc.Agent;
  auto fail = [this](const char* what, const base::Error& err) {
    logger_->Errorf("{}: {}", what, err);
    return err;
  };

  auto sentry = sentry::NewSentry(sentry::SentryArgs{
      .Initial = sentry::ConfigUpdateMessage{.Common = a.Common, .Config = a.Sentry},
      .ThreadCtx = tctx_,
      .AgentId = agentId_,
      .HttpClient = commonHttpClient_.get(),
      .Build = build_,
  });
  if (!sentry.ok()) return fail("Failed to create Sentry module", sentry.error());
  sentry_ = std::move(*sentry);
  cdbv_->AddVec(*sentry_->GetCountersDbVec());
  // The hooks are installed before the remaining modules are created, so they are already in place
  // while those are built.
  sentry::InstallReportHooks(sentry_);

  // The callback captures this plugin, so the fetcher must not call it once the plugin is gone.
  // Its results take the same path as later payloads, through onConfigFetcherResults.
  auto fetcher = config_fetcher::NewConfigFetcher(config_fetcher::ConfigFetcherArgs{
      .Initial = config_fetcher::ConfigUpdateMessage{.Common = a.Common, .Config = a.ConfigFetcher},
      .ThreadCtx = tctx_,
      .AgentId = agentId_,
      .AgentToken = agentToken_,
      .HttpClient = commonHttpClient_.get(),
      .Cb = [this](const std::string& raw) { return onConfigFetcherResults(raw); },
      .Time = nullptr,
      .ParentCtx = std::nullopt,
      .SendToMain = nullptr,
  });
  if (!fetcher.ok()) return fail("Failed to create ConfigFetcher", fetcher.error());
  configFetcher_ = std::move(*fetcher);
  cdbv_->AddVec(*configFetcher_->GetCountersDbVec());

  // The counter vector is fetched at call time through the shared pointer, so the pusher also sees
  // the databases added after it was created.
  auto pusher = stats_pusher::NewStatsPusher(stats_pusher::StatsPusherArgs{
      .Initial = stats_pusher::ConfigUpdateMessage{.Common = a.Common, .Config = a.StatsPusher},
      .ThreadCtx = tctx_,
      .AgentId = agentId_,
      .HttpClient = commonHttpClient_.get(),
      .GetCounters = [this] { return GetCountersDbVec(); },
  });
  if (!pusher.ok()) return fail("Failed to create StatsPusher", pusher.error());
  statsPusher_ = std::move(*pusher);
  cdbv_->AddVec(*statsPusher_->GetCountersDbVec());

  auto monitor = resource_manager::NewResourceManager(resource_manager::ResourceManagerArgs{
      .Initial = resource_manager::ConfigUpdateMessage{.Common = a.Common},
      .ThreadCtx = tctx_,
  });
  if (!monitor.ok()) return fail("Failed to create ResourceManager", monitor.error());
  resourceManager_ = std::move(*monitor);
  cdbv_->AddVec(*resourceManager_->GetCountersDbVec());

  // Only the task list is moved out of the document. The common section and the tasks settings are
  // copied from the agent section, which the move does not touch.
  auto tasks = tasks::NewTasks(tasks::TasksArgs{
      .Initial =
          tasks::ConfigUpdateMessage{
              .Common = a.Common, .Config = doc.TasksSection(), .Tasks = std::move(doc.Tasks)},
      .ThreadCtx = tctx_,
      .AgentId = agentId_,
      .HttpClient = commonHttpClient_.get(),
  });
  if (!tasks.ok()) return fail("Failed to create Tasks", tasks.error());
  tasks_ = std::move(*tasks);
  cdbv_->AddVec(*tasks_->GetCountersDbVec());
  return {};
}

// An absent section changes nothing, while a present one replaces the token even with an empty
// text. The logger is touched only when the verbosity differs from the current one.
void InventoryAgent::applyCommon(const std::optional<common::CommonConfig>& common) {
  if (!common) return;
  jwtToken_ = common->JwtToken;
  if (common->Verbose != verbose_) {
    verbose_ = common->Verbose;
    common::ApplyVerbose(*logger_, verbose_);
  }
}

base::Error InventoryAgent::onConfigFetcherResults(const std::string& bytes) {
  ++cnt_.gotConfig;
  return publishConfig(bytes);
}

// The payload is decoded into an empty document, not over the active one, so a part the backend
// left out can be recognised as missing. Example: with versions "7" and "3" held, a payload with
// "8" and "3" applies the static sections, leaves the tasks alone and tells the fetcher "8" and
// "3". A payload that cannot be decoded is counted and reported, and still returns no error.
base::Error InventoryAgent::publishConfig(std::string_view bytes) {
  InventoryAgentConfig payload;
  if (base::Error err = DecodeConfigDocument(bytes, payload); !err.ok()) {
    reportConfigParseFailure(err, bytes);
    return {};
  }
  // The versions are tested for equality only, with no notion of newer: going from "10" back to
  // "9" is a change like any other.
  const bool configChanged = payload.ConfigVersion != configVersion_;
  const bool tasksChanged = payload.TasksVersion != tasksVersion_;
  ++(configChanged ? cnt_.configVersionChange : cnt_.configVersionNoChange);
  ++(tasksChanged ? cnt_.tasksVersionChange : cnt_.tasksVersionNoChange);
  // This must come before the early return below, since a renewed token can arrive in a payload
  // where neither version changed.
  if (!configChanged) takeRenewedJwt(payload);
  if (!configChanged && !tasksChanged) return {};

  // The static sections go first, so the tasks module has been handed its new settings before a
  // new task list reaches it.
  if (configChanged && applyStaticConfigUpdate(payload)) configVersion_ = payload.ConfigVersion;
  if (tasksChanged && applyDynamicTasksUpdate(payload)) tasksVersion_ = payload.TasksVersion;
  // A refused part leaves its old version in place, and that old version is what the fetcher is
  // told.
  if (configFetcher_) configFetcher_->UpdateVersions(configVersion_, tasksVersion_);
  return {};
}

// The result is false in every case, so a caller can return it as its own. The version text goes
// into the report but not into the log line, and it is quoted so that an empty one remains
// visible.
bool InventoryAgent::refuseMissingPart(uint64_t& counter, std::string_view versionKey, std::string_view what,
                                       std::string_view section, const std::string& version) {
  ++counter;
  logger_->Errorf("{} version changed but {} section is missing; version will not advance", what, section);
  core::ReportError(base::Errorf("agent-config: {} changed to {} but {} section is missing; version will not "
                                 "advance",
                                 versionKey, base::Quote(version), section),
                    false, kReportComponent);
  return false;
}

bool InventoryAgent::applyStaticConfigUpdate(const InventoryAgentConfig& payload) {
  if (!payload.Agent) {
    return refuseMissingPart(cnt_.configVersionChangedMissing, "configVersion", "Config", "agentConfig",
                             payload.ConfigVersion);
  }
  // Also records the new token, so takeRenewedJwt does not treat the same token in a later payload
  // as renewed.
  applyCommon(payload.Agent->Common);
  handToModules(*payload.Agent, payload.TasksSection());
  return true;
}

// After a JWT rotation the fetcher's JWT is refused, it falls back to the
// agent token and receives the document it already has, with a new jwtToken.
// The versions say nothing changed, yet the other modules still hold the
// refused JWT: they get the new one now instead of losing every result and
// counter push until the backend's next configVersion.
void InventoryAgent::takeRenewedJwt(const InventoryAgentConfig& payload) {
  if (!payload.Agent || !payload.Agent->Common) return;
  const std::string& jwt = payload.Agent->Common->JwtToken;
  // Fetching the same document again stops here, so the modules are updated once per new token.
  if (jwt.empty() || jwt == jwtToken_) return;
  jwtToken_ = jwt;
  AgentConfig renewed;
  // Verbosity comes from the current state and not from the payload, because an unchanged
  // configVersion means no setting may change. All other sections stay absent.
  renewed.Common = common::CommonConfig{.Verbose = verbose_, .JwtToken = jwt};
  handToModules(renewed, std::nullopt);
  logger_->Infof("JWT renewed by a payload with an unchanged configVersion");
}

// Each message is a local that lives only for the duration of its call. A module that was never
// created is skipped.
void InventoryAgent::handToModules(const AgentConfig& a,
                                   const std::optional<tasks::TasksConfig>& tasksSection) {
  if (configFetcher_) {
    config_fetcher::ConfigUpdateMessage msg{.Common = a.Common, .Config = a.ConfigFetcher};
    configFetcher_->UpdateConfig(&msg);
  }
  if (statsPusher_) {
    stats_pusher::ConfigUpdateMessage msg{.Common = a.Common, .Config = a.StatsPusher};
    statsPusher_->UpdateConfig(&msg);
  }
  if (resourceManager_) {
    resource_manager::ConfigUpdateMessage msg{.Common = a.Common};
    resourceManager_->UpdateConfig(&msg);
  }
  if (sentry_) {
    sentry::ConfigUpdateMessage msg{.Common = a.Common, .Config = a.Sentry};
    sentry_->UpdateConfig(&msg);
  }
  if (tasks_) {
    // The list is left out because it travels only through applyDynamicTasksUpdate, whose result
    // decides whether the tasks version advances.
    tasks::ConfigUpdateMessage msg{.Common = a.Common, .Config = tasksSection, .Tasks = std::nullopt};
    tasks_->UpdateConfig(&msg);
  }
}

// An empty list is present and goes to the module, while a missing or null one is refused. The
// list is moved out, so the payload must not be used for its tasks afterwards.
bool InventoryAgent::applyDynamicTasksUpdate(InventoryAgentConfig& payload) {
  if (!payload.Tasks) {
    return refuseMissingPart(cnt_.tasksVersionChangedMissing, "tasksVersion", "Tasks", "tasks",
                             payload.TasksVersion);
  }
  if (!tasks_) return false;
  if (base::Error err = tasks_->UpdateTasks(std::move(payload.Tasks)); !err.ok()) {
    ++cnt_.tasksVersionChangedRejected;
    logger_->Errorf(
        "Tasks version changed but tasks module rejected the payload; version will not advance: {}", err);
    return false;
  }
  return true;
}

void InventoryAgent::reportConfigParseFailure(const base::Error& err, std::string_view bytes) {
  // The payload may carry credentials, so one redacted and length-limited text serves both the log
  // and the report.
  const std::string text = common::RedactBodyForLogWithLimit(bytes, kPayloadLogLimit);
  logger_->Errorf("Config fetcher: failed to parse configuration data: {}. Payload: {}", err, text);
  ++cnt_.getConfigParsingFailed;
  core::ReportError(
      base::Wrapf(err, "agent-config: failed to parse configuration payload from backend: {}; payload={}",
                  err, text),
      false, kReportComponent);
}

// Assembled from the plugin's own state and each module's answer, not from the last payload. The
// sections of modules that do not exist stay absent. The token is included in clear, so callers
// must redact the result before showing it.
InventoryAgentConfig InventoryAgent::getActiveConfig() const {
  InventoryAgentConfig doc;
  doc.ConfigVersion = configVersion_;
  doc.TasksVersion = tasksVersion_;
  AgentConfig& a = doc.Agent.emplace();
  a.Common = common::CommonConfig{.Verbose = verbose_, .JwtToken = jwtToken_};
  if (configFetcher_) a.ConfigFetcher = configFetcher_->GetActiveConfig();
  if (statsPusher_) a.StatsPusher = statsPusher_->GetActiveConfig();
  if (sentry_) {
    a.Sentry = sentry_->GetActiveConfig();
    // A negative timeout held by the module is presented as 0.
    if (a.Sentry->TimeoutMs < 0) a.Sentry->TimeoutMs = 0;
  }
  if (tasks_) {
    auto [section, list] = tasks_->GetActiveConfig();
    a.Features = FeaturesConfig{.TasksConfig = std::move(section)};
    doc.Tasks = std::move(list);
  }
  return doc;
}

void InventoryAgent::DrainResults(std::chrono::milliseconds grace) {
  // The outcome of the drain is dropped, so the caller is not told whether results were left when
  // the grace ran out.
  if (tasks_ && tasks_->publisher() != nullptr) (void)tasks_->publisher()->Drain(grace);
}

// The flag makes a repeated call do nothing. The fetcher closes first, as it is the source of new
// payloads, and the client last, as the modules were given it. Modules are closed but not
// destroyed, so their pointers stay set until the destructor.
void InventoryAgent::OnRemove(core::PluginCtx&) {
  if (removed_) return;
  removed_ = true;
  // The logger is null when the plugin is removed without OnCreate having run.
  if (logger_ != nullptr) logger_->Infof("Inventory Agent Plugin is being removed");
  if (configFetcher_) configFetcher_->Close();
  if (statsPusher_) statsPusher_->Close();
  if (resourceManager_) resourceManager_->Close();
  if (sentry_) sentry_->Close();
  if (tasks_) tasks_->Close();
  if (commonHttpClient_) commonHttpClient_->Close();
  if (logger_ != nullptr) logger_->Infof("Inventory Agent Plugin removed");
}

}  // namespace inventory_agent::agent
