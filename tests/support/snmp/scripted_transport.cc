/*
 * Send asks the peer for its datagrams at once and queues them with the instant each falls due;
 * Receive hands them out one by one as the clock reaches them. The two meet in inbox_, which Send
 * leaves sorted, so its front is the next delivery. ScriptedDialer gives each session its own
 * queue.
 */
#include "tests/support/snmp/scripted_transport.h"

#include <algorithm>

#include "snmp/ber.h"
#include "snmp/message.h"

namespace testsupport::snmp {

base::Error ScriptedTransport::Send(std::span<const uint8_t> datagram) {
  Bytes req(datagram.begin(), datagram.end());
  ++sent_;
  const base::Clock::time_point now = time_.Monotonic();
  for (Delivery& d : peer_(req)) inbox_.emplace_back(now + d.delay, std::move(d.bytes));
  // Sorts across requests: a datagram delayed 50 ms at time 0 comes after an undelayed one sent at
  // 10 ms. A stable sort keeps the peer's own order for equal instants.
  std::stable_sort(inbox_.begin(), inbox_.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return {};
}

base::Result<std::optional<size_t>> ScriptedTransport::Receive(const base::Context& ctx,
                                                               base::Clock::time_point deadline,
                                                               std::vector<uint8_t>& buf) {
  for (;;) {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    const base::Clock::time_point now = time_.Monotonic();
    // Tested before the deadline, so a datagram due exactly at the deadline is still delivered.
    if (!inbox_.empty() && inbox_.front().first <= now) {
      Bytes b = std::move(inbox_.front().second);
      inbox_.pop_front();
      buf.assign(b.begin(),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), ::snmp::kMaxDatagram)));
      // The full length, which exceeds buf.size() when the datagram was cut to kMaxDatagram.
      return std::optional<size_t>(b.size());
    }
    if (now >= deadline) return std::optional<size_t>();
    const base::Clock::time_point until =
        inbox_.empty() ? deadline : std::min(deadline, inbox_.front().first);
    if (base::Error err = time_.SleepUntil(ctx, until); !err.ok()) return err;
  }
}

::snmp::Dialer ScriptedDialer(Peer peer, const base::TimeSource& time) {
  // Holds `time` by reference, so the clock must outlive the dialer too.
  return [peer = std::move(peer), &time](const base::Context& ctx, const std::string&,
                                         uint16_t) -> base::Result<std::unique_ptr<::snmp::Transport>> {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    return std::unique_ptr<::snmp::Transport>(new ScriptedTransport(peer, time));
  };
}

Bytes EncodeV2c(const std::string& community, const ::snmp::Pdu& pdu) {
  ::snmp::ber::Writer w;
  ::snmp::EncodeCommunityMessage(w, community, pdu);
  return {w.bytes().begin(), w.bytes().end()};
}

::snmp::Pdu EchoAnswer(const Bytes& request) {
  ::snmp::Pdu pdu;
  std::span<const uint8_t> community;
  // An undecodable request yields a default Pdu, not an error.
  if (!::snmp::DecodeCommunityMessage(request, community, pdu).ok()) return {};
  pdu.type = ::snmp::PduType::kResponse;
  for (::snmp::Varbind& vb : pdu.varbinds) vb.value = ::snmp::Value::Integer(pdu.request_id);
  return pdu;
}

}  // namespace testsupport::snmp
