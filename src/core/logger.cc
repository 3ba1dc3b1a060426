#include "core/logger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "base/thread_annotations.h"
#include "core/async_log_sink.h"
#include "core/die.h"
#include "core/index_rotating_logger.h"

namespace core {
namespace {

constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};

// Standard output, one write(2) per line or batch under a lock so lines never mix.
class StdoutSink : public LogSink {
 public:
  base::Error Write(std::string_view line) override {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    return writeAll(buf);
  }
  base::Error WriteLines(std::span<const std::string> lines) override {
    std::string buf;
    for (const std::string& line : lines) buf.append(line).push_back('\n');
    return writeAll(buf);
  }
  base::Error WriteBlock(std::string_view lines) override { return writeAll(lines); }
  base::Error Sync() override { return {}; }

 private:
  base::Error writeAll(std::string_view buf) {
    base::MutexLock lock(mu_);
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(STDOUT_FILENO, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write stdout: {}", std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  base::Mutex mu_;
};

// The timestamp "Sep  9 14:05:07.123456" (local time) is kTimestampLen bytes.
constexpr size_t kTimestampLen = 22;

// Writes the timestamp of `ts` at `p`. The part up to the second is kept per
// thread and rebuilt when the second changes: localtime_r and the formatting
// cost more than the rest of a line.
char* PutTimestamp(char* p, std::chrono::system_clock::time_point ts) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(ts.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct Cache {
    std::time_t secs = 0;
    bool set = false;
    char text[kTimestampLen - 7] = {};  // up to the seconds
  };
  thread_local Cache cache;
  if (!cache.set || cache.secs != secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    fmt::format_to_n(cache.text, sizeof cache.text, "{} {:>2} {:02}:{:02}:{:02}", kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.secs = secs;
    cache.set = true;
  }
  static constexpr std::array<char, 200> kPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
      t[2 * i] = static_cast<char>('0' + i / 10);
      t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
  }();
  std::memcpy(p, cache.text, sizeof cache.text);
  p += sizeof cache.text;
  *p++ = '.';
  auto f = static_cast<unsigned>(frac);
  std::memcpy(p, &kPairs[2 * (f / 10000)], 2);
  std::memcpy(p + 2, &kPairs[2 * (f / 100 % 100)], 2);
  std::memcpy(p + 4, &kPairs[2 * (f % 100)], 2);
  return p + 6;
}

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point ts) {
  char buf[kTimestampLen];
  out.append(buf, static_cast<size_t>(PutTimestamp(buf, ts) - buf));
}

std::string FormatTimestamp(std::chrono::system_clock::time_point ts) {
  std::string out;
  AppendTimestamp(out, ts);
  return out;
}

// "dir/file.cc:line": the last directory and the file name.
std::string ShortCaller(const std::source_location& where) {
  std::string_view path = where.file_name();
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    size_t prev = path.rfind('/', slash - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", path, where.line());
}

void AppendJson(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// True when `s` is well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF, no cut-off sequence.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// What AppendJsonString does with a byte: copy it (0), check the text as
// UTF-8 first (kUtf8), write it as \u00xx ('u') or as a backslash and this
// letter.
constexpr char kUtf8 = 1;
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  for (int c = 0x80; c < 0x100; ++c) t[c] = kUtf8;
  return t;
}();

// A string as a JSON string, byte for byte what the JSON writer makes of it
// (non-ASCII kept as it is, control bytes as short or \u00xx escapes): the
// bytes that need no escape are copied in runs. Only text that is not valid
// UTF-8 goes through the JSON writer, which replaces the bad sequences.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && kEscape[static_cast<unsigned char>(p[i])] == 0) ++i;
  if (i == n) {  // the usual case: nothing to escape
    out += '"';
    out.append(p, n);
    out += '"';
    return;
  }
  const size_t mark = out.size();
  out += '"';
  size_t run = 0;
  bool checked = false;
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    char e = kEscape[c];
    if (e == 0) continue;
    if (e == kUtf8) {
      // All before the first non-ASCII byte is ASCII: the rest decides.
      if (!checked && !ValidUtf8(s.substr(i))) {
        out.resize(mark);
        AppendJson(out, s);
        return;
      }
      checked = true;
      continue;
    }
    out.append(p + run, i - run);
    run = i + 1;
    const char esc[] = {'\\', e, '0', '0', kHex[c >> 4], kHex[c & 0xf]};
    out.append(esc, e == 'u' ? sizeof esc : 2);
  }
  out.append(p + run, n - run);
  out += '"';
}

// The JSON string of ShortCaller(where). The few call sites that log again
// and again keep their text in a small table per thread (source locations
// are static: the file name pointer and the line tell a site). The view
// stays valid until the thread's next call.
std::string_view CallerJson(const std::source_location& where) {
  struct Site {
    const char* file = nullptr;
    uint_least32_t line = 0;
    std::string json;
  };
  thread_local std::array<Site, 64> sites;
  auto key = reinterpret_cast<uintptr_t>(where.file_name()) ^ (uintptr_t{where.line()} * 0x9e3779b1u);
  Site& site = sites[key % sites.size()];
  if (site.file != where.file_name() || site.line != where.line()) {
    site.json.clear();
    AppendJsonString(site.json, ShortCaller(where));
    site.file = where.file_name();
    site.line = where.line();
  }
  return site.json;
}

std::atomic<std::string (*)()> g_panicStack{nullptr};

// The lines of the calling thread's open LogBatch, each ended by its line
// feed, all for one sink. When the thread ends (exit runs the main thread's
// thread-local destructors before its exit handlers) the lines still held are
// handed over, and lines logged after that go the usual way.
void FlushThreadLogBatch();
thread_local bool t_logBatchGone = false;
struct ThreadLogBatch {
  int depth = 0;
  LogSink* sink = nullptr;
  std::string text;
  ~ThreadLogBatch() {
    FlushThreadLogBatch();
    t_logBatchGone = true;
  }
};
thread_local ThreadLogBatch t_logBatch;

void FlushThreadLogBatch() {
  if (t_logBatchGone) return;
  ThreadLogBatch& b = t_logBatch;
  if (b.text.empty()) return;
  if (auto err = b.sink->TakeBlock(b.text); !err.ok()) NoteLogOutputError("write", err);
  b.text.clear();
}

// Taps: copies of every line for tests. Checked with one atomic load.
struct Taps {
  base::Mutex mu;
  std::map<uint64_t, std::function<void(std::string_view)>> fns IA_GUARDED_BY(mu);
  uint64_t next IA_GUARDED_BY(mu) = 1;
  std::atomic<bool> any{false};
};
Taps& GetTaps() {
  static Taps* taps = new Taps;  // never destroyed: loggers may write during exit
  return *taps;
}

void Tap(std::string_view line) {
  Taps& t = GetTaps();
  if (!t.any.load(std::memory_order_acquire)) return;
  base::MutexLock lock(t.mu);
  for (auto& [id, fn] : t.fns) fn(line);
}

struct Registry {
  base::Mutex mu;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers IA_GUARDED_BY(mu);
  bool toStdout IA_GUARDED_BY(mu) = false;
  std::unique_ptr<IndexRotatingLogger> file IA_GUARDED_BY(mu);
  StdoutSink stdoutSink;
  // In front of the chosen output once the first logger exists.
  std::unique_ptr<AsyncLogSink> async IA_GUARDED_BY(mu);
};
Registry& GetRegistry() {
  static Registry* r = new Registry;  // never destroyed: threads may log during exit
  return *r;
}

// The queued lines reach the output before fatal() ends the process and at
// exit, and lines logged during exit are written by their callers.
void FlushQueuedLines() {
  Registry& r = GetRegistry();
  FlushThreadLogBatch();
  AsyncLogSink* async = nullptr;
  {
    base::MutexLock lock(r.mu);
    async = r.async.get();
  }
  if (async != nullptr) (void)async->Sync();
}
void WriteLinesAtOnce() {
  FlushThreadLogBatch();
  Registry& r = GetRegistry();
  base::MutexLock lock(r.mu);
  if (r.async) r.async->StopQueueing();
}

// /tmp/pelmar/2026-09-29T14-24-09.123.log
std::string DefaultLogFileName() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("/tmp/pelmar/{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}.log", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Lexical clean of a slash-separated path: no empty or "." elements, ".."
// resolved against the element before it (and dropped at the root).
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

}  // namespace

std::string_view LevelName(Level level) {
  int i = static_cast<int>(level) + 1;
  if (i < 0 || i >= static_cast<int>(std::size(kLevelNames))) return "unknown";
  return kLevelNames[i];
}

std::optional<Level> ParseLevel(std::string_view name) {
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    std::string_view known = kLevelNames[i];
    if (known.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < known.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(name[k])) == known[k];
    }
    if (same) return static_cast<Level>(static_cast<int>(i) - 1);
  }
  return std::nullopt;
}

void SetPanicStackSource(std::string (*capture)()) { g_panicStack.store(capture); }

EncodedMessage::EncodedMessage(std::string_view text) { AppendJsonString(json_, text); }

Logger::Logger(std::string name, Level level, bool annotateCaller, LogSink& sink)
    : name_(std::move(name)), annotate_(annotateCaller), level_(static_cast<int8_t>(level)), sink_(sink) {
  serviceJson_ = R"(,"service":)";
  AppendJsonString(serviceJson_, name_);
}

void NoteLogOutputError(std::string_view op, const base::Error& err) {
  std::string note =
      fmt::format("{} {} error: {}\n", FormatTimestamp(std::chrono::system_clock::now()), op, err);
  (void)!::write(STDERR_FILENO, note.data(), note.size());
}

base::Error LogSink::WriteLines(std::span<const std::string> lines) {
  base::Error first;
  for (const std::string& line : lines) {
    base::Error err = Write(line);
    if (first.ok() && !err.ok()) first = std::move(err);
  }
  return first;
}

base::Error LogSink::TakeBlock(std::string& lines) {
  base::Error err = WriteBlock(lines);
  lines.clear();
  return err;
}

LogBatch::LogBatch() {
  if (!t_logBatchGone) t_logBatch.depth++;
}

LogBatch::~LogBatch() {
  if (!t_logBatchGone && --t_logBatch.depth == 0) FlushThreadLogBatch();
}

base::Error LogSink::WriteBlock(std::string_view lines) {
  base::Error first;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    base::Error err = Write(lines.substr(0, end));
    if (first.ok() && !err.ok()) first = std::move(err);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  return first;
}

void Logger::Sync() {
  FlushThreadLogBatch();
  if (auto err = sink_.Sync(); !err.ok()) NoteLogOutputError("sync", err);
}

std::string Logger::FormatLine(Level level, std::string_view msg, const std::source_location* where,
                               std::span<const Field> fields,
                               std::chrono::system_clock::time_point ts) const {
  std::string out;
  formatInto(out, level, {msg}, where, fields, ts);
  return out;
}

// The usual line (a message already encoded or needing no escape, no
// fields) is put together on the stack and appended in one piece; others are
// appended part by part.
void Logger::formatInto(std::string& out, Level level, Msg msg, const std::source_location* where,
                        std::span<const Field> fields, std::chrono::system_clock::time_point ts) const {
  static constexpr std::string_view kHead1 = R"({"level":")";
  static constexpr std::string_view kHead2 = R"(","ts":")";
  static constexpr std::string_view kCaller = R"(,"caller":)";
  static constexpr std::string_view kMsg = R"(,"msg":)";
  char buf[1024];
  char* p = buf;
  auto put = [&p](std::string_view part) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  };
  std::string_view levelName = LevelName(level);
  put(kHead1);
  put(levelName.substr(0, 16));
  put(kHead2);
  p = PutTimestamp(p, ts);
  *p++ = '"';
  std::string_view caller = annotate_ && where != nullptr ? CallerJson(*where) : std::string_view();
  bool plain = msg.encoded || std::all_of(msg.text.begin(), msg.text.end(),
                                          [](char c) { return kEscape[static_cast<unsigned char>(c)] == 0; });
  size_t rest = (caller.empty() ? 0 : kCaller.size() + caller.size()) + kMsg.size() + msg.text.size() + 2 +
                serviceJson_.size() + 1;
  if (plain && fields.empty() && rest <= sizeof buf - static_cast<size_t>(p - buf)) {
    if (!caller.empty()) {
      put(kCaller);
      put(caller);
    }
    put(kMsg);
    if (!msg.encoded) *p++ = '"';
    put(msg.text);
    if (!msg.encoded) *p++ = '"';
    put(serviceJson_);
    *p++ = '}';
    out.append(buf, static_cast<size_t>(p - buf));
    return;
  }
  out.append(buf, static_cast<size_t>(p - buf));
  if (!caller.empty()) {
    out += kCaller;
    out += caller;
  }
  out += kMsg;
  if (msg.encoded) {
    out += msg.text;
  } else {
    AppendJsonString(out, msg.text);
  }
  out += serviceJson_;
  for (const Field& f : fields) {
    out += ',';
    AppendJsonString(out, f.key);
    out += ':';
    if (const auto* text = f.value.get_ptr<const std::string*>()) {
      AppendJsonString(out, *text);
    } else {
      AppendJson(out, f.value);
    }
  }
  out += '}';
}

// The line is built in a buffer of the thread that keeps its capacity, so a
// line costs no allocation; a line logged while that buffer is in use (by a
// tap) gets a buffer of its own.
void Logger::write(Level level, Msg msg, const std::source_location& where, std::span<const Field> fields) {
  thread_local std::string reused;
  thread_local bool inUse = false;
  // In a batch the line is built in place at the end of the batch's text. A
  // line a tap logs while that text is in use goes the usual way.
  if (!t_logBatchGone && t_logBatch.depth > 0 && !inUse) {
    ThreadLogBatch& batch = t_logBatch;
    if (batch.sink != &sink_) {
      FlushThreadLogBatch();
      batch.sink = &sink_;
    }
    // Room for a whole batch at once: the text never moves while it grows.
    if (batch.text.capacity() < LogBatch::kMaxBytes) batch.text.reserve(LogBatch::kMaxBytes + 64 * 1024);
    size_t start = batch.text.size();
    formatInto(batch.text, level, msg, &where, fields, std::chrono::system_clock::now());
    inUse = true;
    Tap(std::string_view(batch.text).substr(start));
    inUse = false;
    batch.text.push_back('\n');
    if (batch.text.size() >= LogBatch::kMaxBytes) FlushThreadLogBatch();
    return;
  }
  std::string own;
  std::string& line = inUse ? own : reused;
  bool mine = !inUse;
  inUse = true;
  line.clear();
  formatInto(line, level, msg, &where, fields, std::chrono::system_clock::now());
  Tap(line);
  if (auto err = sink_.Write(line); !err.ok()) NoteLogOutputError("write", err);
  if (mine) {
    if (line.capacity() > 64 * 1024) std::string().swap(line);  // after an unusually long line
    inUse = false;
  }
}

void Logger::PanicNow(const std::string& msg, const std::source_location& where) {
  Write(Level::kPanic, msg, where, {});
  Sync();
  auto capture = g_panicStack.load();
  throw PanicError(msg, capture != nullptr ? capture() : std::string());
}

void Logger::FatalNow(const std::string& msg, const std::source_location& where) {
  Write(Level::kFatal, msg, where, {});
  SyncLoggers();
  std::fflush(stdout);
  std::_Exit(1);
}

Logger& GetOrCreateLogger(std::string_view name, Level level, bool annotateCaller) {
  Registry& r = GetRegistry();
  base::MutexLock lock(r.mu);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  if (!r.async) {
    LogSink* out = &r.stdoutSink;
    if (!r.toStdout) {
      if (!r.file) r.file = NewIndexRotatingLogger(DefaultLogFileName(), 10, 5);
      out = r.file.get();
    }
    r.async = std::make_unique<AsyncLogSink>(*out);
    r.async->ForkSafe();
    SetFatalFlushHook(&FlushQueuedLines);
    std::atexit(&WriteLinesAtOnce);
  }
  auto logger = std::make_unique<Logger>(std::string(name), level, annotateCaller, *r.async);
  Logger& ref = *logger;
  r.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

Logger* GetLogger(std::string_view name) {
  Registry& r = GetRegistry();
  base::MutexLock lock(r.mu);
  auto it = r.loggers.find(name);
  return it == r.loggers.end() ? nullptr : it->second.get();
}

void SyncLoggers() {
  Registry& r = GetRegistry();
  base::MutexLock lock(r.mu);
  for (auto& [name, logger] : r.loggers) logger->Sync();
}

std::vector<ServiceLoggerInfo> GetLoggersInfo() {
  Registry& r = GetRegistry();
  base::MutexLock lock(r.mu);
  std::vector<ServiceLoggerInfo> out;
  out.reserve(r.loggers.size());
  for (auto& [name, logger] : r.loggers) out.push_back({name, std::string(LevelName(logger->GetLevel()))});
  return out;
}

void SetLoggerOutput(std::string_view fileName, int maxSizeMB, int backups) {
  if (fileName.empty()) return;
  Registry& r = GetRegistry();
  base::MutexLock lock(r.mu);
  if (!r.loggers.empty()) {
    std::fputs("Logger created before setting output\n", stderr);
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::string lower(fileName);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "stdout") {
    r.toStdout = true;
    return;
  }
  r.toStdout = false;
  r.file = NewIndexRotatingLogger(std::string(fileName), maxSizeMB, backups);
}

std::string ResolveLogPath(std::string_view logFlagValue, std::string_view ovConfig) {
  std::string name = logFlagValue.empty() ? "ov-inventory-agent.log" : std::string(logFlagValue);
  size_t pos = 0;
  while (pos < ovConfig.size()) {
    size_t end = ovConfig.find('\n', pos);
    if (end == std::string_view::npos) end = ovConfig.size();
    std::string_view line = ovConfig.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != "log-path") continue;
    name = JoinPath(line.substr(eq + 1), name);
  }
  return name;
}

void CreateLogger(std::string_view logFlagValue, std::string_view ovConfig) {
  SetLoggerOutput(ResolveLogPath(logFlagValue, ovConfig), 10, 12);
}

ScopedLogTap::ScopedLogTap(std::function<void(std::string_view line)> fn) {
  Taps& t = GetTaps();
  base::MutexLock lock(t.mu);
  id_ = t.next++;
  t.fns.emplace(id_, std::move(fn));
  t.any.store(true, std::memory_order_release);
}

ScopedLogTap::~ScopedLogTap() {
  Taps& t = GetTaps();
  base::MutexLock lock(t.mu);
  t.fns.erase(id_);
  t.any.store(!t.fns.empty(), std::memory_order_release);
}

}  // namespace core
