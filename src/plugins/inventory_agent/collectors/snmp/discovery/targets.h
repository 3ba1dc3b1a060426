// Discovery targets: the expansion of seed entries and the whitelist/blacklist filters.
//
// A seed entry is an address, a host name, an IPv4 CIDR prefix ("10.0.0.0/24": the usable
// host addresses) or an IPv4 range ("10.0.0.5-10.0.0.20": every address between, leaving out
// those ending in .0 or .255). Expansion hands the targets one at a time to a callback that
// can stop it, so that a huge prefix costs only what the caller keeps.
//
// The filters hold CIDR prefixes (IPv4 or IPv6) and lower-cased host texts; a target is
// matched as an address when it parses as one, otherwise as a host name.
//
// Pure functions over values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace inventory_agent::collectors::snmp::discovery {

// Receives each target; returning false stops the expansion.
using TargetSink = std::function<bool(const std::string& target)>;

// Calls `emit` with the targets of each non-empty entry, in order, until it returns false.
void ExpandTargets(const std::vector<std::string>& entries, const TargetSink& emit);

// An IPv4 or IPv6 address (IPv4-mapped IPv6 addresses count as IPv4).
struct IpAddress {
  int family = 0;                   // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
};
std::optional<IpAddress> ParseIp(std::string_view text);

struct IpPrefix {
  IpAddress base;
  int bits = 0;
  bool Contains(const IpAddress& ip) const;
};
// "address/length" with a length that fits the family; host bits may be set.
std::optional<IpPrefix> ParsePrefix(std::string_view text);

struct TargetFilters {
  std::vector<IpPrefix> whitelistCidrs;
  std::vector<IpPrefix> blacklistCidrs;
  std::unordered_set<std::string> whitelistHosts;
  std::unordered_set<std::string> blacklistHosts;
};

TargetFilters NewTargetFilters(const std::vector<std::string>& whitelist,
                               const std::vector<std::string>& blacklist);
bool IsAllowedTarget(const TargetFilters& filters, std::string_view target);

}  // namespace inventory_agent::collectors::snmp::discovery
