/*
 * Answers the agent's RPC methods: reading configuration, counters and resource usage, switching
 * traces, applying a configuration file and raising test errors. Each handler decodes the
 * parameters it needs, finds the running plugin through the thread context if it depends on it,
 * and turns the outcome into a JSON reply or a refusal. Handlers keep no state of their own; they
 * act on the plugin or on switches and hooks outside it. A configuration file is read whole under
 * a size limit and then follows the same path as a fetched payload.
 */
#include "plugins/inventory_agent/agent/rpc_methods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "core/plugin_ctx.h"
#include "core/rpc_base_cmds.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "jsonrpc/method.h"
#include "jsonrpc/unmarshal.h"
#include "plugins/inventory_agent/agent/config.h"
#include "plugins/inventory_agent/agent/inventory_agent.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/common/backend_log.h"
#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::agent {
namespace {

using jsonrpc::Json;
using jsonrpc::RawJson;
using jsonrpc::Reply;

struct EnabledParams {
  bool enabled = false;
};
// The JSON library finds these from_json overloads by argument type, so they must stay in the
// namespace of their structs.
void from_json(const Json& j, EnabledParams& p) { jsonrpc::DecodeField(j, "enabled", p.enabled); }

struct FileParams {
  std::string file;
};
void from_json(const Json& j, FileParams& p) { jsonrpc::DecodeField(j, "file", p.file); }

struct TestParams {
  std::string message;
  bool withStack = true;
};
void from_json(const Json& j, TestParams& p) {
  jsonrpc::DecodeField(j, "message", p.message);
  jsonrpc::DecodeField(j, "withStack", p.withStack);
}

// The params of a method that requires them, or the reply refusing them.
template <typename P>
std::optional<Reply> decode(const RawJson& params, P& out) {
  if (auto err = jsonrpc::Unmarshal(params, out)) return jsonrpc::InvalidReqf("{}", err->String());
  return std::nullopt;
}

// Test methods take optional params: absent ones keep the defaults.
std::optional<Reply> decodeTestParams(const RawJson& params, TestParams& p, const char* defaultMessage) {
  if (params) {
    if (auto refused = decode(params, p)) return refused;
  }
  // An empty message is replaced as well, so "message": "" gives the same result as leaving it
  // out.
  if (p.message.empty()) p.message = defaultMessage;
  return std::nullopt;
}

// The cast yields null both for a missing plugin and for one of another type, so callers need a
// single null test before answering notLoaded.
InventoryAgent* lookup(core::CThreadCtx* tctx) {
  if (tctx == nullptr) return nullptr;
  return dynamic_cast<InventoryAgent*>(tctx->Plugins().Get(kPluginName));
}

Reply notLoaded() { return jsonrpc::InvalidReqf("inventory agent plugin is not loaded"); }

// The active configuration holds the JWT in clear, so it is encoded to text and redacted before
// anything leaves. The redacted text is parsed again so that the client receives a JSON object and
// not a string containing one.
Reply getConfig(core::CThreadCtx* tctx, const RawJson&) {
  InventoryAgent* agent = lookup(tctx);
  if (agent == nullptr) return notLoaded();
  base::Result<std::string> text = base::EncodeJson(agent->getActiveConfig());
  if (!text.ok()) return jsonrpc::InvalidReqf("{}", text.error().message());
  base::Result<Json> redacted = base::ParseJsonTree<Json>(common::RedactJSON(*text));
  if (!redacted.ok()) return jsonrpc::InvalidReqf("{}", redacted.error().message());
  return jsonrpc::ResultOf(std::move(*redacted));
}

Reply getCounters(core::CThreadCtx* tctx, const RawJson& params) {
  InventoryAgent* agent = lookup(tctx);
  if (agent == nullptr) return notLoaded();
  std::shared_ptr<core::CCounterDbVec> vec = agent->GetCountersDbVec();
  // The plugin can be registered with the context before OnCreate has made the vector.
  if (!vec) return jsonrpc::InvalidReqf("counters not available");
  return core::GeneralCounters(*tctx, *vec, params);
}

Reply getResourceUsage(core::CThreadCtx* tctx, const RawJson&) {
  InventoryAgent* agent = lookup(tctx);
  if (agent == nullptr) return notLoaded();
  resource_manager::ResourceManager* monitor = agent->ResourceManager();
  // The plugin is loaded but has no monitor, so this is answered as an internal error and not as a
  // bad request.
  if (monitor == nullptr) return jsonrpc::InternalErrorf("resource manager is not available");
  base::Result<Json> usage = base::EncodeJsonValue(monitor->GetUsage());
  if (!usage.ok()) return jsonrpc::InternalErrorf("{}", usage.error().message());
  return jsonrpc::ResultOf(std::move(*usage));
}

// Needs no plugin, because the switch is not part of it. The reply reads the switch back instead
// of echoing the parameter.
Reply setBackendTrace(core::CThreadCtx*, const RawJson& params) {
  EnabledParams p;
  if (auto refused = decode(params, p)) return *refused;
  common::SetBackendTraceEnabled(p.enabled);
  return jsonrpc::ResultOf(Json{{"enabled", common::BackendTraceEnabled()}});
}

// Works like setBackendTrace, on the switch of the SNMP collectors.
Reply setSnmpTrace(core::CThreadCtx*, const RawJson& params) {
  EnabledParams p;
  if (auto refused = decode(params, p)) return *refused;
  collectors::snmp::SetSnmpTraceEnabled(p.enabled);
  return jsonrpc::ResultOf(Json{{"enabled", collectors::snmp::SnmpTraceEnabled()}});
}

// Parameters and plugin are checked before the file is touched. "ok" in the reply means the file
// was read and handed over; whether its content was decoded and applied shows in the counters and
// the log, as with a fetched payload.
Reply setConfig(core::CThreadCtx* tctx, const RawJson& params) {
  FileParams p;
  if (auto refused = decode(params, p)) return *refused;
  if (p.file.empty()) return jsonrpc::InvalidReqf("file parameter is required");
  InventoryAgent* agent = lookup(tctx);
  if (agent == nullptr) return notLoaded();
  base::Result<std::string> bytes = ReadRegularFile(p.file);
  if (!bytes.ok()) return jsonrpc::InvalidReqf("failed to read file: {}", bytes.error().message());
  // Counted here because publishConfig does not do it; for fetched payloads onConfigFetcherResults
  // does.
  ++agent->counters().gotConfig;
  (void)agent->publishConfig(*bytes);
  return jsonrpc::ResultOf(Json{{"file", p.file}, {"ok", true}});
}

Reply testSentryError(core::CThreadCtx*, const RawJson& params) {
  TestParams p;
  if (auto refused = decodeTestParams(params, p, "test_sentry_error")) return *refused;
  // With no hook installed nothing is reported, and the reply is the same.
  if (core::HasReportErrorHook()) core::ReportError(base::Error::New(p.message), p.withStack, "debug");
  return jsonrpc::ResultOf(Json{{"message", p.message}, {"ok", true}, {"withStack", p.withStack}});
}

Reply testSentryCrash(core::CThreadCtx*, const RawJson& params) {
  TestParams p;
  if (auto refused = decodeTestParams(params, p, "test_sentry_crash")) return *refused;
  // A thread of its own crashes under the crash catcher, which reports the
  // crash and then ends the process; the answer may not reach the client.
  std::thread([message = p.message] {
    // The message is copied into the thread, because the parameters end with this call while the
    // detached thread may still be running.
    core::SentryRecover("test_sentry_crash", [&] { throw std::runtime_error(message); });
  }).detach();
  return jsonrpc::ResultOf(Json{{"message", p.message}, {"note", "process will crash"}, {"ok", true}});
}

}  // namespace

// These names are what clients send, so changing one breaks its callers. All the methods are
// registered with the same option.
void RegisterAgentRpcMethods() {
  auto reg = [](const char* name, jsonrpc::HandlerFn fn) {
    jsonrpc::RegisterCB(name, jsonrpc::HandlerFunc(std::move(fn)), {jsonrpc::RpcOptNoApi});
  };
  reg("get_config", getConfig);
  reg("get_counters", getCounters);
  reg("get_resource_usage", getResourceUsage);
  reg("set_backend_trace", setBackendTrace);
  reg("set_snmp_trace", setSnmpTrace);
  reg("set_config", setConfig);
  reg("test_sentry_error", testSentryError);
  reg("test_sentry_crash", testSentryCrash);
}

// Returns the complete content or an error, never a shortened text. A file of exactly `limit`
// bytes is accepted and one byte more is refused.
base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // Non-blocking open: a pipe without a writer must not hold the main loop.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Errorf("read {}: {}", path, std::strerror(errno));
  // Closes the descriptor on every return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("read {}: {}", path, std::strerror(errno));
  // The check is made on the open descriptor, so the file examined is the one that is read, even
  // if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", path);
  auto tooLarge = [&] {
    return base::Errorf("read {}: file is larger than the limit of {} bytes", path, limit);
  };
  // Refuses a file known to be too large before reserving memory for it.
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // Reads until end of file, whatever size was reported. With a limit of 100000 and a reported
  // size of 0, a first read of 65536 bytes is kept, and a second of 40000 would make 105536 and is
  // refused.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    // Files whose size says nothing (/proc, files still growing) stop at the limit.
    if (out.size() + static_cast<size_t>(n) > limit) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace inventory_agent::agent
