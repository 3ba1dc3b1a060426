/*
 * Performs the SNMP and DNS work for one target at a time and wraps it as the callbacks the crawl
 * uses. An SNMP operation turns its address, port and credential into a ClientConfig, opens a
 * Session on it and reads through that session, whose destructor closes the client on success and
 * on failure alike. Next hops come from one routing table with a second as fallback, gathered in a
 * HopSet whose cap ends the walk early through a sentinel error. NetworkOps binds a client factory
 * and DNS servers into these functions, and the results hold copied data that does not depend on
 * the closed client.
 */
#include "plugins/inventory_agent/collectors/snmp/discovery/probes.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "plugins/inventory_agent/collectors/snmp/discovery/targets.h"
#include "plugins/inventory_agent/collectors/snmp/framework/framework.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"
#include "snmp/resolver.h"

namespace inventory_agent::collectors::snmp::discovery {
namespace {

constexpr std::string_view kSnmpEngineIdOid = "1.3.6.1.6.3.10.2.1.1.0";
constexpr std::string_view kInetCidrRouteIfIndex = "1.3.6.1.2.1.4.24.7.1.7";
// Here the next hop is the row's value, whereas the table above carries it in the index; that is
// why the two walks read their rows differently.
constexpr std::string_view kIpCidrRouteNextHop = "1.3.6.1.2.1.4.24.4.1.4";
// inetCidrRouteIfIndex (11 components) . destType . len . dest... . pfxLen . policy... . nhType . len
// . nextHop...: the component after the column's is the destination type (1: IPv4), the last
// four are an IPv4 next hop.
constexpr size_t kMinInetRouteComponents = 25;
constexpr size_t kDestTypeComponent = 11;

// Sentinel that a walk handler returns to stop BulkWalk. CollectAllNextHops recognises it with
// base::Is and turns it back into success, so it must stay distinct from real walk failures.
const base::Error kErrNextHopCap = base::Error::New("per-device next-hop cap reached");

// A connected client that is closed whichever way the operation returns.
class Session {
 public:
  // The client goes into the Session before Connect runs, so a failed connect still closes it when
  // `s` is destroyed.
  static base::Result<Session> Open(const base::Context& ctx, const ClientFactory& factory,
                                    const ClientConfig& cfg) {
    base::Result<std::unique_ptr<RunnerClient>> client = factory(cfg);
    if (!client.ok()) return client.error();
    Session s(std::move(*client));
    if (base::Error err = s.client_->Connect(ctx); !err.ok()) return err;
    return s;
  }
  // Moving leaves the source with a null client, which the destructor skips; so handing a session
  // out through Result closes the connection once, at the final owner.
  Session(Session&&) = default;
  ~Session() {
    if (client_) client_->Close();
  }
  RunnerClient* operator->() const { return client_.get(); }

 private:
  explicit Session(std::unique_ptr<RunnerClient> c) : client_(std::move(c)) {}
  std::unique_ptr<RunnerClient> client_;
};

// Two digits per byte, so leading zeros survive: the bytes 0x80 0x00 0x1f become "80001f".
// Iterating as unsigned char keeps bytes from 0x80 up from becoming negative numbers.
std::string hex(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// The last four components as a dotted IPv4 address, when each fits a byte.
std::optional<std::string> ipv4FromOidTail(const std::vector<int64_t>& parts) {
  if (parts.size() < 4) return std::nullopt;
  const auto tail = parts.end() - 4;
  for (auto it = tail; it != parts.end(); ++it) {
    if (*it < 0 || *it > 255) return std::nullopt;
  }
  return fmt::format("{}.{}.{}.{}", tail[0], tail[1], tail[2], tail[3]);
}

// Renders a varbind's value as text: no value gives empty text, bytes are copied unchanged rather
// than printed as hex, and the remaining types go through fmt.
std::string valueText(const Varbind& vb) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return std::string(v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      vb.Value);
}

// Gathers next hops under the cap; the walk handlers feed it.
struct HopSet {
  // Zero or less means no limit.
  int cap = 0;
  std::set<std::string> hops;
  bool truncated = false;

  base::Error Add(const std::string& hop) {
    if (hop.empty() || hop == "0.0.0.0") return base::Error();
    hops.insert(hop);
    // The hop that reaches the cap is kept and ends the walk: with a cap of 3, the third distinct
    // hop is stored and the sentinel returned. Repeated hops do not grow the set, so they do not
    // count.
    if (cap > 0 && hops.size() >= static_cast<size_t>(cap)) {
      truncated = true;
      return kErrNextHopCap;
    }
    return base::Error();
  }
};

}  // namespace

ClientConfig DiscoveryClientConfig(const std::string& address, uint16_t port, const DiscoveryAuth& auth,
                                   const SnmpSettings& s) {
  SnmpCollectParams p;
  p.Target.Host = address;
  // Port 0 stands for "not given" and becomes 161.
  p.Target.Port = port < 1 ? kDiscoveryPort : port;
  p.Auth = auth;
  p.Params = s;
  // A uint16_t port is always in range, the only way this can fail.
  return *ClientConfigFromParams(p);
}

base::Result<std::string> ProbeEngineId(const base::Context& ctx, const ClientFactory& factory,
                                        const std::string& address, uint16_t port,
                                        const SnmpSettings& settings) {
  // Checked first so that a cancelled crawl does not build a client.
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  SnmpV3Config v3;
  // Engine discovery happens before any user is authenticated, so the probe needs no secret;
  // "initial" is merely a user name to send.
  v3.SecurityLevel = "noAuthNoPriv";
  v3.SecurityName = "initial";
  const DiscoveryAuth probe{"3", "", v3};
  base::Result<Session> s =
      Session::Open(ctx, factory, DiscoveryClientConfig(address, port, probe, settings));
  if (!s.ok()) return s.error();
  // The answer does not matter: the discovery exchange of Connect has learnt the engine id.
  (void)(*s)->Get(ctx, {std::string(kSnmpEngineIdOid)});
  const std::string engineId = (*s)->EngineID();
  // A connect that succeeds without yielding an id counts as a failed probe, so callers never get
  // an empty id as success.
  if (engineId.empty()) {
    return base::Errorf("snmp: v3 engine discovery did not capture an engine ID for {}", address);
  }
  return hex(engineId);
}

base::Error ValidateCredential(const base::Context& ctx, const ClientFactory& factory,
                               const std::string& address, uint16_t port, const DiscoveryAuth& auth,
                               const SnmpSettings& settings) {
  base::Result<Session> s = Session::Open(ctx, factory, DiscoveryClientConfig(address, port, auth, settings));
  if (!s.ok()) return s.error();
  base::Result<std::vector<Varbind>> got =
      (*s)->Get(ctx, {"1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0"});
  if (!got.ok()) return got.error();
  // An agent can accept the request and still answer with exceptions such as noSuchObject for
  // objects it does not offer. One real value is enough to accept the credential; an empty answer
  // falls through to the error as well.
  for (const Varbind& vb : *got) {
    if (!IsExceptionType(vb.Type)) return base::Error();
  }
  return base::Errorf("snmp: credential validation returned only exception PDUs");
}

base::Result<NextHops> CollectAllNextHops(const base::Context& ctx, const ClientFactory& factory,
                                          const std::string& address, uint16_t port,
                                          const DiscoveryAuth& auth, const SnmpSettings& settings, int cap) {
  base::Result<Session> s = Session::Open(ctx, factory, DiscoveryClientConfig(address, port, auth, settings));
  if (!s.ok()) return s.error();
  HopSet set;
  set.cap = cap;
  size_t rows = 0;
  base::Error err = (*s)->BulkWalk(ctx, kInetCidrRouteIfIndex, [&](const Varbind& vb) {
    base::Result<std::vector<int64_t>> parts = ParseOidInts(vb.Name);
    // 25 is the shortest IPv4 row: 11 for the column, 1 type, 1 length, 4 destination, 1 prefix
    // length, at least 1 for the policy, 1 next-hop type, 1 length and 4 next hop. The size test
    // must precede the indexing. Rows that fail here are skipped and the walk goes on.
    if (!parts.ok() || parts->size() < kMinInetRouteComponents || (*parts)[kDestTypeComponent] != 1) {
      return base::Error();
    }
    std::optional<std::string> hop = ipv4FromOidTail(*parts);
    if (!hop) return base::Error();
    rows++;
    return set.Add(*hop);
  });
  // The fallback needs a first walk that succeeded without IPv4 rows; a walk that failed is
  // reported instead of being hidden by the second table.
  if (err.ok() && rows == 0 && !set.truncated) {
    err = (*s)->BulkWalk(ctx, kIpCidrRouteNextHop, [&](const Varbind& vb) {
      std::string hop = valueText(vb);
      if (hop.empty()) return base::Error();
      rows++;
      return set.Add(hop);
    });
  }
  // Reaching the cap is a normal end: the hops gathered so far are returned with `truncated` set.
  // Other errors discard them.
  if (!err.ok() && !base::Is(err, kErrNextHopCap)) return err;
  return NextHops{std::vector<std::string>(set.hops.begin(), set.hops.end()), set.truncated};
}

std::string ResolveReverseDns(const base::Context& ctx, const std::string& address, base::Duration timeout,
                              const std::string& servers) {
  // Host names are turned away here without a lookup.
  if (!ParseIp(address)) return "";
  // The timeout is layered on the caller's context, so whichever ends first stops the lookup.
  auto [lookupCtx, cancel] = base::WithTimeout(ctx, timeout.count() > 0 ? timeout : kReverseDnsTimeout);
  base::Result<std::string> name = ::snmp::LookupAddr(lookupCtx, address, servers);
  cancel();
  return name.ok() ? *name : "";
}

// Repackages the crawl's request as the parameters of an ordinary collection, so the import runs
// on the same address, credential and settings that the crawl used.
base::Result<device_import::DeviceImportResponse> ImportDevice(const base::Context& ctx,
                                                               const EmbeddedImportRequest& req) {
  SnmpCollectParams p;
  p.Ci.Id = req.CollectionId;
  p.Target.Host = req.Address;
  p.Target.Port = req.Port;
  p.Auth = req.Auth;
  p.Params = req.Settings;
  p.Logger = req.Logger;
  return device_import::RunEmbeddedImport(ctx, p, req.ImportConfig, req.CredentialId);
}

DiscoveryOps NetworkOps(const ClientFactory& factory, std::string dnsServers) {
  DiscoveryOps ops;
  // The closures hold their own copy of the factory, so the returned ops stay usable after the
  // caller's argument is gone.
  ops.probeEngineId = [factory](const base::Context& ctx, const std::string& address, uint16_t port,
                                const SnmpSettings& s) {
    return ProbeEngineId(ctx, factory, address, port, s);
  };
  ops.validateCredential = [factory](const base::Context& ctx, const std::string& address, uint16_t port,
                                     const DiscoveryAuth& auth, const SnmpSettings& s) {
    return ValidateCredential(ctx, factory, address, port, auth, s);
  };
  ops.collectAllNextHops = [factory](const base::Context& ctx, const std::string& address, uint16_t port,
                                     const DiscoveryAuth& auth, const SnmpSettings& s, int cap) {
    return CollectAllNextHops(ctx, factory, address, port, auth, s, cap);
  };
  ops.resolveReverseDns = [servers = std::move(dnsServers)](
                              const base::Context& ctx, const std::string& address, base::Duration timeout) {
    return ResolveReverseDns(ctx, address, timeout, servers);
  };
  ops.runEmbeddedImport = ImportDevice;
  return ops;
}

}  // namespace inventory_agent::collectors::snmp::discovery
