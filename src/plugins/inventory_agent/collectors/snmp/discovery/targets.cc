/*
 * Turns the textual target entries of a crawl into single addresses or host names, and decides
 * whether a target may be visited. Expansion pushes each target into a sink as it is produced
 * instead of building a list, so a huge prefix costs no memory and the sink can stop it by
 * returning false; that false travels up through the helpers and ends the whole expansion.
 * Filtering parses the whitelist and blacklist once into prefixes and lower-case host texts, then
 * tests targets against them. Both sides rest on ParseIp, which reduces IPv4-mapped IPv6 addresses
 * to plain IPv4.
 */
#include "plugins/inventory_agent/collectors/snmp/discovery/targets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace inventory_agent::collectors::snmp::discovery {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which plain char can produce for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> parseIpv4(std::string_view text) {
  std::optional<IpAddress> ip = ParseIp(text);
  if (!ip || ip->family != AF_INET) return std::nullopt;
  return (uint32_t{ip->bytes[0]} << 24) | (uint32_t{ip->bytes[1]} << 16) | (uint32_t{ip->bytes[2]} << 8) |
         uint32_t{ip->bytes[3]};
}

std::string formatIpv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// Emits first..last inclusive (64-bit bounds, so the loop ends at 255.255.255.255), optionally
// leaving out the addresses whose last byte is 0 or 255. False when the sink stopped.
bool emitSpan(uint64_t first, uint64_t last, bool skipZeroAndBroadcastBytes, const TargetSink& emit) {
  for (uint64_t a = first; a <= last; a++) {
    const uint64_t lastByte = a & 0xff;
    if (skipZeroAndBroadcastBytes && (lastByte == 0 || lastByte == 255)) continue;
    if (!emit(formatIpv4(static_cast<uint32_t>(a)))) return false;
  }
  return true;
}

// An IPv4 prefix gives its host addresses; anything else gives nothing.
bool expandCidr(std::string_view entry, const TargetSink& emit) {
  std::optional<IpPrefix> prefix = ParsePrefix(entry);
  // Returns true because "nothing to emit" must not stop the entries that follow; false is
  // reserved for the sink.
  if (!prefix || prefix->base.family != AF_INET) return true;
  const IpAddress& b = prefix->base;
  const uint32_t addr = (uint32_t{b.bytes[0]} << 24) | (uint32_t{b.bytes[1]} << 16) |
                        (uint32_t{b.bytes[2]} << 8) | uint32_t{b.bytes[3]};
  // A /0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the shift is
  // 8 and the mask 0xffffff00.
  const uint32_t mask = prefix->bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix->bits);
  const uint64_t network = addr & mask;
  const uint64_t broadcast = network | (~mask & 0xffffffffu);
  // A /32 is a single host, with no network or broadcast address to leave out.
  if (prefix->bits == 32) return emit(formatIpv4(static_cast<uint32_t>(network)));
  // A /31 has nothing between its first and last address and so yields no target; a /30 yields
  // two.
  if (broadcast - network < 2) return true;
  // The byte filter is off, since x.0.255 and x.1.0 are ordinary hosts inside a /23.
  return emitSpan(network + 1, broadcast - 1, false, emit);
}

// Two IPv4 addresses around one "-" give the span between them; nullopt when the entry is not
// such a range (it is then a host name).
std::optional<bool> expandRange(std::string_view entry, const TargetSink& emit) {
  const size_t dash = entry.find('-');
  // A second dash rules out a range, so a name like "core-sw-1" goes back as a host name.
  if (entry.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> a = parseIpv4(trim(entry.substr(0, dash)));
  std::optional<uint32_t> b = parseIpv4(trim(entry.substr(dash + 1)));
  if (!a || !b) return std::nullopt;
  return emitSpan(std::min(*a, *b), std::max(*a, *b), true, emit);
}

}  // namespace

// Targets come out in entry order and are not deduplicated, so overlapping entries emit an address
// more than once.
void ExpandTargets(const std::vector<std::string>& entries, const TargetSink& emit) {
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    bool more = true;
    if (entry.find('/') != std::string::npos) {
      more = expandCidr(entry, emit);
    } else if (entry.find('-') != std::string::npos) {
      std::optional<bool> range = expandRange(entry, emit);
      // An empty optional means "not a range", so the entry is emitted as written; a contained
      // false means the sink stopped.
      more = range ? *range : emit(entry);
    } else {
      more = emit(entry);
    }
    if (!more) return;
  }
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    // Clears what the mapped form left behind the four address bytes.
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.family = AF_INET;
    return ip;
  }
  ip.family = AF_INET6;
  return ip;
}

std::optional<IpPrefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> base = ParseIp(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (!base || len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 ||
      bits > (base->family == AF_INET ? 32 : 128)) {
    return std::nullopt;
  }
  return IpPrefix{*base, bits};
}

bool IpPrefix::Contains(const IpAddress& ip) const {
  if (ip.family != base.family) return false;
  const int whole = bits / 8;
  if (std::memcmp(ip.bytes.data(), base.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Besides saving work, this return keeps a /128 from reading a byte beyond the address.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[static_cast<size_t>(whole)] & mask) == (base.bytes[static_cast<size_t>(whole)] & mask);
}

TargetFilters NewTargetFilters(const std::vector<std::string>& whitelist,
                               const std::vector<std::string>& blacklist) {
  TargetFilters f;
  auto parse = [](const std::vector<std::string>& entries, std::vector<IpPrefix>& cidrs,
                  std::unordered_set<std::string>& hosts) {
    for (const std::string& entry : entries) {
      if (entry.empty()) continue;
      if (std::optional<IpPrefix> prefix = ParsePrefix(entry)) {
        cidrs.push_back(*prefix);
      } else {
        hosts.insert(lower(entry));
      }
    }
  };
  parse(whitelist, f.whitelistCidrs, f.whitelistHosts);
  parse(blacklist, f.blacklistCidrs, f.blacklistHosts);
  return f;
}

// The blacklist is consulted first and wins over the whitelist; an empty whitelist admits whatever
// is not blacklisted.
bool IsAllowedTarget(const TargetFilters& f, std::string_view target) {
  if (target.empty()) return false;
  const std::string key = lower(target);
  const bool whitelistEmpty = f.whitelistCidrs.empty() && f.whitelistHosts.empty();
  std::optional<IpAddress> ip = ParseIp(key);
  if (!ip) {
    if (f.blacklistHosts.contains(key)) return false;
    return whitelistEmpty || f.whitelistHosts.contains(key);
  }
  if (f.blacklistHosts.contains(key)) return false;
  for (const IpPrefix& p : f.blacklistCidrs) {
    if (p.Contains(*ip)) return false;
  }
  if (whitelistEmpty || f.whitelistHosts.contains(key)) return true;
  return std::any_of(f.whitelistCidrs.begin(), f.whitelistCidrs.end(),
                     [&](const IpPrefix& p) { return p.Contains(*ip); });
}

}  // namespace inventory_agent::collectors::snmp::discovery
