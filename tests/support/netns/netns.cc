/*
 * Drives the `ip` tool and a few system calls to build, use and tear down network namespaces.
 * Commands go through Run, which forks, collects the output and waits; the methods for links,
 * addresses and routes are thin layers over Ip or Batch. Work that must happen inside a namespace
 * goes through RunIn, which enters it on a temporary thread, so IfIndex, Counters and Socket leave
 * the caller's thread where it was. Names carry the owner's pid, which lets Create sweep out
 * leftovers of dead processes first. Pids from Spawn stay in pids_ until Stop or the destructor
 * ends them.
 */
#include "tests/support/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace test::netns {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "tns-";
constexpr size_t kBatchLines = 2000;  // ip commands per -batch run

// Reads until end of file, which on a pipe comes only when every copy of the write end is closed.
// A read error other than EINTR also ends it, returning what was gathered so far.
std::string readAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// The pointers refer to the strings in `argv`, which must outlive the result and stay unchanged.
// The closing null is the end marker execvp needs.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Stops a child: SIGTERM, up to 5 s for it to go, then SIGKILL; reaps it.
void stopPid(pid_t pid) {
  // kill() with 0 would signal this process's own group, and with -1 every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, so there is nothing more to stop.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Kills what still runs in namespace `name` (a crashed test's snmpd) and
// deletes it.
void removeNamespace(const std::string& name) {
  // Processes go first: `ip netns del` removes only the name, and a process still inside would
  // keep the namespace and its interfaces alive. If the listing fails, its text is an error
  // message, the first extraction fails and nothing is killed.
  RunOutput pids = Run({"ip", "netns", "pids", name});
  std::istringstream in(pids.out);
  for (pid_t pid = 0; in >> pid;) {
    if (pid > 0 && pid != getpid()) kill(pid, SIGKILL);
  }
  (void)Run({"ip", "netns", "del", name});
}

// Removes namespaces of this kind whose creating process is gone.
void reapStale() {
  std::error_code ec;
  // With `ec` passed, a missing /run/netns gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // tns-<tag>-<pid>-<n>: the pid is the second field from the end.
    size_t last = name.rfind('-');
    // Searching from the end lets the tag contain dashes: in tns-fix-a-1234-0 the last two dashes
    // enclose 1234. A name such as tns-x has too few fields and is skipped.
    size_t before = last == std::string::npos ? std::string::npos : name.rfind('-', last - 1);
    if (before == std::string::npos) continue;
    pid_t owner = static_cast<pid_t>(std::atoi(name.substr(before + 1, last - before - 1).c_str()));
    if (owner <= 0 || owner == getpid()) continue;
    // Signal 0 only tests for existence. EPERM means the owner runs under another user, so its
    // namespace is still in use.
    if (kill(owner, 0) == 0 || errno == EPERM) continue;
    removeNamespace(name);
  }
}

bool hasNetAdmin() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // The value is hexadecimal after a tab, which stoull skips. Bit 12 is the one tested: 0x1000
    // >> 12 is 1, while 0x0fff >> 12 is 0.
    uint64_t caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> 12) & 1;  // CAP_NET_ADMIN
  }
  return false;
}

// The pid separates concurrent test processes and `seq` separates namespaces within one. reapStale
// depends on these being the last two fields, in this order.
std::string uniqueName(const std::string& tag) {
  static std::atomic<int> seq{0};
  // Interface-name-like limits keep `ip` output readable; the tag is cut.
  return fmt::format("{}{}-{}-{}", kPrefix, tag.substr(0, 12), getpid(), seq++);
}

// Turns a non-zero exit, or the -1 Run leaves when it got no exit status, into an error that
// quotes the command and its output.
base::Error runIp(const std::vector<std::string>& argv) {
  RunOutput r = Run(argv);
  if (r.exitCode == 0) return {};
  return base::Errorf("{}: exit {}: {}", fmt::join(argv, " "), r.exitCode, r.out);
}

// Parses /proc/net/dev as seen from the calling thread's namespace.
base::Result<LinkCounters> parseNetDev(const std::string& ifname) {
  // thread-self matters here: /proc/net follows the process's main thread, which has not entered
  // the namespace when RunIn's worker calls this.
  std::ifstream dev("/proc/thread-self/net/dev");
  for (std::string line; std::getline(dev, line);) {
    size_t colon = line.find(':');
    // The two heading lines hold no colon and drop out here. Interface names are padded on the
    // left with spaces, hence the trimming below.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != ifname) continue;
    std::istringstream f(line.substr(colon + 1));
    // Eight receive columns come first, then eight transmit columns, so v[8] is the transmitted
    // bytes. Columns 4 to 6 and 12 to 15 are read but not reported.
    uint64_t v[16] = {};
    for (auto& x : v) f >> x;
    LinkCounters c;
    c.rxBytes = v[0];
    c.rxPackets = v[1];
    c.rxErrors = v[2];
    c.rxDropped = v[3];
    c.rxMulticast = v[7];
    c.txBytes = v[8];
    c.txPackets = v[9];
    c.txErrors = v[10];
    c.txDropped = v[11];
    return c;
  }
  return base::Errorf("netns: no interface {}", ifname);
}

}  // namespace

RunOutput Run(const std::vector<std::string>& argv) {
  // Built before the fork, so the child has no memory to allocate, which could deadlock if another
  // thread held the allocator's lock.
  auto args = cArgs(argv);
  int pipeFds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; the copies dup2 makes in
  // the child do not inherit the flag and survive its exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent's write end must go before reading, or readAll would wait for an end of file that
  // cannot come.
  close(pipeFds[1]);
  RunOutput r;
  // Reading comes before waitpid, because a child that fills the pipe blocks until someone drains
  // it and would not exit.
  r.out = readAll(pipeFds[0]);
  close(pipeFds[0]);
  int status = 0;
  // A child ended by a signal, or a failed fork, leaves exitCode at -1, so callers comparing with
  // 0 see a failure.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

std::string Unavailable() {
  if (geteuid() != 0 && !hasNetAdmin())
    return "network namespaces need root or CAP_NET_ADMIN; this test runs unprivileged";
  // Holding the privilege does not prove the kernel will agree, for instance in a container, so a
  // real namespace is created and deleted.
  const std::string probe = uniqueName("probe");
  RunOutput r = Run({"ip", "netns", "add", probe});
  if (r.exitCode != 0) return "cannot create a network namespace (`ip netns add` said: " + r.out + ")";
  (void)Run({"ip", "netns", "del", probe});
  return {};
}

// Finds out by creating a link in a throwaway namespace, which its destructor removes. False also
// covers the case where the namespace itself could not be made.
bool SupportsLinkKind(const std::string& kind) {
  auto ns = Namespace::Create("kind");
  if (!ns.ok()) return false;
  if (kind == "veth") return (*ns)->AddVeth("k0", "k1").ok();
  return (*ns)->Ip({"link", "add", "k0", "type", kind}).ok();
}

base::Result<std::unique_ptr<Namespace>> Namespace::Create(const std::string& tag) {
  reapStale();
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<Namespace> ns(new Namespace(uniqueName(tag)));
  if (auto err = runIp({"ip", "netns", "add", ns->name_}); !err.ok()) {
    ns->name_.clear();  // nothing to delete
    return err;
  }
  // If this fails, `ns` still has its name, so its destructor deletes the namespace just added.
  if (auto err = ns->SetUp("lo"); !err.ok()) return err;
  return ns;
}

Namespace::~Namespace() {
  // Own children are stopped and reaped first; removeNamespace then kills whatever they left
  // running inside. Each stop may take up to 5 s, one after another.
  for (pid_t pid : pids_) stopPid(pid);
  if (!name_.empty()) removeNamespace(name_);
}

base::Error Namespace::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runIp(argv);
}

base::Error Namespace::Batch(const std::vector<std::string>& lines) {
  char path[] = "/tmp/tns-batch.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return base::Errorf("netns: batch file: {}", std::strerror(errno));
  // mkstemp is used only to claim a unique name; the stream below reopens the file by path.
  close(fd);
  base::Error err;
  // 4500 lines make three runs of 2000, 2000 and 500. The first failing run ends the loop, and
  // what earlier commands created stays. No lines means no run and success.
  for (size_t from = 0; from < lines.size() && err.ok(); from += kBatchLines) {
    {
      // The inner scope closes the stream, so all lines are on disk before `ip` reads the file.
      std::ofstream out(path, std::ios::trunc);
      for (size_t i = from; i < lines.size() && i < from + kBatchLines; ++i) out << lines[i] << '\n';
    }
    err = runIp({"ip", "-n", name_, "-batch", path});
  }
  unlink(path);
  return err;
}

base::Error Namespace::AddVethTo(Namespace& peer, const std::string& local, const std::string& remote) {
  // The kernel creates `remote` directly in the peer's namespace, so its name need not be free
  // here. Each end is then set up in its own namespace.
  if (auto err = Ip({"link", "add", local, "type", "veth", "peer", "name", remote, "netns", peer.name()});
      !err.ok())
    return err;
  if (auto err = SetUp(local); !err.ok()) return err;
  return peer.SetUp(remote);
}

base::Error Namespace::AddVeth(const std::string& a, const std::string& b) {
  if (auto err = Ip({"link", "add", a, "type", "veth", "peer", "name", b}); !err.ok()) return err;
  if (auto err = SetUp(a); !err.ok()) return err;
  return SetUp(b);
}

base::Error Namespace::AddDummy(const std::string& ifname) {
  if (auto err = Ip({"link", "add", ifname, "type", "dummy"}); !err.ok()) return err;
  return SetUp(ifname);
}

base::Error Namespace::AddBond(const std::string& ifname, const std::string& mode,
                               const std::vector<std::string>& members) {
  std::vector<std::string> lines{fmt::format("link add {} type bond mode {}", ifname, mode)};
  for (const auto& m : members) {
    // The kernel refuses to enslave an interface that is up, so each member goes down before it
    // gets its master.
    lines.push_back(fmt::format("link set {} down", m));
    lines.push_back(fmt::format("link set {} master {}", m, ifname));
  }
  lines.push_back(fmt::format("link set {} up", ifname));
  return Batch(lines);
}

base::Error Namespace::AddBulk(const std::string& kind, const std::string& prefix, int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(count) * 2);
  if (kind == "veth") {
    if (count % 2 != 0) return base::Errorf("netns: veth bulk needs an even count, got {}", count);
    // With prefix "e" and count 4 this gives the pairs e0-e1 and e2-e3; the loop after the branch
    // adds four "up" lines, six in all.
    for (int i = 0; i < count; i += 2)
      lines.push_back(fmt::format("link add {0}{1} type veth peer name {0}{2}", prefix, i, i + 1));
  } else {
    for (int i = 0; i < count; ++i) lines.push_back(fmt::format("link add {}{} type {}", prefix, i, kind));
  }
  for (int i = 0; i < count; ++i) lines.push_back(fmt::format("link set {}{} up", prefix, i));
  return Batch(lines);
}

base::Error Namespace::AddAddress(const std::string& ifname, const std::string& cidr) {
  return Ip({"addr", "add", cidr, "dev", ifname});
}

base::Error Namespace::AddRoute(const std::string& destination, const std::string& via) {
  return Ip({"route", "add", destination, "via", via});
}

base::Error Namespace::SetUp(const std::string& ifname) { return Ip({"link", "set", ifname, "up"}); }

base::Error Namespace::DisableIpv6() {
  // Net sysctls belong to the namespace of the thread that opens them.
  return RunIn([]() -> base::Error {
    for (const char* conf : {"all", "default"}) {
      std::ofstream f(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", conf));
      // Flushing inside the condition makes the write happen now, so a refusal by the kernel shows
      // in the stream's state.
      if (!(f << "1" << std::flush)) return base::Errorf("netns: cannot turn IPv6 off ({})", conf);
    }
    return {};
  });
}

// setns moves only the calling thread, hence the worker. The join makes it fine for `fn` to
// capture the caller's locals by reference. `fn` must not throw, since an exception leaving a
// thread ends the process.
base::Error Namespace::RunIn(const std::function<base::Error()>& fn) {
  base::Error result;
  std::thread worker([&] {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = base::Errorf("netns: open {}: {}", name_, std::strerror(errno));
      return;
    }
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0) {
      result = base::Errorf("netns: enter {}: {}", name_, std::strerror(errno));
      return;
    }
    result = fn();
  });
  worker.join();
  return result;
}

base::Result<uint32_t> Namespace::IfIndex(const std::string& ifname) {
  uint32_t index = 0;
  auto err = RunIn([&]() -> base::Error {
    index = if_nametoindex(ifname.c_str());
    if (index == 0) return base::Errorf("netns: no interface {} in {}", ifname, name_);
    return {};
  });
  if (!err.ok()) return err;
  return index;
}

base::Result<LinkCounters> Namespace::Counters(const std::string& ifname) {
  // Stays empty when the namespace could not be entered, so `err` must be checked before it is
  // dereferenced.
  std::optional<base::Result<LinkCounters>> got;
  auto err = RunIn([&]() -> base::Error {
    got = parseNetDev(ifname);
    return got->ok() ? base::Error{} : got->error();
  });
  if (!err.ok()) return err;
  return *got;
}

base::Result<pid_t> Namespace::Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // `ip netns exec` enters the namespace, mounts the namespace's own /sys and
  // then execs the program, so the pid is the program's.
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  auto args = cArgs(full);
  // Opened before the fork so that a bad path is reported to the caller. A program that fails to
  // start is not: Spawn still returns a pid, and the reason lands in the log.
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) return base::Errorf("netns: log {}: {}", logPath, std::strerror(errno));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(logFd, 1);
    dup2(logFd, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(logFd);
  if (pid < 0) return base::Errorf("netns: fork: {}", std::strerror(errno));
  pids_.push_back(pid);
  return pid;
}

void Namespace::Stop(pid_t pid) {
  // Forgotten first, so that the destructor does not signal a number the system may have given to
  // another process since.
  std::erase(pids_, pid);
  stopPid(pid);
}

// A socket belongs to the namespace of the thread that creates it and keeps it after that thread
// ends, so the descriptor works from any thread.
base::Result<int> Namespace::Socket(int type) {
  int fd = -1;
  auto err = RunIn([&]() -> base::Error {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Errorf("netns: socket: {}", std::strerror(errno));
    return {};
  });
  if (!err.ok()) return err;
  return fd;
}

base::Error Namespace::UdpBlast(Namespace& receiver, const std::string& dstAddr, uint16_t port, int count,
                                int payloadBytes) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  if (inet_pton(AF_INET, dstAddr.c_str(), &dst.sin_addr) != 1)
    return base::Errorf("netns: bad address {}", dstAddr);
  // The sockets keep the namespace they were made in, so the sending itself
  // runs on the caller's thread.
  auto sink = receiver.Socket(SOCK_DGRAM);
  if (!sink.ok()) return sink.error();
  auto source = Socket(SOCK_DGRAM);
  if (!source.ok()) {
    close(*sink);
    return source.error();
  }
  base::Error err;
  // Bound before the first datagram leaves. Nobody reads the sink: once its buffer is full the
  // kernel drops datagrams, but only after the receiving interface has counted them.
  if (bind(*sink, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0)
    err = base::Errorf("netns: bind {}:{}: {}", dstAddr, port, std::strerror(errno));
  std::string payload(static_cast<size_t>(payloadBytes), 'x');
  for (int i = 0; i < count && err.ok(); ++i) {
    ssize_t n = sendto(*source, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
                       sizeof dst);
    if (n != static_cast<ssize_t>(payload.size()))
      err = base::Errorf("netns: send to {}:{}: {}", dstAddr, port, std::strerror(errno));
  }
  close(*source);
  close(*sink);
  return err;
}

}  // namespace test::netns
