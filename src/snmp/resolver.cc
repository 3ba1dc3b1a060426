/*
 * Forward and reverse name lookups are run here on c-ares as blocking calls that an ending context
 * can interrupt. LookupHost and LookupAddr first try the text as an address, then hand runQuery a
 * lambda that starts one query. runQuery owns the channel for that call and alternates between
 * checking the context and calling step, which polls the channel's sockets together with a wakeup
 * descriptor. The c-ares callback copies the outcome into a struct on the caller's stack and sets
 * `done`, which ends the loop. The caller then turns the status into addresses, a name or an
 * error.
 */
#include "snmp/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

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

// Ownership of `result` passes to the Lookup here; LookupHost must free it with ares_freeaddrinfo.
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
  // The function-local static runs the library set-up once, even with several threads arriving
  // together. Its status is kept, so a failed set-up is reported again on every later call.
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
  // The wakeup descriptor goes in the slot after the channel's n sockets, hence the extra array
  // element and the n + 1 passed to poll.
  fds[n] = {wakeup.fd(), POLLIN, 0};
  timeval tv{};
  timeval* next = ares_timeout(ch, nullptr, &tv);
  // Microseconds round up: 500 us left becomes 1 ms, where truncation would give 0 and make poll
  // spin until the timeout is due. With no timeout pending the wait is unbounded (-1), and a
  // socket or the wakeup has to end it.
  const int ms = next ? static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000) : -1;
  const int r = poll(fds, n + 1, ms);
  if (r < 0) {
    // An interrupted wait is no failure; runQuery checks the context and calls again.
    if (errno == EINTR) return {};
    return base::Errorf("lookup: poll: {}", std::strerror(errno));
  }
  if (r == 0) {
    ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
    return {};
  }
  // Only the channel's own sockets are visited. When the wakeup alone fired, nothing is processed
  // and runQuery's next context check returns the error.
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    // Errors and hang-ups count as readable, so that c-ares reads the socket and discovers the
    // failure itself.
    const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool out = (fds[i].revents & POLLOUT) != 0;
    ares_process_fd(ch, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
  }
  return {};
}

// Creates a channel (the platform's configuration, or `servers`), lets `begin` start one query
// on it and runs the channel until `done` is set by the query's callback or the context ends.
// The callback's state lives in the caller, so it outlives the channel, whose destruction
// completes a query still pending.
template <typename Begin>
base::Error runQuery(const base::Context& ctx, const std::string& what, const std::string& servers,
                     const bool& done, Begin begin) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (base::Error err = initLibrary(); !err.ok()) return err;
  ares_channel raw = nullptr;
  ares_options opts{};
  if (int rc = ares_init_options(&raw, &opts, 0); rc != ARES_SUCCESS) {
    return base::Errorf("lookup {}: {}", what, ares_strerror(rc));
  }
  Channel ch(raw);
  if (!servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(ch.get(), servers.c_str()); rc != ARES_SUCCESS) {
      return base::Errorf("lookup {}: name servers {:?}: {}", what, servers, ares_strerror(rc));
    }
  }
  // Shared with the OnDone callback, which holds its own reference, so the descriptor stays open
  // for as long as that callback exists.
  auto wakeup = std::make_shared<internal::Wakeup>();
  if (wakeup->fd() < 0) return base::Errorf("lookup {}: eventfd: {}", what, std::strerror(errno));
  base::DoneSubscription sub = ctx.OnDone([wakeup] { wakeup->Signal(); });
  // The query may complete inside this call, for example from the hosts file; `done` is then
  // already true and the loop never polls.
  begin(ch.get());
  while (!done) {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    if (base::Error err = step(ch.get(), *wakeup); !err.ok()) return err;
  }
  return {};
}

// ARES_ENODATA means that the name exists but has no record of the requested type; for callers
// that is the same as an unknown host.
bool notFound(int status) {
  return status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME;
}

// The outcome of one ares_gethostbyaddr: the first name, copied in the callback.
struct ReverseLookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string name;
};

void onHost(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* l = static_cast<ReverseLookup*>(arg);
  l->done = true;
  l->status = status;
  // c-ares frees `host` once the callback returns, so the name has to be copied now.
  if (status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr) l->name = host->h_name;
}

// The address of an IPv4 or IPv6 literal, or none for a name. c-ares would still ask the name
// servers about a literal (for AF_UNSPEC), which costs its whole time-out where they do not answer.
std::optional<SocketAddress> literalAddress(const std::string& name, uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  // inet_pton takes only the full four-part form, so "10.1" is not a literal here and goes on to
  // c-ares as a name.
  if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<SocketAddress>> LookupHost(const base::Context& ctx, const std::string& host,
                                                    uint16_t port, const std::string& servers) {
  // "[::1]" becomes "::1", while "[]" is too short and stays as it is. Error messages still quote
  // `host` as the caller wrote it.
  const std::string name =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  // Checked before the literal shortcut, so an ended context fails the call even when no query
  // would be needed.
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (std::optional<SocketAddress> literal = literalAddress(name, port)) {
    return std::vector<SocketAddress>{*literal};
  }
  const std::string service = std::to_string(port);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // The service string is the port in digits, so no service name has to be looked up.
  hints.ai_flags = ARES_AI_NUMERICSERV;
  Lookup lookup;
  base::Error err = runQuery(ctx, host, servers, lookup.done, [&](ares_channel ch) {
    ares_getaddrinfo(ch, name.c_str(), service.c_str(), &hints, onResult, &lookup);
  });
  // Takes ownership before the first return below, so every path frees the list. The list does not
  // depend on the channel, which runQuery has already destroyed.
  std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> result(lookup.result, ares_freeaddrinfo);
  // This has to come before the status checks: when the context ends mid-query, destroying the
  // channel completes it with a status of its own, which would hide the context's error.
  if (!err.ok()) return err;
  if (notFound(lookup.status)) return noSuchHost(host);
  if (lookup.status != ARES_SUCCESS) return base::Errorf("lookup {}: {}", host, ares_strerror(lookup.status));
  std::vector<SocketAddress> out;
  for (const ares_addrinfo_node* n = result ? result->nodes : nullptr; n != nullptr; n = n->ai_next) {
    // Keeps the memcpy below within the bounds of `a.addr`.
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

base::Result<std::string> LookupAddr(const base::Context& ctx, const std::string& address,
                                     const std::string& servers) {
  in6_addr v6{};
  in_addr v4{};
  // The text must be a bare address: unlike LookupHost, brackets are not removed, so "[::1]" is
  // rejected below.
  const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
  if (!isV4 && inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return base::Errorf("lookup {}: not an IP address", address);
  }
  ReverseLookup lookup;
  base::Error err = runQuery(ctx, address, servers, lookup.done, [&](ares_channel ch) {
    if (isV4) {
      ares_gethostbyaddr(ch, &v4, sizeof v4, AF_INET, onHost, &lookup);
    } else {
      ares_gethostbyaddr(ch, &v6, sizeof v6, AF_INET6, onHost, &lookup);
    }
  });
  if (!err.ok()) return err;
  // A successful answer without a name is treated as not found, so callers don't get an empty
  // string from it.
  if (notFound(lookup.status) || (lookup.status == ARES_SUCCESS && lookup.name.empty()))
    return noSuchHost(address);
  if (lookup.status != ARES_SUCCESS)
    return base::Errorf("lookup {}: {}", address, ares_strerror(lookup.status));
  // Turns the fully qualified "router.example." into "router.example".
  if (lookup.name.ends_with('.')) lookup.name.pop_back();
  return lookup.name;
}

}  // namespace snmp
