/*
 * Plays the authoritative side of SNMPv3: operator() decodes a request, lets CheckRequest judge it
 * against the agent's engine id, clock and keys, and turns the verdict into silence, a report or
 * an answer. Reports and answers both leave through encodeMessage.
 */
#include "tests/support/snmp/usm_agent.h"

#include <cstdlib>

#include "snmp/ber.h"
#include "snmp/message.h"
#include "snmp/usm_authority.h"

namespace testsupport::snmp {

namespace {

std::span<const uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string asString(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace

UsmAgent::UsmAgent(::snmp::V3Params user) : user_(std::move(user)) {
  setEngine("\x80\x00\x1f\x88\x04test-engine");
}

void UsmAgent::setEngine(std::string id) {
  engine_ = std::move(id);
  // The keys are derived for one engine id, so they must be renewed whenever engine_ changes.
  auto keys = ::snmp::UsmKeys::New(user_, asBytes(engine_));
  if (!keys.ok()) std::abort();  // the test gave the agent an impossible user
  keys_ = std::move(*keys);
}

std::vector<Delivery> UsmAgent::operator()(const Bytes& request) {
  Bytes msg = request;
  ::snmp::V3Header h;
  if (!::snmp::DecodeV3Message(msg, h).ok()) return {};
  const ::snmp::EngineClock engine{asBytes(engine_), boots_, time_};
  Bytes plain;
  std::span<const uint8_t> data;
  const ::snmp::UsmCheck check = ::snmp::CheckRequest(msg, h, engine, keys_.get(), plain, data);
  if (check == ::snmp::UsmCheck::kNotInTimeWindow) ++timeReports;
  // Must precede the general test below, which would answer this failure with a report.
  if (check == ::snmp::UsmCheck::kDecryptionError) return {};
  if (check != ::snmp::UsmCheck::kOk) return report(h, check);
  std::span<const uint8_t> ce, cn;
  ::snmp::Pdu pdu;
  // A scoped PDU naming another engine gets silence and is not counted in `requests`.
  if (!::snmp::DecodeScopedPdu(data, ce, cn, pdu).ok() || asString(ce) != engine_) return {};
  ++requests;
  pdu.type = ::snmp::PduType::kResponse;
  for (::snmp::Varbind& vb : pdu.varbinds) vb.value = ::snmp::Value::OctetString(asString(cn));
  // Answers at the request's own security level; other bits, such as the reportable flag, are
  // dropped because a response must not ask for reports.
  const uint8_t flags = h.flags & (::snmp::kFlagAuth | ::snmp::kFlagPriv);
  // The fixed clock affects only what the answer claims; the check above and the reports keep
  // using boots_ and time_.
  return {{base::Duration(0),
           encodeMessage(h.msg_id, flags, pdu, asString(cn), fixedAnswerClock_ ? answerBoots_ : boots_,
                         fixedAnswerClock_ ? answerTime_ : time_)}};
}

std::vector<Delivery> UsmAgent::report(const ::snmp::V3Header& req, ::snmp::UsmCheck check) {
  ::snmp::Pdu pdu;
  pdu.type = ::snmp::PduType::kReport;
  pdu.varbinds.push_back({::snmp::ReportOid(check), ::snmp::Value::Counter32(1)});
  // A report is at most authenticated, never encrypted, even when the request was.
  const uint8_t flags = ::snmp::ReportIsAuthenticated(check) ? ::snmp::kFlagAuth : 0;
  return {{base::Duration(0), encodeMessage(req.msg_id, flags, pdu, "", boots_, time_)}};
}

Bytes UsmAgent::encodeMessage(int32_t msgId, uint8_t flags, const ::snmp::Pdu& pdu,
                              const std::string& context, int32_t boots, int32_t time) {
  // With flags 0 the user name stays empty, so an unauthenticated report or answer names no user.
  const ::snmp::AuthoritativeMessage m{{asBytes(engine_), boots, time},
                                       msgId,
                                       flags,
                                       flags ? std::string_view(user_.user) : std::string_view(),
                                       keys_.get(),
                                       context};
  // A failed encoding still leads to a delivery, one of zero bytes, not to silence.
  if (!encoder_.Encode(m, pdu).ok()) return {};
  return {encoder_.bytes().begin(), encoder_.bytes().end()};
}

}  // namespace testsupport::snmp
