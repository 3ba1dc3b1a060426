// ScriptedTransport: the engine's datagram channel with a function as the peer.
//
// Each datagram the session sends is handed to the peer, which returns the datagrams to deliver
// and after what delay: a case table of misbehaving peers (silent, late, duplicating, truncating,
// forging, replaying) is a list of such functions. Delays and the session's retransmission
// deadlines are instants of one base::TimeSource; with an InstantTime clock a wait for the next
// delivery or the deadline moves the clock there at once, so no test sleeps. Cancellation is
// honoured at every wait. Single-threaded, like the session that owns it.
//
// Also the v2c vocabulary of such peers: EncodeV2c and EchoAnswer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time_source.h"
#include "snmp/pdu.h"
#include "snmp/session.h"
#include "snmp/transport.h"

namespace testsupport::snmp {

using Bytes = std::vector<uint8_t>;

struct Delivery {
  base::Duration delay{0};
  Bytes bytes;
};
using Peer = std::function<std::vector<Delivery>(const Bytes& request)>;

class ScriptedTransport final : public ::snmp::Transport {
 public:
  // `time` must outlive the transport and be the session's time source.
  ScriptedTransport(Peer peer, const base::TimeSource& time) : peer_(std::move(peer)), time_(time) {}

  base::Error Send(std::span<const uint8_t> datagram) override;
  base::Result<std::optional<size_t>> Receive(const base::Context& ctx, base::Clock::time_point deadline,
                                              std::vector<uint8_t>& buf) override;

  int sent() const { return sent_; }

 private:
  Peer peer_;
  const base::TimeSource& time_;
  std::deque<std::pair<base::Clock::time_point, Bytes>> inbox_;  // ordered by arrival
  int sent_ = 0;
};

// A dialer for snmp::SessionEnv that gives every session a ScriptedTransport over `peer`.
::snmp::Dialer ScriptedDialer(Peer peer, const base::TimeSource& time);

// A v2c message carrying `pdu`.
Bytes EncodeV2c(const std::string& community, const ::snmp::Pdu& pdu);
// The answer of a v2c agent to `request`: each requested name bound to the request-id.
::snmp::Pdu EchoAnswer(const Bytes& request);

}  // namespace testsupport::snmp
