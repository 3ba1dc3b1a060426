#include "snmp/transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace snmp {

namespace {

base::Error sysError(const char* what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

// An eventfd the context's OnDone callback signals. Shared with the callback, which may run on
// another thread after the wait has ended, so the descriptor outlives both.
class Wakeup {
 public:
  Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wakeup() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v = 0;
    [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

class UdpTransport final : public Transport {
 public:
  UdpTransport(int fd, std::shared_ptr<Wakeup> wakeup) : fd_(fd), wakeup_(std::move(wakeup)) {}
  ~UdpTransport() override { close(fd_); }

  base::Error Send(std::span<const uint8_t> datagram) override {
    for (;;) {
      ssize_t n = send(fd_, datagram.data(), datagram.size(), 0);
      if (n >= 0) return {};
      // A refused earlier datagram (ICMP port unreachable) surfaces here; the agent may still
      // come up, so it counts as a lost packet, not a failure.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return sysError("snmp: send");
    }
  }

  base::Result<std::optional<size_t>> Receive(const base::Context& ctx, base::Clock::time_point deadline,
                                              std::span<uint8_t> buf) override {
    std::shared_ptr<Wakeup> wakeup = wakeup_;
    base::DoneSubscription sub = ctx.OnDone([wakeup] { wakeup->Signal(); });
    for (;;) {
      if (base::Error err = ctx.Err(); !err.ok()) return err;
      ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
        return sysError("snmp: receive");
      }
      auto now = base::Clock::now();
      if (now >= deadline) return std::optional<size_t>();
      // Round up so the wait never ends just before the deadline and spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeup_->fd(), POLLIN, 0}};
      int r = poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
      if (r < 0 && errno != EINTR) return sysError("snmp: poll");
      if (r > 0 && (fds[1].revents & POLLIN)) wakeup_->Drain();  // a stale signal from an earlier context
    }
  }

 private:
  int fd_;
  std::shared_ptr<Wakeup> wakeup_;
};

}  // namespace

base::Result<std::unique_ptr<Transport>> DialUdp(const base::Context& ctx, const std::string& host, uint16_t port) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An IPv6 literal may come in brackets.
  std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || (rc == 0 && res == nullptr)) {
    if (res) freeaddrinfo(res);
    return base::Errorf("lookup {}: no such host", host);
  }
  if (rc != 0) return base::Errorf("lookup {}: {}", host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);

  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return sysError("socket");
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    base::Error err = sysError("connect");
    close(fd);
    return err;
  }
  auto wakeup = std::make_shared<Wakeup>();
  if (wakeup->fd() < 0) {
    base::Error err = sysError("eventfd");
    close(fd);
    return err;
  }
  return std::unique_ptr<Transport>(new UdpTransport(fd, std::move(wakeup)));
}

}  // namespace snmp
