/*
 * Binds JSON-RPC command names to handlers and answers them. RegisterBaseCmds hands each handler
 * to the jsonrpc registry; when called, a handler takes the raw params text, decodes it into a
 * small struct if it needs fields, acts on the thread context, the loggers or the profiler, and
 * returns a Reply with a result, an error or neither. The two profile commands that write files
 * share openProfileFile. The CPU profile's descriptor is the one piece of state kept here between
 * calls: start stores it and stop closes it, with no lock, as handlers run on the main loop.
 */
#include "core/rpc_base_cmds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "core/allocator.h"
#include "core/counters.h"
#include "core/logger.h"
#include "core/plugin_ctx.h"
#include "core/pprof.h"
#include "core/thread_ctx.h"
#include "jsonrpc/method.h"
#include "jsonrpc/unmarshal.h"

namespace core {
namespace {

using jsonrpc::Json;
using jsonrpc::RawJson;
using jsonrpc::Reply;

constexpr size_t kStackAnswerBytes = 65536;

// Leaving opts empty keeps the API token requirement, so a new command is protected unless it
// passes RpcOptNoApi.
void reg(const std::string& name, jsonrpc::HandlerFn fn, std::initializer_list<jsonrpc::RpcOpt> opts = {}) {
  jsonrpc::RegisterCB(name, jsonrpc::HandlerFunc(std::move(fn)), opts);
}

// Passes a decoding error on unchanged, with its own code, where other handlers wrap the text in a
// new error.
Reply fail(std::optional<jsonrpc::Error> err) { return Reply{std::nullopt, std::move(err)}; }

struct ApiSyncParams {
  std::string name;
  uint8_t major = 0;
  uint8_t minor = 0;
};
// The JSON library finds from_json by argument-dependent lookup, so each overload has to stay in
// the namespace of its struct.
void from_json(const Json& j, ApiSyncParams& p) {
  jsonrpc::DecodeField(j, "name", p.name);
  jsonrpc::DecodeField(j, "major", p.major);
  jsonrpc::DecodeField(j, "minor", p.minor);
}

struct apiShutdownParams {
  uint32_t time = 0;
};
void from_json(const nlohmann::json& j, apiShutdownParams& p) { jsonrpc::DecodeField(j, "time", p.time); }

struct apiLoggerSetLevelParams {
  std::string service;
  std::string level;
};
void from_json(const Json& j, apiLoggerSetLevelParams& p) {
  jsonrpc::DecodeField(j, "service", p.service);
  jsonrpc::DecodeField(j, "level", p.level);
}

struct heapProfileParams {
  std::string filename;
};
void from_json(const nlohmann::json& j, heapProfileParams& p) {
  jsonrpc::DecodeField(j, "filename", p.filename);
}

// Ten letters drawn from the system's random source.
std::string newApiToken() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;
  // Both bounds are inclusive: 52 letters give indexes 0 to 51, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string token;
  for (int i = 0; i < 10; i++) token += kLetters[pick(rd)];
  return token;
}

Reply apiSync(CThreadCtx* tctx, const RawJson& params) {
  CThreadCtx& t = *tctx;
  jsonrpc::MethodRepository& mr = t.GetRpc().Mr();
  // The token is made once, on the first call, and stored in both the thread context and the
  // method repository; later calls find it there and hand out the same one.
  if (mr.GetAPI().empty()) {
    std::string token = newApiToken();
    t.SetApiHandler(token);
    mr.SetAPI(token);
  }
  ApiSyncParams p;
  if (auto err = jsonrpc::Unmarshal(params, p)) return fail(err);
  // With the right name, 1.0 and 1.1 are accepted, while 1.2 or 2.0 gets the error below, which
  // reports the server as 1:1.
  if (p.major == 1 && p.minor < 2 && p.name == kApiName)
    return jsonrpc::ResultOf(Json{{"api_h", mr.GetAPI()}});
  return jsonrpc::InvalidReqf("Server API {}:({}:{}) does not match the client API {}:({}:{})", kApiName, 1,
                              1, p.name, p.major, p.minor);
}

Reply ping(CThreadCtx*, const RawJson&) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The answer is the second within the current minute, not an epoch time: at 12:34:56 it is 56.
  return jsonrpc::ResultOf(Json{{"ts", local.tm_sec}});
}

Reply shutdown(CThreadCtx* tctx, const RawJson& params) {
  CThreadCtx& t = *tctx;
  apiShutdownParams p;
  // Absent params reach the decoder as empty text.
  base::Error err = t.UnmarshalValidate(params.value_or(""), p);
  if (!err.ok()) return jsonrpc::InvalidReqf("{}", err.message());
  t.Shutdown(std::chrono::seconds(p.time));
  return {};
}

Reply loggerSetLevel(CThreadCtx*, const RawJson& params) {
  apiLoggerSetLevelParams p;
  if (auto err = jsonrpc::Unmarshal(params, p)) return jsonrpc::InvalidReqf("{}", err->String());
  // An empty level means info; an unknown one yields nullopt and is refused before the logger is
  // looked up, so no logger changes on a bad request.
  std::optional<Level> level = p.level.empty() ? Level::kInfo : ParseLevel(p.level);
  if (!level) return jsonrpc::ErrorOf(jsonrpc::kInvalidParams, "unrecognized level: " + Json(p.level).dump());
  Logger* log = GetLogger(p.service);
  if (log == nullptr) return jsonrpc::InvalidReqf("can't find logger for service {}", p.service);
  log->SetLevel(*level);
  return {};
}

Reply loggerGetInfo(CThreadCtx*, const RawJson&) {
  // Starts as an explicit array so that having no loggers answers [] and not null.
  Json out = Json::array();
  for (const ServiceLoggerInfo& info : GetLoggersInfo())
    out.push_back(Json{{"service", info.service}, {"level", info.level}});
  return jsonrpc::ResultOf(std::move(out));
}

Reply ctxCnt(CThreadCtx* tctx, const RawJson& params) {
  return GeneralCounters(*tctx, *tctx->GetCounterDbVec(), params);
}

// Decodes the profile params, checks the name and creates the file in the
// working directory. An existing name, a symbolic link included, is refused:
// a profile never overwrites a file. On success `fd` is the open file.
std::optional<Reply> openProfileFile(CThreadCtx& t, const RawJson& params, int& fd) {
  // The return value is the refusal to send back; nullopt means success, and the caller then owns
  // fd and must close it.
  heapProfileParams p;
  base::Error err = t.UnmarshalValidate(params.value_or(""), p);
  if (!err.ok()) return jsonrpc::ErrorOf(jsonrpc::kInvalidParams, err.message());
  if (!IsBareFileName(p.filename))
    return jsonrpc::InvalidReqf("filename param must be only filename, without path");
  // O_CLOEXEC keeps the descriptor out of programs the process executes, and the umask narrows the
  // 0666 mode.
  fd = open(p.filename.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return jsonrpc::InternalErrorf("could not create file '{}', err: open {}: {}", p.filename, p.filename,
                                   std::strerror(errno));
  }
  return std::nullopt;
}

// The file of the running CPU profile; closed when the profile stops.
int cpuProfileFd = -1;

Reply cpuProfileStart(CThreadCtx* tctx, const RawJson& params) {
  // Checked first, so that a second start does not truncate the running profile's file.
  if (CpuProfileRunning())
    return jsonrpc::InternalErrorf("could not start CPU profile: cpu profiling already in use");
  int fd = -1;
  if (auto bad = openProfileFile(*tctx, params, fd)) return *bad;
  base::Error err = StartCpuProfile(fd);
  // The descriptor is still ours when the start fails, so it is closed here and never reaches
  // cpuProfileFd.
  if (!err.ok()) {
    close(fd);
    return jsonrpc::InternalErrorf("could not start CPU profile: {}", err.message());
  }
  cpuProfileFd = fd;
  return {};
}

Reply cpuProfileStop(CThreadCtx*, const RawJson&) {
  // Stop comes before close, because the profiler was given this descriptor to write to. Without a
  // stored descriptor the close is skipped and the answer is still success.
  StopCpuProfile();
  if (cpuProfileFd >= 0) close(cpuProfileFd);
  // Without this reset a second stop would close the same number again, which may by then belong
  // to another open file.
  cpuProfileFd = -1;
  return {};
}

Reply heapProfile(CThreadCtx* tctx, const RawJson& params) {
  int fd = -1;
  if (auto bad = openProfileFile(*tctx, params, fd)) return *bad;
  base::Result<std::string> profile = HeapProfile();
  base::Error err = profile.ok() ? base::Error() : profile.error();
  // The err.ok() test comes first because profile may hold no string when HeapProfile failed. A
  // short write continues from off: if 4096 of 10000 bytes are taken, the next call asks for 5904.
  // EINTR changes neither err nor off, so the same piece is tried again.
  for (size_t off = 0; err.ok() && off < profile->size();) {
    ssize_t n = write(fd, profile->data() + off, profile->size() - off);
    if (n < 0 && errno != EINTR) err = base::Error::New(std::strerror(errno));
    if (n > 0) off += static_cast<size_t>(n);
  }
  close(fd);
  if (!err.ok()) return jsonrpc::InternalErrorf("could not write memory profile: {}", err.message());
  return {};
}

Reply debugPrint(CThreadCtx*, const RawJson& params) {
  // The newline is joined on first so that the text and its line end go out in one fwrite.
  std::string line = params.value_or("") + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

Reply GeneralCounters(CThreadCtx& tctx, CCounterDbVec& vec, const RawJson& params) {
  tctx.AssertOnLoopThread();
  ApiCntParams p;
  // Absent params skip decoding and leave p at its defaults.
  if (params) {
    base::Error err = tctx.UnmarshalValidate(*params, p);
    if (!err.ok()) return jsonrpc::InvalidReqf("{}", err.message());
  }
  std::optional<Json> out = vec.GeneralCounters(p);
  // No value means there is no dump to send, so the reply carries neither result nor error.
  if (!out) return {};
  return jsonrpc::ResultOf(std::move(*out));
}

void RegisterBaseCmds(BuildInfo build) {
  // Needs no token, since this is the call that hands it out.
  reg("api_sync_v2", apiSync, {jsonrpc::RpcOptNoApi});
  reg("get_version",
      [build](CThreadCtx*, const RawJson&) {
        // The lambda holds its own copy of build, as it runs long after RegisterBaseCmds has
        // returned.
        return jsonrpc::ResultOf(Json{{"built_by", build.user},
                                      {"build_date", build.date},
                                      {"build_time", build.time},
                                      {"build_commit", build.commit},
                                      {"build_version", build.version},
                                      {"toolchain_version", build.toolchain}});
      },
      {jsonrpc::RpcOptNoApi});
  reg("get_plugin_names",
      [](CThreadCtx*, const RawJson&) { return jsonrpc::ResultOf(Json(RegisteredPluginNames())); });
  reg("ping", ping);
  reg("shutdown", shutdown);
  reg("logger_set_level", loggerSetLevel);
  reg("logger_get_info", loggerGetInfo);
  reg("ctx_cnt", ctxCnt);
  reg("debug_cpu_profile_start", cpuProfileStart);
  reg("debug_cpu_profile_stop", cpuProfileStop);
  reg("debug_gc", [](CThreadCtx*, const RawJson&) {
    ReleaseFreeMemory();
    return Reply{};
  });
  reg("debug_heap_profile", heapProfile);
  reg("debug_print", debugPrint);
  reg("debug_stack",
      [](CThreadCtx*, const RawJson&) { return jsonrpc::ResultOf(AllThreadStacks(kStackAnswerBytes)); });
}

}  // namespace core
