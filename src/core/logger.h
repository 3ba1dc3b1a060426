// Named, levelled loggers that write one JSON object per line.
//
// Every component logs through a Logger taken from the process-wide registry:
//   core::Logger& log = core::GetOrCreateLogger("tasks", core::Level::kInfo);
//   log.Infof("task {} started", id);
//   log.Warnw("slow device", {{"ip", ip}, {"took", std::chrono::milliseconds(1500)}});
// All loggers share one output chosen once at start (SetLoggerOutput or the
// agent's CreateLogger): a size-rotated file with numbered backups, or
// standard output. A line reads
//   {"level":"info","ts":"Sep  9
//   14:05:07.123456","caller":"core/x.cc:12","msg":"...","service":"tasks","k":1}
// ("caller" only for loggers created with annotateCaller). Durations in fields
// are written as seconds.
//
// Lines are formatted by the caller and written by a writer thread
// (core/async_log_sink.h), in the order they were logged; Sync, SyncLoggers,
// Panicf, Fatalf, core::fatal, the crash handlers and exit write whatever is
// still queued.
//
// Thread contract: every function here may be called from any thread. The
// level check is a relaxed atomic load made before any formatting; each entry
// reaches the output whole, so lines never interleave. Logger references stay
// valid until the process ends.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace core {

enum class Level : int8_t { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);
// The level of a name, compared without regard to case; nullopt when unknown.
std::optional<Level> ParseLevel(std::string_view name);

// One key-value pair of a structured call. Durations become seconds.
struct Field {
  template <typename T>
  Field(std::string_view k, T&& v) : key(k), value(ToJson(std::forward<T>(v))) {}  // NOLINT: implicit

  std::string_view key;
  nlohmann::json value;

 private:
  template <typename T>
  static nlohmann::json ToJson(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (requires {
                    typename D::rep;
                    typename D::period;
                    std::chrono::duration<double>(v);
                  }) {
      return std::chrono::duration<double>(v).count();
    } else if constexpr (std::is_same_v<D, base::Error>) {
      return v.message();
    } else {
      return nlohmann::json(std::forward<T>(v));
    }
  }
};
using Fields = std::initializer_list<Field>;

// A format string that also records where the call was written, so that
// callers write log.Infof("x {}", v) and still get a caller annotation.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : format(s), where(loc) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};
template <typename... Args>
using FormatAtFor = FormatAt<std::type_identity_t<Args>...>;

// A message text that records where the call was written (structured calls).
struct MessageAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  MessageAt(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// A message text kept in its JSON form (quoted and escaped), for a text that
// is logged again and again: its lines then only copy it (Logger::LogEncoded).
class EncodedMessage {
 public:
  EncodedMessage() = default;
  explicit EncodedMessage(std::string_view text);
  bool empty() const { return json_.empty(); }
  std::string_view json() const { return json_; }

 private:
  std::string json_;
};

// Thrown by Panicf after its entry is written; the crash catcher of the thread
// reports it. `stack` is the stack of the Panicf call when a stack source is
// set (the crash catcher sets one when it is installed), else empty.
class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& msg, std::string stack) : std::runtime_error(msg), stack_(std::move(stack)) {}
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// Sets the function Panicf uses to capture the stack of its call.
void SetPanicStackSource(std::string (*capture)());

// Where the lines of the loggers go. Write gets whole lines (without their
// line feed); WriteLines writes lines in order, as Write one by one would,
// and returns the first failure; WriteBlock does the same for lines given as
// one text, each ended by its line feed.
// TakeBlock is WriteBlock for a text the sink may keep: it leaves `lines`
// empty (perhaps with the capacity of a buffer the sink is done with).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual base::Error Write(std::string_view line) = 0;
  virtual base::Error WriteLines(std::span<const std::string> lines);
  virtual base::Error WriteBlock(std::string_view lines);
  virtual base::Error TakeBlock(std::string& lines);
  virtual base::Error Sync() = 0;
};

// Writes "<time> <op> error: <err>" to standard error: what the outputs do
// when a line cannot be written.
void NoteLogOutputError(std::string_view op, const base::Error& err);

class Logger {
 public:
  // Loggers normally come from GetOrCreateLogger; a free-standing one writing
  // to `sink` serves tests and tools. `sink` must outlive the logger.
  Logger(std::string name, Level level, bool annotateCaller, LogSink& sink);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const {
    return static_cast<int8_t>(level) >= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level level) { level_.store(static_cast<int8_t>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  const std::string& ServiceName() const { return name_; }
  bool AnnotatesCaller() const { return annotate_; }
  // Flushes the output to its device; a failure is written to standard error.
  void Sync();

  template <typename... Args>
  void Debugf(FormatAtFor<Args...> f, Args&&... args) {
    Logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(FormatAtFor<Args...> f, Args&&... args) {
    Logf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(FormatAtFor<Args...> f, Args&&... args) {
    Logf(Level::kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(FormatAtFor<Args...> f, Args&&... args) {
    Logf(Level::kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void DPanicf(FormatAtFor<Args...> f, Args&&... args) {
    Logf(Level::kDPanic, f, std::forward<Args>(args)...);
  }
  // Writes the entry (whatever the level), then throws PanicError.
  template <typename... Args>
  [[noreturn]] void Panicf(FormatAtFor<Args...> f, Args&&... args) {
    PanicNow(fmt::format(f.format, std::forward<Args>(args)...), f.where);
  }
  // Writes the entry (whatever the level), flushes every logger, exits with 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(FormatAtFor<Args...> f, Args&&... args) {
    FatalNow(fmt::format(f.format, std::forward<Args>(args)...), f.where);
  }

  void Debugw(MessageAt m, Fields fields = {}) { Logw(Level::kDebug, m, fields); }
  void Infow(MessageAt m, Fields fields = {}) { Logw(Level::kInfo, m, fields); }
  void Warnw(MessageAt m, Fields fields = {}) { Logw(Level::kWarn, m, fields); }
  void Errorw(MessageAt m, Fields fields = {}) { Logw(Level::kError, m, fields); }

  // Writes one entry at `level` when enabled, with no panic or exit action.
  void Log(Level level, MessageAt m, Fields fields = {}) { Logw(level, m, fields); }
  // Writes one entry at `level` when enabled, with a message encoded before.
  void LogEncoded(Level level, const EncodedMessage& m,
                  std::source_location where = std::source_location::current()) {
    if (Enabled(level)) write(level, {m.json(), true}, where, {});
  }
  // The same with fields gathered at run time (a list built up by the caller).
  void LogFields(Level level, MessageAt m, std::span<const Field> fields) {
    if (Enabled(level)) Write(level, m.text, m.where, fields);
  }

  // The line an entry would produce (without the line feed); for tests and
  // for the writer itself.
  std::string FormatLine(Level level, std::string_view msg, const std::source_location* where,
                         std::span<const Field> fields, std::chrono::system_clock::time_point ts) const;

 private:
  template <typename... Args>
  void Logf(Level level, const FormatAtFor<Args...>& f, Args&&... args) {
    if (!Enabled(level)) return;
    fmt::memory_buffer msg;  // on the stack for the usual short message
    fmt::format_to(std::back_inserter(msg), f.format, std::forward<Args>(args)...);
    Write(level, std::string_view(msg.data(), msg.size()), f.where, {});
  }
  void Logw(Level level, const MessageAt& m, Fields fields) {
    if (!Enabled(level)) return;
    Write(level, m.text, m.where, fields);
  }
  // A message as given, or already in its JSON form.
  struct Msg {
    std::string_view text;
    bool encoded = false;
  };
  void Write(Level level, std::string_view msg, const std::source_location& where,
             std::span<const Field> fields) {
    write(level, {msg}, where, fields);
  }
  void write(Level level, Msg msg, const std::source_location& where, std::span<const Field> fields);
  void formatInto(std::string& out, Level level, Msg msg, const std::source_location* where,
                  std::span<const Field> fields, std::chrono::system_clock::time_point ts) const;
  [[noreturn]] void PanicNow(const std::string& msg, const std::source_location& where);
  [[noreturn]] void FatalNow(const std::string& msg, const std::source_location& where);

  const std::string name_;
  std::string serviceJson_;  // ,"service":<name as JSON>: the same in every line
  const bool annotate_;
  std::atomic<int8_t> level_;
  LogSink& sink_;
};

// While a LogBatch lives, the lines the calling thread logs (through any
// logger) are gathered on that thread and reach the output together, in the
// order they were logged, when the outermost batch ends: one hand-over for a
// burst instead of one per line. Each line keeps its text and its time of
// logging; lines of other threads logged meanwhile may come before the
// batch's. A batch hands its lines over early once kMaxBytes are gathered,
// and whenever the thread syncs a logger (Sync, SyncLoggers, Panicf, Fatalf,
// fatal exits), so nothing is held back on those paths. Batches nest.
//
//   { core::LogBatch batch; for (...) log.Infof(...); }
class LogBatch {
 public:
  static constexpr size_t kMaxBytes = size_t{256} << 10;
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

// The registered logger `name`, created with `level` when missing (the level
// is ignored when it exists).
Logger& GetOrCreateLogger(std::string_view name, Level level, bool annotateCaller = false);
// The registered logger `name`, or nullptr.
Logger* GetLogger(std::string_view name);
// Flushes every registered logger.
void SyncLoggers();

struct ServiceLoggerInfo {
  std::string service;
  std::string level;
  friend bool operator==(const ServiceLoggerInfo&, const ServiceLoggerInfo&) = default;
};
// {"service": ..., "level": ...}; in that order with nlohmann::ordered_json.
template <typename BasicJson>
void to_json(BasicJson& j, const ServiceLoggerInfo& info) {
  j = BasicJson{{"service", info.service}, {"level", info.level}};
}
// One record per registered logger, in no defined order.
std::vector<ServiceLoggerInfo> GetLoggersInfo();

// Chooses the output of all loggers; must run before the first logger exists
// (the process ends with "Logger created before setting output" otherwise).
// An empty name changes nothing; "stdout" (any case) selects standard output;
// any other name a rotating file of `maxSizeMB` MiB with `backups` backups.
void SetLoggerOutput(std::string_view fileName, int maxSizeMB, int backups);

// The agent's log file name: the `logger` flag's value (default
// "ov-inventory-agent.log"), prefixed in order by the value of every
// "log-path=" line of the ov-config text.
std::string ResolveLogPath(std::string_view logFlagValue, std::string_view ovConfig);
// SetLoggerOutput(ResolveLogPath(...), 10, 12).
void CreateLogger(std::string_view logFlagValue, std::string_view ovConfig);

// Sees a copy of every line written by any logger while it lives (lines
// without their line feed). For tests that scan the log, e.g. for secrets.
class ScopedLogTap {
 public:
  explicit ScopedLogTap(std::function<void(std::string_view line)> fn);
  ~ScopedLogTap();
  ScopedLogTap(const ScopedLogTap&) = delete;
  ScopedLogTap& operator=(const ScopedLogTap&) = delete;

 private:
  uint64_t id_;
};

}  // namespace core
