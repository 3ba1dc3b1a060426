/*
 * Bridges the query client's text-based varbinds and the SNMP engine's own types. A text request
 * parses its OIDs into oids_, runs the engine call into response_ and converts each answer varbind
 * back; GetOids on the adapter skips both conversions. The base class GetOids goes the other way,
 * through text, for sessions that only implement Get. The adapter has to be connected before any
 * request, and its two buffers are shared by all text requests.
 */
#include <fmt/format.h>

#include <charconv>

#include "plugins/inventory_agent/collectors/snmp/session_iface.h"

namespace inventory_agent::collectors::snmp {

Varbind FromEngineVarbind(const ::snmp::Varbind& in) {
  using ::snmp::Type;
  Varbind out;
  in.name.AppendTo(out.Name);
  const ::snmp::Value& v = in.value;
  // The tag is copied even when no value follows, so exceptions such as NoSuchObject stay
  // recognisable by Type alone.
  out.Type = static_cast<uint8_t>(v.type);
  switch (v.type) {
    case Type::kInteger:
      out.Value = v.integer;
      break;
    case Type::kCounter32:
    case Type::kGauge32:
    case Type::kTimeTicks:
    case Type::kCounter64:
      out.Value = v.uint;
      break;
    case Type::kOctetString:
      out.Value = Bytes(v.bytes.begin(), v.bytes.end());
      break;
    case Type::kOpaque:
      // Only a raw Opaque keeps its bytes; the other kinds have already been decoded by the engine
      // into a real number.
      if (v.opaque == ::snmp::OpaqueKind::kRaw) {
        out.Value = Bytes(v.bytes.begin(), v.bytes.end());
      } else {
        out.Value = v.real;
      }
      break;
    case Type::kObjectIdentifier:
      out.Value = v.oid.ToString();
      break;
    case Type::kIpAddress: {
      std::string text;
      for (size_t i = 0; i < v.bytes.size(); ++i) {
        if (i) text += '.';
        // The inner cast keeps the octet in 0 to 255: where char is signed, byte 0xC0 would
        // otherwise print as 4294967232 instead of 192.
        text += fmt::format("{}", static_cast<unsigned>(static_cast<uint8_t>(v.bytes[i])));
      }
      out.Value = std::move(text);
      break;
    }
    // Types without a case keep the empty alternative (monostate) as their value.
    default:
      break;
  }
  return out;
}

namespace {

// "a.b.c.d" as four octets; anything else gives none.
std::string ipv4Octets(std::string_view text) {
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; ++i) {
    // Every octet but the first must follow a dot, so "10.0.0" fails at the fourth round, where
    // the text has already ended.
    if (i > 0 && (p == end || *p++ != '.')) return {};
    unsigned octet = 256;
    auto [next, ec] = std::from_chars(p, end, octet);
    // from_chars takes no sign or blank for an unsigned number, so "-1" and " 1" fail here, as
    // does 256 by the range check.
    if (ec != std::errc() || octet > 255) return {};
    out.push_back(static_cast<char>(octet));
    p = next;
  }
  // Leftover text is refused too: "1.2.3.4.5" stops with ".5" unread and gives none.
  return p == end ? out : std::string();
}

}  // namespace

::snmp::Varbind ToEngineVarbind(const Varbind& in) {
  ::snmp::Varbind out;
  if (auto name = ::snmp::Oid::Parse(in.Name); name.ok()) out.name = std::move(*name);
  ::snmp::Value& v = out.value;
  // Set before the value, because the text case below chooses between OID, address and plain bytes
  // by this type.
  v.type = static_cast<::snmp::Type>(in.Type);
  if (const auto* i = std::get_if<int64_t>(&in.Value)) v.integer = *i;
  if (const auto* u = std::get_if<uint64_t>(&in.Value)) v.uint = *u;
  if (const auto* d = std::get_if<double>(&in.Value)) {
    // The client's form does not record whether the number was a float or a double, so every real
    // goes back as kDouble.
    v.opaque = ::snmp::OpaqueKind::kDouble;
    v.real = *d;
  }
  if (const auto* b = std::get_if<Bytes>(&in.Value)) v.bytes.assign(b->begin(), b->end());
  if (const auto* t = std::get_if<std::string>(&in.Value)) {
    if (v.type == ::snmp::Type::kObjectIdentifier) {
      if (auto oid = ::snmp::Oid::Parse(*t); oid.ok()) v.oid = std::move(*oid);
    } else if (v.type == ::snmp::Type::kIpAddress) {
      v.bytes = ipv4Octets(*t);
    } else {
      v.bytes = *t;
    }
  }
  return out;
}

std::vector<std::string> OidTexts(std::span<const ::snmp::Oid> oids) {
  std::vector<std::string> texts;
  texts.reserve(oids.size());
  for (const ::snmp::Oid& oid : oids) texts.push_back(oid.ToString(false));
  return texts;
}

// On failure `out` is left untouched; on success its old varbinds are cleared first, so answers
// never accumulate across calls.
base::Error SnmpSession::GetOids(const base::Context& ctx, std::span<const ::snmp::Oid> oids,
                                 ::snmp::Response& out) {
  auto resp = Get(ctx, OidTexts(oids));
  if (!resp.ok()) return resp.error();
  out.error_status = resp->ErrorStatus;
  out.error_index = resp->ErrorIndex;
  out.varbinds.clear();
  for (const Varbind& vb : resp->Varbinds) out.varbinds.push_back(ToEngineVarbind(vb));
  return {};
}

SnmpSessionAdapter::SnmpSessionAdapter(::snmp::SessionParams params, ::snmp::SessionEnv env)
    : params_(std::move(params)), env_(std::move(env)) {}

SnmpSessionAdapter::~SnmpSessionAdapter() = default;

// session_ is kept rather than reset, so Dropped can still read the counters after closing.
void SnmpSessionAdapter::Close() {
  if (session_) session_->Close();
}

base::Error SnmpSessionAdapter::Connect(const base::Context& ctx) {
  auto s = ::snmp::Session::Connect(ctx, params_, env_);
  if (!s.ok()) return s.error();
  // Reached only on success: a failed reconnect leaves the earlier session in place, a successful
  // one replaces and destroys it.
  session_ = std::move(*s);
  return {};
}

std::string SnmpSessionAdapter::EngineID() const { return session_ ? session_->EngineID() : std::string(); }

PacketDrops SnmpSessionAdapter::Dropped() const {
  if (!session_) return {};
  const ::snmp::SessionStats& s = session_->Stats();
  // Filled by position, and all three fields have the same type, so reordering PacketDrops would
  // silently swap the counts.
  return PacketDrops{s.dropped_stray, s.dropped_malformed, s.dropped_unauthentic};
}

base::Error SnmpSessionAdapter::GetOids(const base::Context& ctx, std::span<const ::snmp::Oid> oids,
                                        ::snmp::Response& out) {
  if (!session_) return base::Errorf("snmp: session is not connected");
  return session_->Get(ctx, oids, out);
}

// Common path of Get, GetNext and GetBulk. It overwrites oids_ and response_, so two requests must
// not overlap on one adapter.
base::Result<SnmpPacket> SnmpSessionAdapter::request(const base::Context& ctx, Op op,
                                                     const std::vector<std::string>& oids,
                                                     uint8_t nonRepeaters, uint32_t maxRepetitions) {
  if (!session_) return base::Errorf("snmp: session is not connected");
  oids_.clear();
  for (const std::string& text : oids) {
    auto oid = ::snmp::Oid::Parse(text);
    // One OID that does not parse fails the whole request before anything is sent.
    if (!oid.ok()) return base::Wrapf(oid.error(), "snmp: invalid OID {:?}: {}", text, oid.error());
    oids_.push_back(std::move(*oid));
  }
  base::Error err;
  switch (op) {
    case Op::kGet:
      err = session_->Get(ctx, oids_, response_);
      break;
    case Op::kGetNext:
      err = session_->GetNext(ctx, oids_, response_);
      break;
    case Op::kGetBulk:
      err = session_->GetBulk(ctx, nonRepeaters, maxRepetitions, oids_, response_);
      break;
  }
  if (!err.ok()) return err;
  SnmpPacket out;
  out.ErrorStatus = response_.error_status;
  out.ErrorIndex = response_.error_index;
  out.Varbinds.reserve(response_.varbinds.size());
  // The packet gets converted copies, so it stays valid when the next request overwrites
  // response_.
  for (const ::snmp::Varbind& vb : response_.varbinds) out.Varbinds.push_back(FromEngineVarbind(vb));
  return out;
}

base::Result<SnmpPacket> SnmpSessionAdapter::Get(const base::Context& ctx,
                                                 const std::vector<std::string>& oids) {
  // The two zeros are placeholders; request reads them only for kGetBulk.
  return request(ctx, Op::kGet, oids, 0, 0);
}

base::Result<SnmpPacket> SnmpSessionAdapter::GetNext(const base::Context& ctx,
                                                     const std::vector<std::string>& oids) {
  return request(ctx, Op::kGetNext, oids, 0, 0);
}

base::Result<SnmpPacket> SnmpSessionAdapter::GetBulk(const base::Context& ctx,
                                                     const std::vector<std::string>& oids,
                                                     uint8_t nonRepeaters, uint32_t maxRepetitions) {
  return request(ctx, Op::kGetBulk, oids, nonRepeaters, maxRepetitions);
}

}  // namespace inventory_agent::collectors::snmp
