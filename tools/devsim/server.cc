/*
 * Simulates many devices from a few threads: each worker loops over poll, a batched receive and a
 * timer queue, and owns its socket, responder, random generator and queue, so the datagram path
 * takes no lock. A datagram goes from a slot through serve(), which finds the device by
 * destination address and either sends the answer at once or queues a copy for sendDue(). Workers
 * share only the fleet, guarded by the mutex and announced by a generation number, the stop pipe,
 * and counters they publish for Totals(). Start() binds every socket before it creates a thread,
 * and Stop() must join the threads before the workers are destroyed.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <queue>
#include <random>

#include "responder.h"

namespace devsim {

namespace {

constexpr size_t kBatch = 32;
// As large as a UDP datagram can get, so a request is not cut short by the buffer.
constexpr size_t kMaxDatagram = 65535;
// Delayed answers one worker holds at most; more are dropped, so a flood cannot grow memory.
constexpr size_t kMaxPending = 1 << 16;
// What a device picked to answer garbage sends: a sequence header whose length runs past the end.
constexpr uint8_t kGarbage[] = {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02, 0x01, 0x01, 0x04};

// An answer waiting for its time. `from` is the simulated device's address and `to` the client's;
// operator> together with std::greater puts the earliest `due` on top of the queue.
struct Pending {
  Clock::time_point due;
  sockaddr_in to{};
  in_addr from{};
  std::vector<uint8_t> bytes;
  bool operator>(const Pending& o) const { return due > o.due; }
};

base::Result<int> openSocket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: {}", std::strerror(errno));
  int one = 1;
  int big = 4 << 20;
  // Must be set before bind() and on each socket, or the second worker's bind to the same port
  // fails.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Without this option destinationOf() finds no address, and serve() would drop every datagram.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int e = errno;
    close(fd);
    return base::Errorf("bind 0.0.0.0:{}: {}", port, std::strerror(e));
  }
  return fd;
}

// Asks the kernel for the port, which is the only way to learn it when bind() was given 0.
uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Sends `bytes` to `to` with `from` as the source address.
void sendFrom(int fd, in_addr from, const sockaddr_in& to, std::span<const uint8_t> bytes) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in*>(&to);
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // On sending, ipi_spec_dst sets the source address; the interface index stays 0, which leaves
  // that choice to routing.
  info.ipi_spec_dst = from;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  (void)sendmsg(fd, &m, 0);  // a full socket buffer loses the answer, as a busy device would
}

// The destination address of a received datagram, from its IP_PKTINFO.
bool destinationOf(const msghdr& m, in_addr& dst) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied rather than cast, because CMSG_DATA need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      dst = info.ipi_addr;
      return true;
    }
  }
  return false;
}

}  // namespace

struct Server::Worker {
  int fd = -1;
  std::shared_ptr<const Fleet> fleet;
  // Differs from the server's first generation, 1, so run() loads the fleet before the first
  // receive(); until then `fleet` is null.
  uint64_t generation = 0;
  Responder responder;
  std::minstd_rand rng;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  uint64_t droppedLocal = 0;
  // Copies for Totals() to read from another thread; the worker itself counts in droppedLocal and
  // in the responder.
  std::atomic<uint64_t> requests{0}, varbinds{0}, reports{0}, dropped{0};

  struct Slot {
    uint8_t buf[kMaxDatagram];
    sockaddr_in from;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + 64];
    iovec iov;
  };
  // On the heap because 32 slots of 64 KiB come to about 2 MiB a worker.
  std::vector<Slot> slots = std::vector<Slot>(kBatch);
  mmsghdr msgs[kBatch] = {};

  ~Worker() {
    if (fd >= 0) close(fd);
  }

  void publishStats() {
    const ResponderStats& s = responder.stats();
    requests.store(s.requests, std::memory_order_relaxed);
    varbinds.store(s.varbinds, std::memory_order_relaxed);
    reports.store(s.reports, std::memory_order_relaxed);
    dropped.store(droppedLocal, std::memory_order_relaxed);
  }

  // Answers one datagram (or drops it, or queues its delayed answer).
  void serve(Slot& s, size_t len, const msghdr& m, Clock::time_point now) {
    in_addr dst{};
    // The packet holds the address in network order, while Find() is given host order.
    const Device* device = destinationOf(m, dst) ? fleet->Find(ntohl(dst.s_addr)) : nullptr;
    if (device == nullptr || device->silent) {
      ++droppedLocal;
      return;
    }
    const GroupConfig& cfg = device->group->cfg;
    std::uniform_real_distribution<double> percent(0, 100);
    // The draw lies in [0, 100), so 100 loses everything and 25 about a quarter. A lost request
    // never reaches the responder and is not counted as answered.
    if (cfg.lossPercent > 0 && percent(rng) < cfg.lossPercent) {
      ++droppedLocal;
      return;
    }
    std::span<const uint8_t> answer =
        device->garbage ? std::span<const uint8_t>(kGarbage) : responder.Handle(*device, {s.buf, len}, now);
    if (answer.empty()) return;
    int64_t delayMs = cfg.latencyMs;
    if (cfg.jitterMs > 0) {
      std::uniform_int_distribution<int64_t> jitter(-static_cast<int64_t>(cfg.jitterMs), cfg.jitterMs);
      // Clamped at zero: latency 20 with jitter 50 draws from -30 to 70 and gives 0 to 70 ms.
      delayMs = std::max<int64_t>(0, delayMs + jitter(rng));
    }
    if (delayMs == 0) return sendFrom(fd, dst, s.from, answer);
    if (pending.size() >= kMaxPending) {
      ++droppedLocal;
      return;
    }
    // The bytes are copied because the responder's span lasts only until its next call; the entry
    // therefore also outlives a change of fleet.
    pending.push({now + std::chrono::milliseconds(delayMs), s.from, dst, {answer.begin(), answer.end()}});
  }

  void receive() {
    for (size_t i = 0; i < kBatch; ++i) {
      Slot& s = slots[i];
      s.iov = {s.buf, sizeof s.buf};
      msghdr& m = msgs[i].msg_hdr;
      // Rebuilt before each call, since the kernel overwrites the name and control lengths with
      // what it received.
      m = {};
      m.msg_name = &s.from;
      m.msg_namelen = sizeof s.from;
      m.msg_iov = &s.iov;
      m.msg_iovlen = 1;
      m.msg_control = s.control;
      m.msg_controllen = sizeof s.control;
    }
    // Takes at most one batch. Anything left keeps the socket readable, so the next poll returns
    // at once and sendDue() still runs in between.
    const int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) serve(slots[i], msgs[i].msg_len, msgs[i].msg_hdr, now);
  }

  void sendDue() {
    const Clock::time_point now = Clock::now();
    while (!pending.empty() && pending.top().due <= now) {
      const Pending& p = pending.top();
      // Sent before pop(), which destroys the entry `p` refers to.
      sendFrom(fd, p.from, p.to, p.bytes);
      pending.pop();
    }
  }

  int pollTimeoutMs() const {
    if (pending.empty()) return -1;
    const auto left = pending.top().due - Clock::now();
    // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on a timeout of 0; an overdue
    // entry gives 0, as a negative timeout would block.
    return static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
};

base::Result<std::unique_ptr<Server>> Server::Start(uint16_t port, int threads,
                                                    std::shared_ptr<const Fleet> fleet) {
  std::unique_ptr<Server> s(new Server());
  if (pipe2(s->stopPipe_, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  for (int i = 0; i < threads; ++i) {
    // With port 0 the first socket gets a port from the kernel, and the others join that one.
    auto fd = openSocket(i == 0 ? port : s->port_);
    if (!fd.ok()) return fd.error();
    if (i == 0) s->port_ = boundPort(*fd);
    auto w = std::make_unique<Worker>();
    w->fd = *fd;
    // Fixed seeds, 1 for the first worker, give each worker its own repeatable sequence of loss
    // and jitter draws.
    w->rng.seed(static_cast<uint32_t>(i + 1));
    s->workers_.push_back(std::move(w));
  }
  {
    base::MutexLock lock(s->mu_);
    s->fleet_ = std::move(fleet);
  }
  s->generation_ = 1;
  for (auto& w : s->workers_) s->threads_.emplace_back([srv = s.get(), wp = w.get()] { srv->run(*wp); });
  return s;
}

Server::~Server() {
  Stop();
  for (int fd : stopPipe_)
    if (fd >= 0) close(fd);
}

void Server::Publish(std::shared_ptr<const Fleet> fleet) {
  base::MutexLock lock(mu_);
  fleet_ = std::move(fleet);
  // Raised under the lock so that current() returns a fleet and the number that belongs to it. The
  // old fleet lives until the last worker lets go of it.
  generation_.fetch_add(1);
}

std::shared_ptr<const Fleet> Server::current(uint64_t& generation) {
  base::MutexLock lock(mu_);
  generation = generation_.load();
  return fleet_;
}

void Server::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop().
  if (threads_.empty()) return;
  const char c = 'x';
  (void)write(stopPipe_[1], &c, 1);
  for (auto& t : threads_) t.join();
  threads_.clear();
}

ServerTotals Server::Totals() const {
  ServerTotals t;
  for (const auto& w : workers_) {
    t.requests += w->requests.load(std::memory_order_relaxed);
    t.varbinds += w->varbinds.load(std::memory_order_relaxed);
    t.reports += w->reports.load(std::memory_order_relaxed);
    t.dropped += w->dropped.load(std::memory_order_relaxed);
  }
  return t;
}

void Server::run(Worker& w) {
  pollfd fds[2] = {{w.fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, w.pollTimeoutMs()) < 0 && errno != EINTR) break;
    // Checked before receiving, so a stop leaves waiting datagrams unread and queued answers
    // unsent.
    if (fds[1].revents != 0) break;
    if (generation_.load() != w.generation) {
      w.fleet = current(w.generation);
      // The responder keys its cache by device pointer, and a device of the new fleet could sit at
      // an old one's address.
      w.responder.Reset();
    }
    if (fds[0].revents & POLLIN) w.receive();
    w.sendDue();
    w.publishStats();
  }
  w.publishStats();
}

}  // namespace devsim
