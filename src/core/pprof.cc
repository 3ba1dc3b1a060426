/*
 * Provides CPU, heap and thread-stack diagnostics as plain functions and, when an environment
 * variable gives a port, over HTTP. CPU profiling goes through a file descriptor that the profiler
 * reopens by its /proc path; heap samples come from tcmalloc when it is present. Stacks are
 * gathered by signalling the listed threads, whose handler fills a slot found through two global
 * atomics, so a mutex admits one collection at a time. The HTTP handlers turn a failed CPU or heap
 * profile into status 500 with the error text.
 */
#include "core/pprof.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/thread_annotations.h"
#include "core/env.h"
#include "core/thread.h"

namespace core {

// Accepts a name that stays one path component: "cpu.prof" passes, while "a/b", ".." and the empty
// name do not. An embedded NUL is refused because C file calls would cut the name there.
bool IsBareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool CpuProfileRunning() {
  ProfilerState st{};
  ProfilerGetCurrentState(&st);
  return st.enabled != 0;
}

base::Error StartCpuProfile(int fd) {
  if (CpuProfileRunning()) return base::Error::New("cpu profiling already in use");
  // The profiler opens a path; this one is the caller's open file.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  // The path is opened during this call, so fd must still be open here; a return of 0 means
  // failure.
  if (ProfilerStart(path.c_str()) == 0) return base::Error::New("the CPU profiler did not start");
  return base::Error();
}

void StopCpuProfile() {
  // ProfilerStop writes out the collected samples, so the file is complete only after it returns.
  if (CpuProfileRunning()) ProfilerStop();
}

namespace {

// tcmalloc's extension interface, when the program is linked with tcmalloc
// (looked up at run time: sanitizer builds keep their own allocator).
MallocExtension* tcmallocExtension() {
  // The mangled name is that of MallocExtension::instance(). The lookup runs once, and a null
  // result, meaning no tcmalloc, is remembered as well.
  static auto* const instance =
      reinterpret_cast<MallocExtension* (*)()>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance == nullptr ? nullptr : instance();
}

// A virtual call into tcmalloc, whose type information this program does not
// link; the sanitizer's check of the object's type would need it.
__attribute__((no_sanitize("vptr"))) std::string heapSample(MallocExtension& ext) {
  std::string out;
  ext.GetHeapSample(&out);
  return out;
}

}  // namespace

base::Result<std::string> HeapProfile() {
  MallocExtension* ext = tcmallocExtension();
  if (ext == nullptr) return base::Error::New("heap profiling needs the program linked with tcmalloc");
  // tcmalloc reads its sampling rate once, at start-up: without it there is no
  // sample to report, only an empty profile.
  if (GetEnvInt(kHeapSampleEnv, 0) <= 0) {
    return base::Errorf("heap sampling is off: start the agent with {} set, for example to 524288",
                        kHeapSampleEnv);
  }
  return heapSample(*ext);
}

// Stacks of all threads: every thread is signalled and captures its own
// stack into a slot; this thread waits for the answers (100 ms at most).
namespace {

constexpr int kMaxFrames = 64;

// The collecting thread sets tid before publishing the slot; the thread with that tid fills frames
// and then depth. A depth of -1 means no answer yet, and the release store of depth makes the
// frames visible to a reader that loads it with acquire.
struct StackSlot {
  pid_t tid = 0;
  void* frames[kMaxFrames];
  std::atomic<int> depth{-1};
};

// Held for a whole collection, because the two atomics below can describe only one set of slots.
// The signal handler does not take it: it could interrupt the holder and deadlock.
base::Mutex stacksMu;
std::atomic<StackSlot*> stackSlots{nullptr};
std::atomic<size_t> stackSlotCount{0};

// A function rather than a constant, since glibc works out SIGRTMIN at run time.
int stackSignal() { return SIGRTMIN + 3; }

void onStackSignal(int) {
  // The interrupted code may be about to read errno from its own failed call, so the handler puts
  // the value back before it returns.
  int saved = errno;
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  StackSlot* slots = stackSlots.load(std::memory_order_acquire);
  size_t n = stackSlotCount.load(std::memory_order_acquire);
  for (size_t i = 0; slots != nullptr && i < n; i++) {
    if (slots[i].tid == self) {
      slots[i].depth.store(backtrace(slots[i].frames, kMaxFrames), std::memory_order_release);
      break;
    }
  }
  errno = saved;
}

// A snapshot: threads started later are missed, and a listed thread may end before it is
// signalled. The result is empty when the directory cannot be opened.
std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(d);
  return ids;
}

// Gives an empty name when the thread has already ended and its comm file is gone.
std::string threadName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

void installStackHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder outside any signal handler
    struct sigaction sa {};
    sa.sa_handler = onStackSignal;
    // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR in
    // threads that know nothing of this signal.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(stackSignal(), &sa, nullptr);
  });
}

void appendFrames(std::string& out, void* const* frames, int depth) {
  // One allocation holds both the array and its strings, so the single free below releases
  // everything. When it fails, each frame is printed as "?".
  char** names = backtrace_symbols(frames, depth);
  for (int i = 0; i < depth; i++) {
    out += "  ";
    std::string line = names != nullptr ? names[i] : "?";
    for (char& c : line) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';  // answers are JSON text
    }
    out += line;
    out += '\n';
  }
  std::free(names);
}

}  // namespace

std::string AllThreadStacks(size_t maxBytes) {
  installStackHandler();
  base::MutexLock lock(stacksMu);
  std::vector<pid_t> ids = threadIds();
  std::vector<StackSlot> slots(ids.size());
  for (size_t i = 0; i < ids.size(); i++) slots[i].tid = ids[i];
  stackSlots.store(slots.data(), std::memory_order_release);
  stackSlotCount.store(slots.size(), std::memory_order_release);
  pid_t pid = getpid();
  // The list includes the calling thread, which answers through the same handler. A failed send,
  // as for a thread that has ended, is ignored; its slot keeps depth -1 and is reported as "(no
  // answer)".
  for (const StackSlot& s : slots) syscall(SYS_tgkill, pid, s.tid, stackSignal());
  // One deadline covers all slots, so 500 silent threads cost about 100 ms together, not 100 ms
  // each. Once it has passed, each remaining slot is checked without sleeping.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (const StackSlot& s : slots) {
    while (s.depth.load(std::memory_order_acquire) < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  stackSlotCount.store(0, std::memory_order_release);
  stackSlots.store(nullptr, std::memory_order_release);
  std::string out;
  for (const StackSlot& s : slots) {
    out += "thread " + std::to_string(s.tid) + " [" + threadName(s.tid) + "]:\n";
    int depth = s.depth.load(std::memory_order_acquire);
    if (depth < 0) {
      out += "  (no answer)\n";
    } else {
      appendFrames(out, s.frames, depth);
    }
    out += '\n';
    // Stops after the thread that reaches the limit, then the text is trimmed: with maxBytes 1000,
    // 900 bytes plus a 300-byte entry make 1200, cut to 1000, possibly in the middle of a line.
    if (out.size() >= maxBytes) break;
  }
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

namespace {

// CPU profile over `seconds` into a private temporary file.
base::Result<std::string> cpuProfileFor(int seconds) {
  char path[] = "/tmp/ia-cpu-profile-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return base::Errorf("could not create a temporary file: {}", std::strerror(errno));
  unlink(path);  // the file lives only through fd
  base::Error err = StartCpuProfile(fd);
  if (!err.ok()) {
    close(fd);
    return err;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  StopCpuProfile();
  // Must follow the stop, which completes the file, and precede close, which frees the unlinked
  // file. Opening the /proc path gives a new file offset, so reading starts at the first byte.
  base::Result<std::string> data = base::ReadFile("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return data;
}

void servePprof(httplib::Server& srv) {
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "/debug/pprof/profile?seconds=N  CPU profile (gperftools format)\n"
        "/debug/pprof/heap               heap profile of live allocations\n"
        "/debug/pprof/threads            stack of every thread\n",
        "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    int seconds = 30;
    if (req.has_param("seconds")) seconds = std::atoi(req.get_param_value("seconds").c_str());
    // atoi gives 0 for text that is not a number, so "abc" is refused just like 0; 3600 is
    // accepted and 3601 is not.
    if (seconds <= 0 || seconds > 3600) {
      res.status = 400;
      res.set_content("seconds must be between 1 and 3600\n", "text/plain; charset=utf-8");
      return;
    }
    auto data = cpuProfileFor(seconds);
    if (!data.ok()) {
      res.status = 500;
      res.set_content(data.error().message() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(*data, "application/octet-stream");
  });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    auto data = HeapProfile();
    if (!data.ok()) {
      res.status = 500;
      res.set_content(data.error().message() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(*data, "application/octet-stream");
  });
  srv.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(AllThreadStacks(size_t{16} << 20), "text/plain; charset=utf-8");
  });
}

}  // namespace

// Reachable for the process's lifetime (the thread is never joined).
Thread* pprofServerThread = nullptr;

// Does nothing when the port is unset, zero or negative. The range check comes before the casts to
// int, so the value always fits.
void StartPprofServerFromEnv() {
  int64_t port = GetEnvInt("PPROF_HTTP_PORT", 0);
  if (port <= 0) return;
  if (port > 65535) {
    std::fprintf(stderr, "PPROF_HTTP_PORT %lld is not a TCP port (1 to 65535): no pprof server started\n",
                 static_cast<long long>(port));
    std::fflush(stderr);
    return;
  }
  const char* addrEnv = std::getenv("PPROF_HTTP_ADDR");
  // An empty variable counts as unset. The loopback default keeps the server reachable from this
  // machine only unless an address is given.
  std::string addr = addrEnv != nullptr && *addrEnv != '\0' ? addrEnv : "127.0.0.1";
  std::printf("Starting pprof server on port %d\n", static_cast<int>(port));
  std::fflush(stdout);
  // The server lives as long as the process; its thread is never joined.
  pprofServerThread = new Thread(Thread::Start("pprof-server", [addr, port] {
    httplib::Server srv;
    // SO_REUSEADDR only: no second process may share the port.
    srv.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    servePprof(srv);
    // listen blocks while the server runs and returns false when it cannot bind, for example on a
    // port in use. That ends this thread only; the process carries on without the server.
    if (!srv.listen(addr, static_cast<int>(port))) {
      std::printf("pprof server on %s:%d stopped: %s\n", addr.c_str(), static_cast<int>(port),
                  std::strerror(errno));
      std::fflush(stdout);
    }
  }));
}

}  // namespace core
