// Transport: the datagram channel under one SNMP session.
//
// The engine sends each encoded request with Send() and waits for answers with Receive(), which
// ends at the attempt's deadline, when the context ends (at once, not at the next poll), or when a
// datagram arrives; the deadline is an instant of the session's time source. DialUdp() resolves a
// host name (IPv4 or IPv6, cancellably, see resolver.h) and returns the real, connected UDP
// transport, which measures deadlines on the real monotonic clock; tests put their own
// implementation in its place to drop, delay, duplicate or truncate datagrams on a simulated
// clock. A transport belongs to one session and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace snmp {

// The longest datagram a session takes in: the most a UDP datagram can carry.
inline constexpr size_t kMaxDatagram = 65535;

class Transport {
 public:
  virtual ~Transport() = default;

  virtual base::Error Send(std::span<const uint8_t> datagram) = 0;

  // Waits for one datagram and stores it in `buf`, resized to the datagram's length (so the
  // memory lives only as long as the caller keeps it); one longer than kMaxDatagram is cut to
  // kMaxDatagram bytes. Returns the datagram's full length (longer than buf.size() when cut),
  // std::nullopt when `deadline` passes first, ctx.Err() when the context ends first, or a socket
  // error.
  virtual base::Result<std::optional<size_t>> Receive(const base::Context& ctx,
                                                      base::Clock::time_point deadline,
                                                      std::vector<uint8_t>& buf) = 0;
};

// Resolves `host` (a name, an IPv4 or an IPv6 address) and opens a UDP socket connected to the
// first address returned, so datagrams from other sources never reach the session. An unknown
// name fails with "lookup <host>: no such host" (wrapping kErrNoSuchHost); an ended context
// stops the lookup with its error.
base::Result<std::unique_ptr<Transport>> DialUdp(const base::Context& ctx, const std::string& host,
                                                 uint16_t port);

}  // namespace snmp
