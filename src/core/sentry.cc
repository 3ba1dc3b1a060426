#include "core/sentry.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>

#include "base/thread_annotations.h"
#include "core/die.h"
#include "core/logger.h"

namespace core {
namespace {

// Every hook ever set stays reachable here; readers load the current one
// through an atomic pointer, which is safe even inside a signal handler.
struct HookStore {
  base::Mutex mu;
  std::deque<ReportErrorHook> errorHooks IA_GUARDED_BY(mu);
  std::deque<ReportCrashHook> crashHooks IA_GUARDED_BY(mu);
};
HookStore& Hooks() {
  static HookStore* store = new HookStore;  // never destroyed: crashes may happen during exit
  return *store;
}
std::atomic<const ReportErrorHook*> g_errorHook{nullptr};
std::atomic<const ReportCrashHook*> g_crashHook{nullptr};

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackBytes = 256 * 1024;  // room for the report hook as well

// The thread (kernel id) that reports the crash in progress; 0 when none.
std::atomic<pid_t> g_reporter{0};

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string ThreadName() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

[[noreturn]] void DieBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Makes the calling thread the crash reporter. A second crash on the same
// thread dies at once; a crash on another thread waits for the first report.
void ClaimReporter(int sig) {
  pid_t self = ::gettid();
  pid_t expected = 0;
  if (g_reporter.compare_exchange_strong(expected, self)) return;
  if (expected == self) DieBySignal(sig);
  for (int i = 0; i < 300; ++i) ::usleep(100 * 1000);  // the reporter ends the process
  DieBySignal(sig);
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A report that hangs (a lock held by the crashed code, a stuck peer) must
// not keep the process alive: SIGALRM's default action ends it.
constexpr unsigned kReportDeadlineSeconds = 60;

[[noreturn]] void ReportAndDie(std::string_view value, std::string_view stack, int sig) {
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(kReportDeadlineSeconds);
  WriteStderr(fmt::format("panic: {}\n\n{}\n", value, stack));
  Logger& log = GetOrCreateLogger("sentry", Level::kWarn);
  if (HasReportCrashHook()) {
    if (auto err = ReportCrash(value, stack); !err.ok()) log.Warnf("Panic reporter send failed: {}", err);
  }
  log.Log(Level::kPanic, std::string_view(value));
  log.Sync();
  DieBySignal(sig);
}

std::string SignalValue(int sig, const siginfo_t* info) {
  std::string value = fmt::format("signal {} ({})", sig, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
  if (sig == SIGSEGV || sig == SIGBUS) value += fmt::format(" at address {}", info->si_addr);
  return value;
}

void OnCrashSignal(int sig, siginfo_t* info, void*) {
  ClaimReporter(sig);
  std::string stack = fmt::format("thread {} [signal]:\n{}", ThreadName(), CaptureStack(1));
  ReportAndDie(SignalValue(sig, info), stack, sig);
}

// The text of the exception being handled, and its stack when it has one.
std::pair<std::string, std::string> DescribeCurrentException() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return {"terminate called without an active exception", ""};
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string typeName = type != nullptr ? Demangle(type->name()) : "unknown";
  try {
    std::rethrow_exception(ep);
  } catch (const PanicError& e) {
    return {e.what(), e.stack()};
  } catch (const std::exception& e) {
    return {fmt::format("{}: {}", typeName, e.what()), ""};
  } catch (...) {
    return {fmt::format("exception of type {}", typeName), ""};
  }
}

void OnTerminate() {
  ClaimReporter(SIGABRT);
  auto [value, stack] = DescribeCurrentException();
  if (stack.empty()) stack = CaptureStack(1);
  ReportAndDie(value, fmt::format("thread {} [uncaught exception]:\n{}", ThreadName(), stack), SIGABRT);
}

std::string PanicStack() { return CaptureStack(2); }

// An alternate signal stack for the calling thread while it lives, so a
// stack overflow can still be reported.
class ScopedAltStack {
 public:
  ScopedAltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
      return;  // one is set already
    void* mem = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(mem, kAltStackBytes);
      return;
    }
    mem_ = mem;
  }
  ~ScopedAltStack() {
    if (mem_ == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(mem_, kAltStackBytes);
  }
  ScopedAltStack(const ScopedAltStack&) = delete;
  ScopedAltStack& operator=(const ScopedAltStack&) = delete;

 private:
  void* mem_ = nullptr;
};

}  // namespace

namespace {
// What core::fatal does after writing its message: report it (with stack,
// component "main") when an error hook is set, then flush the loggers.
void reportFatal(std::string_view msg) {
  if (HasReportErrorHook()) (void)ReportError(base::Error::New(std::string(msg)), true, "main");
  SyncLoggers();
}
}  // namespace

void SetReportErrorHook(ReportErrorHook hook) {
  SetFatalExitHook(reportFatal);
  HookStore& s = Hooks();
  base::MutexLock lock(s.mu);
  if (!hook) {
    g_errorHook.store(nullptr, std::memory_order_release);
    return;
  }
  s.errorHooks.push_back(std::move(hook));
  g_errorHook.store(&s.errorHooks.back(), std::memory_order_release);
}

void SetReportCrashHook(ReportCrashHook hook) {
  HookStore& s = Hooks();
  base::MutexLock lock(s.mu);
  if (!hook) {
    g_crashHook.store(nullptr, std::memory_order_release);
    return;
  }
  s.crashHooks.push_back(std::move(hook));
  g_crashHook.store(&s.crashHooks.back(), std::memory_order_release);
}

bool HasReportErrorHook() { return g_errorHook.load(std::memory_order_acquire) != nullptr; }
bool HasReportCrashHook() { return g_crashHook.load(std::memory_order_acquire) != nullptr; }

bool ReportError(const base::Error& err, bool withStack, std::string_view component) {
  const ReportErrorHook* hook = g_errorHook.load(std::memory_order_acquire);
  return hook != nullptr && (*hook)(err, withStack, component);
}

base::Error ReportCrash(std::string_view value, std::string_view stack) {
  const ReportCrashHook* hook = g_crashHook.load(std::memory_order_acquire);
  if (hook == nullptr) return base::Error::New("no crash reporter is set");
  return (*hook)(value, stack);
}

std::string CaptureStack(int skip) {
  void* frames[128];
  int n = backtrace(frames, static_cast<int>(std::size(frames)));
  // Start above this function's own frame (sanitizers add an interceptor
  // frame below it).
  int first = 1;
  for (int i = 0; i < n && i < 4; ++i) {
    Dl_info dl{};
    if (dladdr(frames[i], &dl) != 0 && dl.dli_saddr == reinterpret_cast<void*>(&CaptureStack)) {
      first = i + 1;
      break;
    }
  }
  std::string out;
  for (int i = first + skip; i < n; ++i) {
    Dl_info dl{};
    std::string symbol = "??";
    std::string module = "??";
    uintptr_t offset = 0;
    if (dladdr(frames[i], &dl) != 0) {
      if (dl.dli_sname != nullptr) symbol = Demangle(dl.dli_sname);
      if (dl.dli_fname != nullptr) {
        module = dl.dli_fname;
        if (size_t slash = module.rfind('/'); slash != std::string::npos) module.erase(0, slash + 1);
      }
      offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(dl.dli_fbase);
    }
    out += fmt::format("#{} {} ({}+0x{:x})\n", i - first - skip, symbol, module, offset);
  }
  return out;
}

void InstallCrashHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetFatalExitHook(reportFatal);
    void* warm[1];
    backtrace(warm, 1);                       // loads the unwinder now, not inside a signal handler
    static ScopedAltStack installerAltStack;  // the installing (main) thread keeps one until exit
    struct sigaction sa {};
    sa.sa_sigaction = OnCrashSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals) sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
    SetPanicStackSource(PanicStack);
  });
}

void SentryRecover(std::string_view where, const std::function<void()>& body) {
  ScopedAltStack altStack;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    ClaimReporter(SIGABRT);
    auto [value, stack] = DescribeCurrentException();
    if (stack.empty()) stack = CaptureStack();
    ReportAndDie(value, fmt::format("thread {} [uncaught exception]:\n{}", where, stack), SIGABRT);
  }
}

void CrashAndReport(std::string_view value, std::string_view stack) {
  ClaimReporter(SIGABRT);
  ReportAndDie(value, stack, SIGABRT);
}

}  // namespace core
