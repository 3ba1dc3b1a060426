#include "snmp/transport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "snmp/resolver.h"
#include "snmp/wakeup.h"

namespace snmp {

namespace {

base::Error sysError(const char* what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

using internal::Wakeup;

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
                                              std::vector<uint8_t>& buf) override {
    // Subscribed only before the first wait: an answer already queued costs no registration.
    base::DoneSubscription sub;
    bool subscribed = false;
    for (;;) {
      if (base::Error err = ctx.Err(); !err.ok()) return err;
      ssize_t n = take(buf);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
        return sysError("snmp: receive");
      }
      auto now = base::Clock::now();
      if (now >= deadline) return std::optional<size_t>();
      if (!subscribed) {
        // A context that ended since the check above signals at once, so the poll returns.
        sub = ctx.OnDone([wakeup = wakeup_] { wakeup->Signal(); });
        subscribed = true;
      }
      // Round up so the wait never ends just before the deadline and spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeup_->fd(), POLLIN, 0}};
      int r = poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
      if (r < 0 && errno != EINTR) return sysError("snmp: poll");
      if (r > 0 && (fds[1].revents & POLLIN)) wakeup_->Drain();  // a stale signal from an earlier context
    }
  }

 private:
  // The queued datagram into `buf`, sized to it: a peek learns its full length first. Returns
  // that length, or -1 with errno set (EAGAIN when nothing is queued).
  ssize_t take(std::vector<uint8_t>& buf) {
    ssize_t len = recv(fd_, nullptr, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
    if (len < 0) return len;
    buf.resize(std::min(static_cast<size_t>(len), kMaxDatagram));
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 && static_cast<size_t>(n) < buf.size()) buf.resize(static_cast<size_t>(n));
    return n;
  }

  int fd_;
  std::shared_ptr<Wakeup> wakeup_;
};

}  // namespace

base::Result<std::unique_ptr<Transport>> DialUdp(const base::Context& ctx, const std::string& host,
                                                 uint16_t port) {
  auto addrs = LookupHost(ctx, host, port);
  if (!addrs.ok()) return addrs.error();
  const SocketAddress& a = addrs->front();
  int fd = socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return sysError("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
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
