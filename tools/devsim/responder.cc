/*
 * Answers one SNMP request on behalf of one device. Handle picks the v2c or v3 path by the message
 * version; each path decodes and checks the request into request_, then calls answer with an
 * encoder for its own message format. answer has BuildResponse fill response_ from the device's
 * recording, then encodes it and shrinks it until it fits the size limit. The decoded PDUs, output
 * buffers, key cache and counters are members reused between calls, so a Responder must handle one
 * request at a time, and the returned bytes hold only until the next one.
 */
#include "responder.h"

#include <algorithm>
#include <cstring>

#include "snmp/message.h"

namespace devsim {

namespace {

using snmp::Oid;
using snmp::PduType;
using snmp::Type;
using snmp::Value;
using snmp::Varbind;

constexpr int32_t kTooBig = 1;
// Varbinds one GETBULK answer may carry whatever it asks for: bounds the work per request.
constexpr size_t kMaxBulkVarbinds = 4096;

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The empty case is split off because memcmp must not be given a null pointer, even for zero
// bytes.
bool sameBytes(std::span<const uint8_t> a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

const std::vector<Varbind>& tableOf(const Device& d) { return d.group->recording->table; }

// Position of the first entry after `name` in OID order.
size_t nextIndex(const std::vector<Varbind>& table, const Oid& name) {
  // upper_bound steps over an exact match, and `name` need not be in the table. The result is
  // table.size() when nothing follows.
  return std::upper_bound(table.begin(), table.end(), name,
                          [](const Oid& n, const Varbind& e) { return n < e.name; }) -
         table.begin();
}

void getOne(const Device& d, Clock::time_point now, const Oid& name, Varbind& out) {
  const auto& table = tableOf(d);
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const Varbind& e, const Oid& n) { return e.name < n; });
  out.name = name;
  if (it != table.end() && it->name == name) {
    out.value = d.ValueAt(it - table.begin(), now);
    return;
  }
  // An instance missing below an object the device has is noSuchInstance; anything else
  // names an object the device does not know.
  bool known = false;
  if (name.size() > 1) {
    const Oid parent(std::span<const uint32_t>(name.data(), name.size() - 1));
    // The parent sorts before `name`, so the search can stop at `it`. If it ends there, that entry
    // may still be a later sibling, so it is tested too.
    auto p = std::lower_bound(table.begin(), it, parent,
                              [](const Varbind& e, const Oid& n) { return e.name < n; });
    known = p != table.end() && parent.IsPrefixOf(p->name);
  }
  out.value = Value::Exception(known ? Type::kNoSuchInstance : Type::kNoSuchObject);
}

// The varbind after `index - 1` (the entry at `index`), or endOfMibView at `name`.
void nextAt(const Device& d, Clock::time_point now, size_t index, const Oid& name, Varbind& out) {
  const auto& table = tableOf(d);
  if (index >= table.size()) {
    out.name = name;
    out.value = Value::Exception(Type::kEndOfMibView);
    return;
  }
  out.name = table[index].name;
  out.value = d.ValueAt(index, now);
}

void bulk(const Device& d, const snmp::Pdu& req, Clock::time_point now, size_t maxVarbinds, snmp::Pdu& resp) {
  const auto& table = tableOf(d);
  const size_t count = req.varbinds.size();
  // In a GETBULK request these two fields carry non-repeaters and max-repetitions. Negative values
  // count as 0, and non-repeaters cannot exceed the names given.
  const size_t nonRepeaters = std::min<size_t>(std::max(req.error_status, 0), count);
  const size_t repetitions = std::max(req.error_index, 0);
  for (size_t i = 0; i < nonRepeaters && resp.varbinds.size() < maxVarbinds; ++i) {
    resp.varbinds.emplace_back();
    nextAt(d, now, nextIndex(table, req.varbinds[i].name), req.varbinds[i].name, resp.varbinds.back());
  }
  const size_t repeaters = count - nonRepeaters;
  if (repeaters == 0) return;
  // One table position per repeating name, searched for once and then stepped. With 3 names, 1
  // non-repeater and 2 repetitions the answer has 1 + 2 * 2 = 5 varbinds.
  std::vector<size_t> at(repeaters);
  for (size_t j = 0; j < repeaters; ++j) at[j] = nextIndex(table, req.varbinds[nonRepeaters + j].name);
  // Every repetition is answered, with endOfMibView rows past the end, as snmpsim does.
  for (size_t r = 0; r < repetitions; ++r) {
    for (size_t j = 0; j < repeaters; ++j) {
      if (resp.varbinds.size() >= maxVarbinds) return;
      // Grow first: a reference into the answer taken before emplace_back could dangle.
      resp.varbinds.emplace_back();
      const size_t n = resp.varbinds.size();
      // The name in the same column one row up, used when the column has run out so that the
      // endOfMibView row repeats it. With 2 repeaters after 1 non-repeater, the first varbind of
      // the second row has n = 4 and looks back to index 1.
      const Oid& prev = r == 0 ? req.varbinds[nonRepeaters + j].name : resp.varbinds[n - 1 - repeaters].name;
      nextAt(d, now, at[j], prev, resp.varbinds[n - 1]);
      // Stops at table.size(), which nextAt answers with endOfMibView for the rest of the rows.
      if (at[j] < table.size()) ++at[j];
    }
  }
}

}  // namespace

// `response` must not be the same object as `request`, since it is cleared before the names are
// read. `maxVarbinds` applies to GETBULK only; GET and GETNEXT give one varbind per name.
void BuildResponse(const Device& device, const snmp::Pdu& request, Clock::time_point now, size_t maxVarbinds,
                   snmp::Pdu& response) {
  response.type = PduType::kResponse;
  response.request_id = request.request_id;
  response.error_status = 0;
  response.error_index = 0;
  response.varbinds.clear();
  switch (request.type) {
    case PduType::kGetRequest:
      response.varbinds.resize(request.varbinds.size());
      for (size_t i = 0; i < request.varbinds.size(); ++i)
        getOne(device, now, request.varbinds[i].name, response.varbinds[i]);
      break;
    case PduType::kGetNextRequest:
      response.varbinds.resize(request.varbinds.size());
      for (size_t i = 0; i < request.varbinds.size(); ++i) {
        const Oid& name = request.varbinds[i].name;
        nextAt(device, now, nextIndex(tableOf(device), name), name, response.varbinds[i]);
      }
      break;
    case PduType::kGetBulkRequest:
      bulk(device, request, now, maxVarbinds, response);
      break;
    default:
      break;
  }
}

// Returns false when nothing should be sent: the PDU is not one of the three read requests, or
// encoding failed. `encode` must write a whole new message on each call, as the loop may call it
// several times, and its size() must give the length of the last one.
template <typename Encode>
bool Responder::answer(const Device& device, Clock::time_point now, size_t limit, Encode encode) {
  const PduType type = request_.type;
  if (type != PduType::kGetRequest && type != PduType::kGetNextRequest && type != PduType::kGetBulkRequest)
    return false;
  BuildResponse(device, request_, now, kMaxBulkVarbinds, response_);
  // Non-repeaters come first in the answer, so trimming from the end leaves them in place as long
  // as at least one repeated varbind follows.
  const size_t keep = type == PduType::kGetBulkRequest
                          ? std::min<size_t>(std::max(request_.error_status, 0), request_.varbinds.size())
                          : 0;
  for (;;) {
    if (!encode(response_)) return false;
    const size_t size = encode.size();
    if (size <= limit) break;
    const size_t n = response_.varbinds.size();
    if (type == PduType::kGetBulkRequest && n > keep + 1) {
      // A GETBULK answer drops varbinds from its end until it fits; the estimate from the mean
      // varbind size converges in a step or two.
      const size_t estimate = n * limit / size;
      // 100 varbinds in 3000 bytes against a limit of 1472 are cut to 49. The n - 1 makes each
      // round drop at least one, so the loop ends even when the estimate does not shrink.
      response_.varbinds.resize(std::max(keep + 1, std::min(n - 1, estimate)));
      continue;
    }
    // Reached by a GET or GETNEXT that is too large, which is never cut short, and by a GETBULK
    // with nothing left to drop. The answer then has no varbinds.
    response_.error_status = kTooBig;
    response_.error_index = 0;
    response_.varbinds.clear();
    if (!encode(response_)) return false;
    break;
  }
  // Counted after trimming, so the totals cover what was encoded. A tooBig answer counts as a
  // request with 0 varbinds.
  ++stats_.requests;
  stats_.varbinds += response_.varbinds.size();
  return true;
}

std::span<const uint8_t> Responder::Handle(const Device& device, std::span<uint8_t> request,
                                           Clock::time_point now) {
  int64_t version = -1;
  if (!snmp::PeekVersion(request, version).ok()) version = -1;
  std::span<const uint8_t> out;
  if (version == snmp::kVersion2c) out = handleV2c(device, request, now);
  if (version == snmp::kVersion3) out = handleV3(device, request, now);
  // An empty span means no reply. A v3 report is a reply, so it does not count as refused.
  if (out.empty()) ++stats_.refused;
  return out;
}

std::span<const uint8_t> Responder::handleV2c(const Device& device, std::span<const uint8_t> request,
                                              Clock::time_point now) {
  const std::string& community = device.group->cfg.community;
  std::span<const uint8_t> got;
  // An empty configured community turns v2c off, and a wrong one gets silence rather than an
  // error.
  if (community.empty() || !snmp::DecodeCommunityMessage(request, got, request_).ok() ||
      !sameBytes(got, community))
    return {};
  // Holds references, so the copy that answer receives still writes into out_, where the caller
  // reads the result.
  struct {
    snmp::ber::Writer& w;
    const std::string& community;
    bool operator()(const snmp::Pdu& pdu) {
      // Without the reset, a second attempt would be added to the first message instead of
      // replacing it.
      w.Reset();
      snmp::EncodeCommunityMessage(w, community, pdu);
      return true;
    }
    size_t size() const { return w.size(); }
  } encode{out_, community};
  if (!answer(device, now, device.group->cfg.maxResponseBytes, encode)) return {};
  return out_.bytes();
}

// Localised keys depend on the engine id, so they are made per device on first use and kept. The
// group must have v3 set, which also gives it master keys. Entries are found by the Device's
// address in memory, so none may be used after its fleet is gone. A failure returns null and is
// not cached.
snmp::UsmKeys* Responder::keysFor(const Device& device) {
  auto it = keys_.find(&device);
  if (it != keys_.end()) return it->second.get();
  auto keys =
      snmp::UsmKeys::FromMasterKeys(*device.group->cfg.v3, *device.group->master, bytesOf(device.engineId));
  if (!keys.ok()) return nullptr;
  return keys_.emplace(&device, std::move(*keys)).first->second.get();
}

std::span<const uint8_t> Responder::handleV3(const Device& device, std::span<uint8_t> request,
                                             Clock::time_point now) {
  const auto& v3 = device.group->cfg.v3;
  snmp::V3Header h;
  if (!v3 || !snmp::DecodeV3Message(request, h).ok()) return {};
  const snmp::EngineClock engine{bytesOf(device.engineId), device.boots, device.EngineTime(now)};
  // The security level must match the user's exactly: for an authPriv user, a request with
  // authentication alone is reported as unsupported, just like one with neither.
  const uint8_t level = h.flags & (snmp::kFlagAuth | snmp::kFlagPriv);
  const uint8_t userLevel = v3->level == snmp::SecurityLevel::kNoAuthNoPriv ? 0
                            : v3->level == snmp::SecurityLevel::kAuthNoPriv
                                ? snmp::kFlagAuth
                                : snmp::kFlagAuth | snmp::kFlagPriv;
  // Reuses request_ for the outgoing PDU and so destroys the decoded request; callers must return
  // its result at once. A sender that did not set the reportable flag gets nothing.
  auto report = [&](const Oid& what, bool authenticated) -> std::span<const uint8_t> {
    if ((h.flags & snmp::kFlagReportable) == 0) return {};
    // The request's id, when its scoped PDU is in clear, lets the requester match the report.
    std::span<const uint8_t> ce, cn;
    int32_t requestId = 0;
    if ((h.flags & snmp::kFlagPriv) == 0 && snmp::DecodeScopedPdu(h.data, ce, cn, request_).ok())
      requestId = request_.request_id;
    request_.type = PduType::kReport;
    request_.request_id = requestId;
    request_.error_status = request_.error_index = 0;
    request_.varbinds.assign(1, Varbind{what, Value::Counter32(1)});
    snmp::AuthoritativeMessage m{engine,
                                 h.msg_id,
                                 authenticated ? snmp::kFlagAuth : uint8_t{0},
                                 authenticated ? std::string_view(v3->user) : std::string_view(),
                                 authenticated ? keysFor(device) : nullptr,
                                 ""};
    if (!v3out_.Encode(m, request_).ok()) return {};
    ++stats_.reports;
    return v3out_.bytes();
  };
  // A requester that does not know the engine id yet ends up here, and the report tells it the id,
  // boots and time to use next. The order matters: user and level mean something only for the
  // right engine.
  if (!sameBytes(h.engine_id, device.engineId)) return report(snmp::kUsmStatsUnknownEngineIDs, false);
  if (!sameBytes(h.user, v3->user)) return report(snmp::kUsmStatsUnknownUserNames, false);
  if (level != userLevel) return report(snmp::kUsmStatsUnsupportedSecLevels, false);
  snmp::UsmKeys* keys = level != 0 ? keysFor(device) : nullptr;
  std::span<const uint8_t> scoped;
  const snmp::UsmCheck check = snmp::CheckRequest(request, h, engine, keys, plain_, scoped);
  if (check != snmp::UsmCheck::kOk) return report(snmp::ReportOid(check), snmp::ReportIsAuthenticated(check));
  std::span<const uint8_t> contextEngine, context;
  // The scoped PDU must name this device's engine as well; otherwise the request is dropped
  // without a report.
  if (!snmp::DecodeScopedPdu(scoped, contextEngine, context, request_).ok() ||
      !sameBytes(contextEngine, device.engineId))
    return {};
  // The context name selects nothing: each name is answered from the same recording and returned
  // in the response.
  const std::string contextName(context.begin(), context.end());
  const snmp::AuthoritativeMessage m{engine, h.msg_id, level, v3->user, keys, contextName};
  struct {
    snmp::AuthoritativeEncoder& enc;
    const snmp::AuthoritativeMessage& m;
    bool operator()(const snmp::Pdu& pdu) { return enc.Encode(m, pdu).ok(); }
    size_t size() const { return enc.bytes().size(); }
  } encode{v3out_, m};
  size_t limit = device.group->cfg.maxResponseBytes;
  // The requester's own limit can only lower the configured one: 484 against 1472 gives 484, and
  // 65507 leaves 1472. A value of 0 or less is ignored.
  if (h.max_size > 0) limit = std::min<size_t>(limit, static_cast<size_t>(h.max_size));
  if (!answer(device, now, limit, encode)) return {};
  return v3out_.bytes();
}

}  // namespace devsim
