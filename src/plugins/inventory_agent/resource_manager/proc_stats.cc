/*
 * Reads the process's own CPU, memory, thread and heap figures. One path turns the text of a stat
 * file into nanoseconds and bytes, and CpuWindow compares such CPU totals over a ring of earlier
 * readings to get a usage rate. The other path asks whichever allocator is linked in for heap
 * figures, then adds the thread count and stack size from a status text. A bad stat text yields an
 * error, while a status text that can't be read just leaves the defaults in place. Only CpuWindow
 * keeps state between calls.
 */
#include "plugins/inventory_agent/resource_manager/proc_stats.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/file.h"

// tcmalloc's C entry point, present when the program runs on tcmalloc (the
// same weak link the container sizing uses for the heap limit).
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
// The sanitizers' allocators, present in sanitized builds (their names are the
// runtime's, hence reserved).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" size_t __sanitizer_get_heap_size() __attribute__((weak));
extern "C" size_t __sanitizer_get_free_bytes() __attribute__((weak));
extern "C" size_t __sanitizer_get_unmapped_bytes() __attribute__((weak));
// NOLINTEND(bugprone-reserved-identifier)

namespace inventory_agent::resource_manager {
namespace {

// Read once at start: neither changes while the process runs.
const uint64_t kPageSize = [] {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<uint64_t>(n) : 4096u;
}();
// Nanoseconds in one tick of the stat file's CPU times: at 100 ticks a second, 1,000,000,000 / 100
// = 10,000,000, which is also the fallback when sysconf fails.
const uint64_t kNsPerClockTick = [] {
  long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? 1'000'000'000u / static_cast<uint64_t>(hz) : 10'000'000u;
}();

// Field indexes counted from the first field after the command name.
constexpr size_t kUtimeField = 11;
constexpr size_t kStimeField = 12;
constexpr size_t kRssField = 21;

// Accepts a word only if all of it is digits that fit 64 bits: "12kB" stops at the k and fails, as
// do "-1", an empty word and an overflow.
base::Result<uint64_t> ParseUnsigned(std::string_view word) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) {
    return base::Errorf("invalid unsigned decimal integer {:?}", std::string(word));
  }
  return v;
}

// The pieces are views into `text`, so they must not outlive it. Runs of blanks count as one
// separator, and blanks at either end add no empty word.
std::vector<std::string_view> SplitWhite(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Call only after checking that the weak symbol is not null. A property the allocator doesn't know
// reads as 0.
size_t TcmallocProperty(const char* name) {
  size_t v = 0;
  return MallocExtension_GetNumericProperty(name, &v) != 0 ? v : 0;
}

// Subtraction that stops at 0: the operands come from separate allocator calls, and if they
// disagree a plain unsigned difference would wrap to a huge figure.
uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// RuntimeAllocatorName makes the same tests in the same order; change both together, or the name
// will no longer match the figures.
void FillHeap(RuntimeSample& s) {
  if (MallocExtension_GetNumericProperty != nullptr) {
    s.HeapAllocBytes = TcmallocProperty("generic.current_allocated_bytes");
    // Spans in use: the heap less what the page heap keeps free or has returned.
    s.HeapInuseBytes = Minus(TcmallocProperty("generic.heap_size"),
                             TcmallocProperty("tcmalloc.pageheap_free_bytes") +
                                 TcmallocProperty("tcmalloc.pageheap_unmapped_bytes"));
    return;
  }
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    s.HeapAllocBytes = __sanitizer_get_current_allocated_bytes();
    s.HeapInuseBytes =
        Minus(__sanitizer_get_heap_size(), __sanitizer_get_free_bytes() + __sanitizer_get_unmapped_bytes());
    return;
  }
  struct mallinfo2 mi = mallinfo2();
  s.HeapAllocBytes = mi.uordblks + mi.hblkhd;
  // Blocks mapped on their own are not part of the arena, so they are added to both figures. With
  // arena 1,000,000, free 300,000 and mapped 200,000 bytes, 900,000 are in use.
  s.HeapInuseBytes = Minus(mi.arena, mi.fordblks) + mi.hblkhd;
}

// "Threads:" and "VmStk:" (in kB) of a status text.
void FillFromStatus(const std::string& statusPath, RuntimeSample& s) {
  std::ifstream in(statusPath);
  for (std::string line; std::getline(in, line);) {
    auto value = [&](std::string_view key) -> std::optional<uint64_t> {
      // The key must begin the line; a match further along doesn't count.
      if (line.rfind(key, 0) != 0) return std::nullopt;
      auto words = SplitWhite(std::string_view(line).substr(key.size()));
      if (words.empty()) return std::nullopt;
      auto v = ParseUnsigned(words[0]);
      return v.ok() ? std::optional<uint64_t>(*v) : std::nullopt;
    };
    if (auto n = value("Threads:")) s.Threads = std::max<uint64_t>(*n, 1);
    // "VmStk: 132 kB" gives the words "132" and "kB"; only the first is parsed, and 132 * 1024 =
    // 135168 bytes.
    if (auto kb = value("VmStk:")) s.StackInuseBytes = *kb * 1024;
  }
}

}  // namespace

base::Result<ProcStats> ParseProcStat(std::string_view text, std::string_view path) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || text.size() - close - 1 < 2) {
    return base::Errorf("malformed stat line in {}", path);
  }
  // Skips the parenthesis and the blank behind it. The check above guarantees two characters
  // there, so the offset never passes the end of the text.
  std::vector<std::string_view> fields = SplitWhite(text.substr(close + 2));
  if (fields.size() <= kRssField)
    return base::Errorf("stat line has only {} fields after comm", fields.size());
  auto utime = ParseUnsigned(fields[kUtimeField]);
  if (!utime.ok()) return base::Wrapf(utime.error(), "parse utime: {}", utime.error());
  auto stime = ParseUnsigned(fields[kStimeField]);
  if (!stime.ok()) return base::Wrapf(stime.error(), "parse stime: {}", stime.error());
  auto rss = ParseUnsigned(fields[kRssField]);
  if (!rss.ok()) return base::Wrapf(rss.error(), "parse rss: {}", rss.error());
  // With 100 ticks a second, 250 ticks become 2,500,000,000 ns. The resident set is given in
  // pages.
  return ProcStats{
      .UserNs = *utime * kNsPerClockTick, .SysNs = *stime * kNsPerClockTick, .RssBytes = *rss * kPageSize};
}

base::Result<ProcStats> ReadProcStats(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseProcStat(*text, path);
}

std::optional<uint64_t> CpuWindow::Record(base::Clock::time_point t, uint64_t cpuTotalNs, int procs) {
  // The slot about to be overwritten holds the reading from kSize calls ago, so it is copied out
  // first. The new reading is stored even when this call returns nothing.
  Sample old = ring_[nextIdx_];
  ring_[nextIdx_] = Sample{t, cpuTotalNs};
  nextIdx_ = (nextIdx_ + 1) % kSize;
  ++writes_;
  if (writes_ <= kSize) return std::nullopt;
  auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(t - old.t).count();
  if (elapsedMs <= 0 || cpuTotalNs < old.cpuTotalNs) return std::nullopt;
  // CPU ns over elapsed ns, times 100000, reduces to a division by ms * procs * 10. For 20 s of
  // CPU in 10,000 ms on 4 processors: 20,000,000,000 / 400,000 = 50000, half of the capacity. A
  // `procs` below 1 counts as 1.
  uint64_t denominator = static_cast<uint64_t>(elapsedMs) * static_cast<uint64_t>(std::max(procs, 1)) * 10;
  return (cpuTotalNs - old.cpuTotalNs) / denominator;
}

std::string_view RuntimeAllocatorName() {
  if (MallocExtension_GetNumericProperty != nullptr) return "tcmalloc";
  if (__sanitizer_get_current_allocated_bytes != nullptr) return "sanitizer";
  return "libc";
}

RuntimeSample TakeRuntimeSample(const std::string& statusPath) {
  RuntimeSample s;
  FillHeap(s);
  FillFromStatus(statusPath, s);
  return s;
}

}  // namespace inventory_agent::resource_manager
