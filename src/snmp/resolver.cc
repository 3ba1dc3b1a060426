#include "snmp/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "snmp/session.h"
#include "snmp/wakeup.h"

namespace snmp {

namespace {

// The outcome of one ares_getaddrinfo, filled by its callback.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* result = nullptr;
};

void onResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  l->result = result;
}

struct ChannelDeleter {
  void operator()(ares_channel ch) const { ares_destroy(ch); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

base::Error noSuchHost(const std::string& host) {
  return base::Error::Wrap(kErrNoSuchHost, fmt::format("lookup {}: {}", host, kErrNoSuchHost.message()));
}

base::Error initLibrary() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) return base::Errorf("c-ares: {}", ares_strerror(status));
  return {};
}

// Waits for the channel's sockets, its next timeout or the context, then lets c-ares work.
base::Error step(ares_channel ch, const internal::Wakeup& wakeup) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
  pollfd fds[ARES_GETSOCK_MAXNUM + 1];
  nfds_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events != 0) fds[n++] = {socks[i], events, 0};
  }
  fds[n] = {wakeup.fd(), POLLIN, 0};
  timeval tv{};
  timeval* next = ares_timeout(ch, nullptr, &tv);
  const int ms = next ? static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000) : -1;
  const int r = poll(fds, n + 1, ms);
  if (r < 0) {
    if (errno == EINTR) return {};
    return base::Errorf("lookup: poll: {}", std::strerror(errno));
  }
  if (r == 0) {
    ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
    return {};
  }
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool out = (fds[i].revents & POLLOUT) != 0;
    ares_process_fd(ch, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
  }
  return {};
}

}  // namespace

base::Result<std::vector<SocketAddress>> LookupHost(const base::Context& ctx, const std::string& host,
                                                    uint16_t port, const std::string& servers) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (base::Error err = initLibrary(); !err.ok()) return err;
  // Declared before the channel: destroying a channel with the query pending (after the context
  // ended) still calls back into it.
  Lookup lookup;
  // Default options: the platform's resolv.conf and hosts file.
  ares_channel raw = nullptr;
  ares_options opts{};
  if (int rc = ares_init_options(&raw, &opts, 0); rc != ARES_SUCCESS) {
    return base::Errorf("lookup {}: {}", host, ares_strerror(rc));
  }
  Channel ch(raw);
  if (!servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(ch.get(), servers.c_str()); rc != ARES_SUCCESS) {
      return base::Errorf("lookup {}: name servers {:?}: {}", host, servers, ares_strerror(rc));
    }
  }

  const std::string name =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  const std::string service = std::to_string(port);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  ares_getaddrinfo(ch.get(), name.c_str(), service.c_str(), &hints, onResult, &lookup);

  auto wakeup = std::make_shared<internal::Wakeup>();
  if (wakeup->fd() < 0) return base::Errorf("lookup {}: eventfd: {}", host, std::strerror(errno));
  base::DoneSubscription sub = ctx.OnDone([wakeup] { wakeup->Signal(); });
  while (!lookup.done) {
    if (base::Error err = ctx.Err(); !err.ok()) return err;  // the channel's end cancels the query
    if (base::Error err = step(ch.get(), *wakeup); !err.ok()) return err;
  }
  std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> result(lookup.result, ares_freeaddrinfo);
  if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA || lookup.status == ARES_ENONAME ||
      (lookup.status == ARES_SUCCESS && (result == nullptr || result->nodes == nullptr))) {
    return noSuchHost(host);
  }
  if (lookup.status != ARES_SUCCESS) return base::Errorf("lookup {}: {}", host, ares_strerror(lookup.status));
  std::vector<SocketAddress> out;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.addr, n->ai_addr, n->ai_addrlen);
    a.len = static_cast<socklen_t>(n->ai_addrlen);
    a.family = n->ai_family;
    out.push_back(a);
  }
  if (out.empty()) return noSuchHost(host);
  return out;
}

}  // namespace snmp
