#include "tests/support/snmp/usm_agent.h"

#include <cstdlib>

#include "snmp/ber.h"
#include "snmp/message.h"

namespace testsupport::snmp {

namespace {

using ::snmp::Oid;

const Oid kNotInTimeWindows{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0};
const Oid kUnknownEngineIDs{1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0};
const Oid kWrongDigests{1, 3, 6, 1, 6, 3, 15, 1, 1, 5, 0};
constexpr int32_t kWindow = 150;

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
  auto keys = ::snmp::UsmKeys::New(user_, asBytes(engine_));
  if (!keys.ok()) std::abort();  // the test gave the agent an impossible user
  keys_ = std::move(*keys);
}

std::vector<Delivery> UsmAgent::operator()(const Bytes& request) {
  Bytes msg = request;
  ::snmp::V3Header h;
  if (!::snmp::DecodeV3Message(msg, h).ok()) return {};
  if (asString(h.engine_id) != engine_) return report(h, kUnknownEngineIDs, false);
  if (h.flags & ::snmp::kFlagAuth) {
    if (!keys_->Verify(msg, h.auth_offset)) return report(h, kWrongDigests, false);
    if (h.boots != boots_ || std::abs(h.time - time_) > kWindow) {
      ++timeReports;
      return report(h, kNotInTimeWindows, true);
    }
  }
  std::span<const uint8_t> data = h.data;
  Bytes plain;
  if (h.flags & ::snmp::kFlagPriv) {
    if (!keys_->Decrypt(h.boots, h.time, h.priv_params, h.data, plain).ok()) return {};
    data = plain;
  }
  std::span<const uint8_t> ce, cn;
  ::snmp::Pdu pdu;
  if (!::snmp::DecodeScopedPdu(data, ce, cn, pdu).ok() || asString(ce) != engine_) return {};
  ++requests;
  pdu.type = ::snmp::PduType::kResponse;
  for (::snmp::Varbind& vb : pdu.varbinds) vb.value = ::snmp::Value::OctetString(asString(cn));
  const uint8_t flags = h.flags & (::snmp::kFlagAuth | ::snmp::kFlagPriv);
  return {{base::Duration(0),
           encodeMessage(h.msg_id, flags, pdu, asString(cn), fixedAnswerClock_ ? answerBoots_ : boots_,
                         fixedAnswerClock_ ? answerTime_ : time_)}};
}

std::vector<Delivery> UsmAgent::report(const ::snmp::V3Header& req, const Oid& what, bool authenticated) {
  ::snmp::Pdu pdu;
  pdu.type = ::snmp::PduType::kReport;
  pdu.varbinds.push_back({what, ::snmp::Value::Counter32(1)});
  return {{base::Duration(0),
           encodeMessage(req.msg_id, authenticated ? ::snmp::kFlagAuth : 0, pdu, "", boots_, time_)}};
}

Bytes UsmAgent::encodeMessage(int32_t msgId, uint8_t flags, const ::snmp::Pdu& pdu,
                              const std::string& context, int32_t boots, int32_t time) {
  ::snmp::ber::Writer scoped, w;
  ::snmp::EncodeScopedPdu(scoped, engine_, context, pdu);
  uint8_t zeros[64] = {};
  uint8_t salt[8] = {9, 9, 9, 9, 0, 0, 0, static_cast<uint8_t>(++salt_)};
  ::snmp::V3Header h;
  h.msg_id = msgId;
  h.max_size = 65507;
  h.flags = flags;
  h.engine_id = asBytes(engine_);
  h.boots = boots;
  h.time = time;
  std::string user = flags ? user_.user : "";
  h.user = asBytes(user);
  if (flags & ::snmp::kFlagAuth) h.auth_params = {zeros, keys_->digestLength()};
  std::span<const uint8_t> data = scoped.bytes();
  Bytes cipher;
  if (flags & ::snmp::kFlagPriv) {
    h.priv_params = salt;
    if (!keys_->Encrypt(boots, time, salt, data, cipher).ok()) return {};
    data = cipher;
  }
  ::snmp::EncodeV3Message(w, h, data);
  if ((flags & ::snmp::kFlagAuth) && !keys_->Sign(w.mutableBytes(), h.auth_offset).ok()) return {};
  return {w.bytes().begin(), w.bytes().end()};
}

}  // namespace testsupport::snmp
