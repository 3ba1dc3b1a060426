// Resolver: name lookups that a context can stop, for the SNMP engine and for discovery.
//
// LookupHost asks c-ares, configured from the platform's resolver settings (resolv.conf, the
// hosts file, search domains, as the system's own lookups use them), for the UDP addresses of a
// host name or address literal (a literal is converted at once, without asking a name server);
// LookupAddr for the name of an address (a reverse lookup; a
// per-call time limit is a deadline on the context). A lookup ends at once, with the context's
// error, when the context is cancelled or passes its deadline; an unknown name or address fails
// with "lookup <host>: no such host" wrapping kErrNoSuchHost. Each call has its own c-ares channel, so
// any number of threads may look up at once.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace snmp {

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// The addresses of `host` for UDP to `port`, in the resolver's order. An IPv6 literal may be
// written in brackets. `servers` ("addr:port,...") replaces the configured name servers (tests
// use it); empty keeps the platform's.
base::Result<std::vector<SocketAddress>> LookupHost(const base::Context& ctx, const std::string& host,
                                                    uint16_t port, const std::string& servers = "");

// The first name of `address` (IPv4 or IPv6 text), one trailing "." removed.
base::Result<std::string> LookupAddr(const base::Context& ctx, const std::string& address,
                                     const std::string& servers = "");

}  // namespace snmp
