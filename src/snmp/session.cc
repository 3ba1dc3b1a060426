#include "snmp/session.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "snmp/ber.h"
#include "snmp/message.h"
#include "snmp/usm.h"
#include "snmp/usm_authority.h"

namespace snmp {

const base::Error kErrTimeout = base::Error::New("request timeout");
const base::Error kErrAuthentication = base::Error::New("snmp: authentication failure");
const base::Error kErrNoSuchHost = base::Error::New("no such host");

namespace {

constexpr size_t kDefaultMaxOids = 60;
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);
constexpr int32_t kMaxMessageSize = 65507;  // the largest UDP payload over IPv4
constexpr int kMaxResyncs = 2;              // engine-id / time-window reports answered per request
constexpr int32_t kTimeWindow = 150;        // seconds (RFC 3414, 3.2.7)
constexpr int32_t kMaxBoots = INT32_MAX;    // an engine at this boot count has latched

// Report varbinds of RFC 3413 snmpTargetMIB (the usmStats ones come from usm_authority.h).
const Oid kUnavailableContexts{1, 3, 6, 1, 6, 3, 12, 1, 4, 0};
const Oid kUnknownContexts{1, 3, 6, 1, 6, 3, 12, 1, 5, 0};

bool sameBytes(std::span<const uint8_t> a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

base::Error authFailure(std::string_view what) {
  return base::Error::Wrap(kErrAuthentication, fmt::format("{}: {}", kErrAuthentication.message(), what));
}

base::Error validate(const SessionParams& p) {
  if (p.version != Version::kV3 || p.v3.level == SecurityLevel::kNoAuthNoPriv) return {};
  if (p.v3.auth == AuthProtocol::kNone || p.v3.auth_pass.empty()) {
    return base::Errorf("snmp: security level with authentication needs an auth protocol and pass phrase");
  }
  if (p.v3.level == SecurityLevel::kAuthPriv &&
      (p.v3.priv == PrivProtocol::kNone || p.v3.priv_pass.empty())) {
    return base::Errorf("snmp: security level authPriv needs a priv protocol and pass phrase");
  }
  return {};
}

// Where a session's request ids, message ids and privacy salt start. The ids are random so
// that an answer forged off the path has to guess them; the salt starts at random so that no
// two sessions under one key repeat an IV. All three come straight from the kernel's random
// source: one system call, where constructing a std::random_device per session cost ~13 us.
struct SessionSeeds {
  uint32_t request_id = 0;
  uint32_t msg_id = 0;
  uint64_t salt = 0;
};

// For a kernel that refuses getrandom. Out of line: a std::random_device takes 5 KB of stack,
// which every session would otherwise touch on its worker's stack.
[[gnu::noinline]] SessionSeeds seedsFromRandomDevice() {
  std::random_device rd;
  return {rd(), rd(), (uint64_t{rd()} << 32) | rd()};
}

SessionSeeds randomSeeds() {
  SessionSeeds seeds;
  auto* bytes = reinterpret_cast<uint8_t*>(&seeds);
  for (size_t got = 0; got < sizeof seeds;) {
    ssize_t n = getrandom(bytes + got, sizeof seeds - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return seedsFromRandomDevice();
    }
  }
  return seeds;
}

}  // namespace

struct Session::Impl {
  // What one received datagram means for the request in flight; the three kinds of kDrop* are
  // discarded and counted apart.
  enum class Outcome { kDropStray, kDropMalformed, kDropUnauthentic, kAnswer, kResync, kError, kTimeout };

  SessionParams params;
  std::unique_ptr<Transport> transport;
  const base::TimeSource* time = nullptr;
  SessionStats stats;

  int32_t next_request_id = 1;
  int32_t next_msg_id = 1;
  int32_t sent_msg_id = 0;
  uint8_t sent_flags = 0;

  RequestPdu request;  // names the caller's OIDs while a request is in flight
  Pdu received;
  ber::Writer writer;
  ber::Writer scoped_writer;
  std::vector<uint8_t> crypt_buf;

  // SNMPv3 state: the authoritative engine and our estimate of its clock (RFC 3414's
  // snmpEngineBoots, snmpEngineTime and latestReceivedEngineTime for that engine).
  std::string engine_id;
  int32_t boots = 0;
  int32_t time_at_sync = 0;
  int32_t latest_received_time = 0;
  base::TimeSource::MonoTime synced_at;
  std::unique_ptr<UsmKeys> keys;
  uint64_t salt = 0;
  base::Error outcome_error;

  bool v3() const { return params.version == Version::kV3; }

  static int32_t nextId(int32_t& counter) {
    int32_t id = counter;
    counter = counter == INT32_MAX ? 1 : counter + 1;
    return id;
  }

  int32_t engineTime() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(time->Monotonic() - synced_at).count();
    return static_cast<int32_t>(std::min<int64_t>(int64_t{time_at_sync} + elapsed, INT32_MAX));
  }

  void sync(int32_t new_boots, int32_t new_time) {
    boots = new_boots;
    time_at_sync = latest_received_time = new_time;
    synced_at = time->Monotonic();
  }

  // RFC 3414, 3.2.7 for a non-authoritative engine, on an authentic message: first move the
  // clock estimate forward when the message is newer, then refuse it when it is older than the
  // window allows (a replay from an earlier boot, or one held back too long).
  bool inTimeWindow(int32_t msg_boots, int32_t msg_time) {
    if (msg_boots > boots || (msg_boots == boots && msg_time > latest_received_time))
      sync(msg_boots, msg_time);
    if (boots == kMaxBoots || msg_boots < boots) return false;
    return int64_t{msg_time} >= int64_t{engineTime()} - kTimeWindow;
  }

  uint8_t securityFlags() const {
    switch (params.v3.level) {
      case SecurityLevel::kNoAuthNoPriv:
        return 0;
      case SecurityLevel::kAuthNoPriv:
        return kFlagAuth;
      case SecurityLevel::kAuthPriv:
        return kFlagAuth | kFlagPriv;
    }
    return 0;
  }

  base::Error encode(bool discovery) {
    if (!v3()) {
      EncodeCommunityMessage(writer, params.community, request);
      return {};
    }
    sent_msg_id = nextId(next_msg_id);
    sent_flags = kFlagReportable | (discovery ? 0 : securityFlags());
    if (!discovery && keys == nullptr) {
      auto made = UsmKeys::New(params.v3, asBytes(engine_id));
      if (!made.ok()) return made.error();
      keys = std::move(*made);
    }
    uint8_t zeros[64] = {};
    uint8_t saltBytes[8];
    V3Header h;
    h.msg_id = sent_msg_id;
    h.max_size = kMaxMessageSize;
    h.flags = sent_flags;
    if (!discovery) {
      h.engine_id = asBytes(engine_id);
      h.boots = boots;
      h.time = engineTime();
      h.user = asBytes(params.v3.user);
      h.auth_params = {zeros, (sent_flags & kFlagAuth) ? keys->digestLength() : 0};
    }
    EncodeScopedPdu(scoped_writer, discovery ? "" : engine_id, discovery ? "" : params.v3.context_name,
                    request);
    std::span<const uint8_t> data = scoped_writer.bytes();
    if (sent_flags & kFlagPriv) {
      ++salt;
      for (int i = 0; i < 8; ++i) saltBytes[i] = static_cast<uint8_t>(salt >> (56 - 8 * i));
      h.priv_params = saltBytes;
      if (base::Error err =
              keys->Encrypt(h.boots, h.time, std::span<const uint8_t, 8>(saltBytes), data, crypt_buf);
          !err.ok()) {
        return err;
      }
      data = crypt_buf;
    }
    EncodeV3Message(writer, h, data);
    if (sent_flags & kFlagAuth) return keys->Sign(writer.mutableBytes(), h.auth_offset);
    return {};
  }

  Outcome handleCommunity(std::span<const uint8_t> msg) {
    std::span<const uint8_t> community;
    if (!DecodeCommunityMessage(msg, community, received).ok()) return Outcome::kDropMalformed;
    if (!sameBytes(community, params.community)) return Outcome::kDropUnauthentic;
    if (received.type != PduType::kResponse || received.request_id != request.request_id)
      return Outcome::kDropStray;
    return Outcome::kAnswer;
  }

  Outcome learnEngine(const V3Header& h) {
    if (h.engine_id.empty()) return Outcome::kDropMalformed;
    std::string id(reinterpret_cast<const char*>(h.engine_id.data()), h.engine_id.size());
    if (id != engine_id) {
      engine_id = std::move(id);
      keys.reset();  // localised to the old engine
    }
    sync(h.boots, h.time);
    return Outcome::kAnswer;
  }

  Outcome fail(base::Error err) {
    outcome_error = std::move(err);
    return Outcome::kError;
  }

  Outcome handleReport(const V3Header& h, bool authenticated, bool discovery) {
    if (discovery) return learnEngine(h);
    if (received.varbinds.empty()) return Outcome::kDropMalformed;
    const Oid& name = received.varbinds[0].name;
    if (name == kUsmStatsUnknownEngineIDs) {
      Outcome o = learnEngine(h);
      return o == Outcome::kAnswer ? Outcome::kResync : o;
    }
    if (name == kUsmStatsNotInTimeWindows) {
      // Only an authenticated report may move our clock; anyone could forge the other kind.
      if (!authenticated) return Outcome::kDropUnauthentic;
      sync(h.boots, h.time);
      return Outcome::kResync;
    }
    if (name == kUsmStatsUnknownUserNames)
      return fail(authFailure("unknown user name (usmStatsUnknownUserNames)"));
    if (name == kUsmStatsWrongDigests) return fail(authFailure("wrong digest (usmStatsWrongDigests)"));
    if (name == kUsmStatsDecryptionErrors)
      return fail(authFailure("decryption error (usmStatsDecryptionErrors)"));
    if (name == kUsmStatsUnsupportedSecLevels) {
      return fail(authFailure("unsupported security level (usmStatsUnsupportedSecLevels)"));
    }
    if (name == kUnknownContexts) {
      return fail(base::Errorf("snmp: unknown context {:?} (snmpUnknownContexts)", params.v3.context_name));
    }
    if (name == kUnavailableContexts) {
      return fail(
          base::Errorf("snmp: unavailable context {:?} (snmpUnavailableContexts)", params.v3.context_name));
    }
    return fail(base::Errorf("snmp: agent sent a report: {}", name.ToString()));
  }

  Outcome handleV3(std::span<uint8_t> msg, bool discovery) {
    V3Header h;
    if (!DecodeV3Message(msg, h).ok()) return Outcome::kDropMalformed;
    if (h.msg_id != sent_msg_id) return Outcome::kDropStray;
    bool authenticated = (h.flags & kFlagAuth) != 0;
    if (authenticated) {
      if (keys == nullptr || keys->digestLength() == 0 || h.auth_params.size() != keys->digestLength() ||
          !sameBytes(h.user, params.v3.user) || !sameBytes(h.engine_id, engine_id) ||
          !keys->Verify(msg, h.auth_offset)) {
        return Outcome::kDropUnauthentic;  // dropped like any forged datagram
      }
    }
    std::span<const uint8_t> data = h.data;
    if (h.flags & kFlagPriv) {
      if (!keys->Decrypt(h.boots, h.time, h.priv_params, h.data, crypt_buf).ok())
        return Outcome::kDropUnauthentic;
      data = crypt_buf;
    }
    std::span<const uint8_t> contextEngine, contextName;
    if (!DecodeScopedPdu(data, contextEngine, contextName, received).ok()) return Outcome::kDropMalformed;
    // A notInTimeWindow report carries the agent's clock to re-synchronise with, so the report
    // handling judges it; every other authentic message must lie inside the window.
    const bool timeReport = received.type == PduType::kReport && !received.varbinds.empty() &&
                            received.varbinds[0].name == kUsmStatsNotInTimeWindows;
    if (authenticated && !timeReport && !inTimeWindow(h.boots, h.time)) return Outcome::kDropUnauthentic;
    if (received.type == PduType::kReport) return handleReport(h, authenticated, discovery);
    if (received.type != PduType::kResponse) return Outcome::kDropStray;
    if (discovery) return learnEngine(h);  // some agents answer discovery with a plain response
    if (received.request_id != request.request_id) return Outcome::kDropStray;
    // The answer must carry the security level the request asked for.
    if ((h.flags & (kFlagAuth | kFlagPriv)) != (sent_flags & (kFlagAuth | kFlagPriv))) {
      return Outcome::kDropUnauthentic;
    }
    return Outcome::kAnswer;
  }

  Outcome await(const base::Context& ctx, base::TimeSource::MonoTime deadline, bool discovery) {
    for (;;) {
      // Each datagram gets memory of its own size, given back once it is decoded: a poller keeps
      // a session per device waiting, and a buffer for the largest datagram in each would cost
      // 64 KiB per device where answers need a few.
      std::vector<uint8_t> datagram;
      auto got = transport->Receive(ctx, deadline, datagram);
      if (!got.ok()) return fail(got.error());
      if (!got->has_value()) return Outcome::kTimeout;
      size_t n = **got;
      stats.bytes_received += n;
      Outcome o = Outcome::kDropMalformed;  // a cut datagram is not decodable
      if (n == datagram.size()) o = v3() ? handleV3(datagram, discovery) : handleCommunity(datagram);
      switch (o) {
        case Outcome::kDropStray:
          ++stats.dropped_stray;
          break;
        case Outcome::kDropMalformed:
          ++stats.dropped_malformed;
          break;
        case Outcome::kDropUnauthentic:
          ++stats.dropped_unauthentic;
          break;
        default:
          return o;
      }
    }
  }

  // Sends `request` and waits for its answer, retransmitting after each timeout. Answers decode
  // straight into the caller's varbinds (lent to `received` meanwhile), so a session keeps no
  // decoded answer of its own between requests; after a failure `out` holds no varbinds.
  base::Error roundTrip(const base::Context& ctx, Response& out, bool discovery) {
    received.varbinds.swap(out.varbinds);
    base::Error err = exchange(ctx, discovery);
    out.varbinds.swap(received.varbinds);
    if (!err.ok()) {
      out.varbinds.clear();
      return err;
    }
    out.error_status = received.error_status;
    out.error_index = received.error_index;
    return {};
  }

  base::Error exchange(const base::Context& ctx, bool discovery) {
    if (transport == nullptr) return base::Errorf("snmp: session is closed");
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    ++stats.requests;
    bool retransmit = false;
    int resyncs = 0;
    if (base::Error err = encode(discovery); !err.ok()) return err;
    for (int attempt = 0; attempt <= params.retries;) {
      if (retransmit) ++stats.retries;
      retransmit = false;
      std::span<const uint8_t> bytes = writer.bytes();
      if (base::Error err = transport->Send(bytes); !err.ok()) return err;
      stats.bytes_sent += bytes.size();
      switch (await(ctx, time->Monotonic() + params.timeout, discovery)) {
        case Outcome::kAnswer:
          ++stats.responses;
          return {};
        case Outcome::kError:
          return std::exchange(outcome_error, {});
        case Outcome::kTimeout:
          ++attempt;
          retransmit = true;
          break;
        case Outcome::kResync:
          if (++resyncs > kMaxResyncs) {
            return base::Errorf("snmp: engine time synchronisation failed (engine keeps reporting)");
          }
          if (base::Error err = encode(false); !err.ok()) return err;
          break;
        default:
          break;  // a dropped datagram never leaves await
      }
    }
    ++stats.timeouts;
    return base::Error::Wrap(kErrTimeout,
                             fmt::format("{} (after {} retries)", kErrTimeout.message(), params.retries));
  }

  base::Error discover(const base::Context& ctx) {
    request.type = PduType::kGetRequest;
    request.request_id = nextId(next_request_id);
    request.error_status = request.error_index = 0;
    request.names = {};
    Response ignored;
    return roundTrip(ctx, ignored, true);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

base::Result<std::unique_ptr<Session>> Session::Connect(const base::Context& ctx, const SessionParams& params,
                                                        const SessionEnv& env) {
  if (base::Error err = validate(params); !err.ok()) return err;
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  auto transport =
      env.dial ? env.dial(ctx, params.target, params.port) : DialUdp(ctx, params.target, params.port);
  if (!transport.ok()) {
    if (base::Is(transport.error(), base::kCanceled) ||
        base::Is(transport.error(), base::kDeadlineExceeded)) {
      return transport.error();
    }
    return base::Wrapf(transport.error(), "error establishing connection to host: {}", transport.error());
  }
  return Connect(ctx, params, std::move(*transport), *env.time);
}

base::Result<std::unique_ptr<Session>> Session::Connect(const base::Context& ctx, const SessionParams& params,
                                                        std::unique_ptr<Transport> transport,
                                                        const base::TimeSource& time) {
  if (base::Error err = validate(params); !err.ok()) return err;
  auto impl = std::make_unique<Impl>();
  impl->params = params;
  impl->time = &time;
  if (impl->params.max_oids == 0) impl->params.max_oids = kDefaultMaxOids;
  if (impl->params.retries < 0) impl->params.retries = 0;
  if (impl->params.timeout <= base::Duration::zero()) impl->params.timeout = kDefaultTimeout;
  impl->transport = std::move(transport);
  const SessionSeeds seeds = randomSeeds();
  impl->next_request_id = static_cast<int32_t>(seeds.request_id & 0x3fffffff) + 1;
  impl->next_msg_id = static_cast<int32_t>(seeds.msg_id & 0x3fffffff) + 1;
  impl->salt = seeds.salt;
  if (impl->v3()) {
    if (base::Error err = impl->discover(ctx); !err.ok()) {
      return base::Wrapf(err, "snmp: engine discovery: {}", err);
    }
  }
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

base::Error Session::request(const base::Context& ctx, PduType type, int32_t a, int32_t b,
                             std::span<const Oid> oids, Response& out) {
  Impl& s = *impl_;
  if (oids.size() > s.params.max_oids) {
    return base::Errorf("oid count ({}) is greater than MaxOids ({})", oids.size(), s.params.max_oids);
  }
  for (const Oid& oid : oids) {
    if (!oid.Encodable()) {
      return base::Errorf(
          "snmp: invalid OID {}: the first sub-identifier must be 0, 1 or 2, and the second "
          "below 40 after 0 or 1",
          oid.ToString(false));
    }
  }
  s.request.type = type;
  s.request.request_id = Impl::nextId(s.next_request_id);
  s.request.error_status = a;
  s.request.error_index = b;
  s.request.names = oids;
  base::Error err = s.roundTrip(ctx, out, false);
  s.request.names = {};
  return err;
}

base::Error Session::Get(const base::Context& ctx, std::span<const Oid> oids, Response& out) {
  return request(ctx, PduType::kGetRequest, 0, 0, oids, out);
}

base::Error Session::GetNext(const base::Context& ctx, std::span<const Oid> oids, Response& out) {
  return request(ctx, PduType::kGetNextRequest, 0, 0, oids, out);
}

base::Error Session::GetBulk(const base::Context& ctx, uint32_t non_repeaters, uint32_t max_repetitions,
                             std::span<const Oid> oids, Response& out) {
  auto clamp = [](uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); };
  return request(ctx, PduType::kGetBulkRequest, clamp(non_repeaters), clamp(max_repetitions), oids, out);
}

template <typename F>
static base::Result<Response> fresh(F&& call) {
  Response out;
  if (base::Error err = call(out); !err.ok()) return err;
  return out;
}

base::Result<Response> Session::Get(const base::Context& ctx, std::span<const Oid> oids) {
  return fresh([&](Response& out) { return Get(ctx, oids, out); });
}

base::Result<Response> Session::GetNext(const base::Context& ctx, std::span<const Oid> oids) {
  return fresh([&](Response& out) { return GetNext(ctx, oids, out); });
}

base::Result<Response> Session::GetBulk(const base::Context& ctx, uint32_t non_repeaters,
                                        uint32_t max_repetitions, std::span<const Oid> oids) {
  return fresh([&](Response& out) { return GetBulk(ctx, non_repeaters, max_repetitions, oids, out); });
}

base::Result<Response> Session::GetBulk(const base::Context& ctx, std::span<const Oid> oids) {
  return GetBulk(ctx, impl_->params.non_repeaters, impl_->params.max_repetitions, oids);
}

const std::string& Session::EngineID() const { return impl_->engine_id; }
const SessionStats& Session::Stats() const { return impl_->stats; }
const SessionParams& Session::Params() const { return impl_->params; }
void Session::Close() { impl_->transport.reset(); }

}  // namespace snmp
