// Session behaviour over a scripted transport: request-id matching against late, duplicated,
// stray and truncated datagrams; retries and the timeout text; SNMPv3 discovery and
// re-synchronisation against an in-process USM agent; cancellation on a real UDP socket.
#include "snmp/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <thread>

#include "snmp/message.h"
#include "snmp/usm.h"

namespace snmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A transport whose peer is a function: each sent datagram yields the datagrams to deliver and
// when. Single-threaded, like the session that owns it.
class FakeTransport final : public Transport {
 public:
  struct Delivery {
    base::Duration delay;
    Bytes bytes;
  };
  using Peer = std::function<std::vector<Delivery>(const Bytes& request)>;

  explicit FakeTransport(Peer peer) : peer_(std::move(peer)) {}

  base::Error Send(std::span<const uint8_t> datagram) override {
    Bytes req(datagram.begin(), datagram.end());
    ++sent_;
    for (Delivery& d : peer_(req)) inbox_.push_back({base::Clock::now() + d.delay, std::move(d.bytes)});
    std::stable_sort(inbox_.begin(), inbox_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return {};
  }

  base::Result<std::optional<size_t>> Receive(const base::Context& ctx, base::Clock::time_point deadline,
                                              std::span<uint8_t> buf) override {
    for (;;) {
      auto now = base::Clock::now();
      if (!inbox_.empty() && inbox_.front().first <= now) {
        Bytes b = std::move(inbox_.front().second);
        inbox_.pop_front();
        size_t n = std::min(b.size(), buf.size());
        std::copy_n(b.begin(), n, buf.begin());
        return std::optional<size_t>(n);
      }
      if (now >= deadline) return std::optional<size_t>();
      auto until = inbox_.empty() ? deadline : std::min(deadline, inbox_.front().first);
      if (base::Error err = ctx.Sleep(until - now); !err.ok()) return err;
    }
  }

  int sent() const { return sent_; }

 private:
  Peer peer_;
  std::deque<std::pair<base::Clock::time_point, Bytes>> inbox_;
  int sent_ = 0;
};

Bytes encode(const std::string& community, const Pdu& pdu) {
  ber::Writer w;
  EncodeCommunityMessage(w, community, pdu);
  return {w.bytes().begin(), w.bytes().end()};
}

// The v2c agent's answer: each requested name with its request-id as value.
Pdu answerTo(const Bytes& request) {
  Pdu pdu;
  std::span<const uint8_t> community;
  EXPECT_TRUE(DecodeCommunityMessage(request, community, pdu).ok());
  pdu.type = PduType::kResponse;
  for (Varbind& vb : pdu.varbinds) vb.value = Value::Integer(pdu.request_id);
  return pdu;
}

SessionParams v2cParams(int retries = 2, base::Duration timeout = 50ms) {
  SessionParams p;
  p.target = "fake";
  p.community = "public";
  p.retries = retries;
  p.timeout = timeout;
  return p;
}

std::vector<Oid> sysDescr() { return {*Oid::Parse("1.3.6.1.2.1.1.1.0")}; }

std::unique_ptr<Session> connect(const SessionParams& p, FakeTransport::Peer peer, FakeTransport** raw = nullptr) {
  auto t = std::make_unique<FakeTransport>(std::move(peer));
  if (raw) *raw = t.get();
  auto s = Session::Connect(base::Context::Background(), p, std::move(t));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(SessionTest, MisbehavingPeersNeverYieldAWrongAnswer) {
  // Each case scripts what the peer does with the n-th datagram it receives (n from 1).
  using Script = std::function<std::vector<FakeTransport::Delivery>(int n, const Bytes& req)>;
  auto answer = [](const Bytes& req, base::Duration delay = 0ms) {
    return FakeTransport::Delivery{delay, encode("public", answerTo(req))};
  };
  struct Case {
    const char* name;
    Script script;
    uint64_t retries, dropped;
  } cases[] = {
      {"prompt answer", [&](int, const Bytes& r) { return std::vector{answer(r)}; }, 0, 0},
      {"first attempt lost",
       [&](int n, const Bytes& r) { return n == 1 ? std::vector<FakeTransport::Delivery>{} : std::vector{answer(r)}; },
       1, 0},
      {"late answer to the first attempt is still the answer",
       [&](int n, const Bytes& r) {
         return n == 1 ? std::vector{answer(r, 70ms)} : std::vector<FakeTransport::Delivery>{};
       },
       1, 0},
      {"stray request-id first",
       [&](int, const Bytes& r) {
         Pdu stray = answerTo(r);
         stray.request_id += 1000;
         return std::vector{FakeTransport::Delivery{0ms, encode("public", stray)}, answer(r, 1ms)};
       },
       0, 1},
      {"truncated then whole",
       [&](int, const Bytes& r) {
         Bytes cut = encode("public", answerTo(r));
         cut.resize(cut.size() / 2);
         return std::vector{FakeTransport::Delivery{0ms, cut}, answer(r, 1ms)};
       },
       0, 1},
      {"wrong community",
       [&](int, const Bytes& r) {
         return std::vector{FakeTransport::Delivery{0ms, encode("other", answerTo(r))}, answer(r, 1ms)};
       },
       0, 1},
      {"request echoed back",
       [&](int, const Bytes& r) { return std::vector{FakeTransport::Delivery{0ms, r}, answer(r, 1ms)}; }, 0, 1},
      {"duplicated answer",
       [&](int, const Bytes& r) { return std::vector{answer(r), answer(r)}; }, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    auto s = connect(v2cParams(), [&](const Bytes& req) { return c.script(++n, req); });
    ASSERT_NE(s, nullptr);
    // Two requests in a row: leftovers of the first must not answer the second.
    for (int round = 0; round < 2; ++round) {
      Response r;
      ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr(), r).ok());
      ASSERT_EQ(r.varbinds.size(), 1u);
      EXPECT_EQ(r.varbinds[0].name, sysDescr()[0]);
      if (round == 0) n = 0;  // the script starts over for the second request
    }
    EXPECT_EQ(s->Stats().requests, 2u);
    EXPECT_EQ(s->Stats().responses, 2u);
    EXPECT_EQ(s->Stats().retries, 2 * c.retries);
    EXPECT_GE(s->Stats().dropped, c.dropped);
  }
}

TEST(SessionTest, AnswersMatchTheirOwnRequestIds) {
  // The agent answers each request twice, the copy arriving during the next request.
  std::vector<int32_t> answeredIds;
  auto s = connect(v2cParams(0, 200ms), [&](const Bytes& req) {
    Pdu a = answerTo(req);
    answeredIds.push_back(a.request_id);
    return std::vector{FakeTransport::Delivery{0ms, encode("public", a)},
                       FakeTransport::Delivery{0ms, encode("public", a)}};
  });
  Response r;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr(), r).ok());
    EXPECT_EQ(r.varbinds[0].value.integer, answeredIds.back());
  }
  EXPECT_EQ(s->Stats().dropped, 2u);  // the copies of the first two answers
}

TEST(SessionTest, SilentPeerTimesOutAfterTheConfiguredRetries) {
  FakeTransport* t = nullptr;
  auto s = connect(v2cParams(3, 10ms), [](const Bytes&) { return std::vector<FakeTransport::Delivery>{}; }, &t);
  auto r = s->Get(base::Context::Background(), sysDescr());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request timeout (after 3 retries)");
  EXPECT_EQ(t->sent(), 4);
  EXPECT_EQ(s->Stats().retries, 3u);
  EXPECT_EQ(s->Stats().timeouts, 1u);
}

TEST(SessionTest, GetBulkCarriesNonRepeatersAndMaxRepetitions) {
  Pdu seen;
  auto s = connect(v2cParams(), [&](const Bytes& req) {
    std::span<const uint8_t> community;
    EXPECT_TRUE(DecodeCommunityMessage(req, community, seen).ok());
    return std::vector{FakeTransport::Delivery{0ms, encode("public", answerTo(req))}};
  });
  ASSERT_TRUE(s->GetBulk(base::Context::Background(), 1, 25, sysDescr()).ok());
  EXPECT_EQ(seen.type, PduType::kGetBulkRequest);
  EXPECT_EQ(seen.error_status, 1);
  EXPECT_EQ(seen.error_index, 25);
  ASSERT_TRUE(s->GetBulk(base::Context::Background(), sysDescr()).ok());  // session defaults
  EXPECT_EQ(seen.error_status, 0);
  EXPECT_EQ(seen.error_index, 10);
  s->Close();
  EXPECT_FALSE(s->Get(base::Context::Background(), sysDescr()).ok());
}

// ---- SNMPv3 against an in-process agent ----

std::span<const uint8_t> asBytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string asString(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

const Oid kNotInTimeWindows{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0};
const Oid kUnknownEngineIDs{1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0};
const Oid kWrongDigests{1, 3, 6, 1, 6, 3, 15, 1, 1, 5, 0};

// An authoritative SNMPv3 engine with one user, just enough USM to exercise the session.
class FakeAgent {
 public:
  explicit FakeAgent(V3Params user) : user_(std::move(user)) { setEngine("\x80\x00\x1f\x88\x04test-engine"); }

  void setEngine(std::string id) {
    engine_ = std::move(id);
    keys_ = std::move(*UsmKeys::New(user_, asBytes(engine_)));
  }
  void reboot() { ++boots_, time_ = 0; }
  void advanceClock(int32_t seconds) { time_ += seconds; }
  int requests = 0;      // scoped PDUs answered
  int timeReports = 0;   // notInTimeWindow reports sent

  std::vector<FakeTransport::Delivery> operator()(const Bytes& request) {
    Bytes msg = request;
    V3Header h;
    EXPECT_TRUE(DecodeV3Message(msg, h).ok());
    if (asString(h.engine_id) != engine_) return report(h, kUnknownEngineIDs, false);
    if (h.flags & kFlagAuth) {
      if (!keys_->Verify(msg, h.auth_offset)) return report(h, kWrongDigests, false);
      if (h.boots != boots_ || std::abs(h.time - time_) > 150) {
        ++timeReports;
        return report(h, kNotInTimeWindows, true);
      }
    }
    std::span<const uint8_t> data = h.data;
    Bytes plain;
    if (h.flags & kFlagPriv) {
      EXPECT_TRUE(keys_->Decrypt(h.boots, h.time, h.priv_params, h.data, plain).ok());
      data = plain;
    }
    std::span<const uint8_t> ce, cn;
    Pdu pdu;
    EXPECT_TRUE(DecodeScopedPdu(data, ce, cn, pdu).ok());
    EXPECT_EQ(asString(ce), engine_);
    ++requests;
    pdu.type = PduType::kResponse;
    for (Varbind& vb : pdu.varbinds) vb.value = Value::OctetString(asString(cn));
    return {{0ms, encodeMessage(h.msg_id, h.flags & (kFlagAuth | kFlagPriv), pdu, asString(cn))}};
  }

 private:
  std::vector<FakeTransport::Delivery> report(const V3Header& req, const Oid& what, bool authenticated) {
    Pdu pdu;
    pdu.type = PduType::kReport;
    pdu.varbinds.push_back({what, Value::Counter32(1)});
    return {{0ms, encodeMessage(req.msg_id, authenticated ? kFlagAuth : 0, pdu, "")}};
  }

  Bytes encodeMessage(int32_t msgId, uint8_t flags, const Pdu& pdu, const std::string& context) {
    ber::Writer scoped, w;
    EncodeScopedPdu(scoped, engine_, context, pdu);
    uint8_t zeros[64] = {};
    uint8_t salt[8] = {9, 9, 9, 9, 0, 0, 0, static_cast<uint8_t>(++salt_)};
    V3Header h;
    h.msg_id = msgId;
    h.max_size = 65507;
    h.flags = flags;
    h.engine_id = asBytes(engine_);
    h.boots = boots_;
    h.time = time_;
    std::string user = flags ? user_.user : "";
    h.user = asBytes(user);
    if (flags & kFlagAuth) h.auth_params = {zeros, keys_->digestLength()};
    std::span<const uint8_t> data = scoped.bytes();
    Bytes cipher;
    if (flags & kFlagPriv) {
      h.priv_params = salt;
      EXPECT_TRUE(keys_->Encrypt(boots_, time_, salt, data, cipher).ok());
      data = cipher;
    }
    EncodeV3Message(w, h, data);
    if (flags & kFlagAuth) {
      EXPECT_TRUE(keys_->Sign(w.mutableBytes(), h.auth_offset).ok());
    }
    return {w.bytes().begin(), w.bytes().end()};
  }

  V3Params user_;
  std::string engine_;
  std::unique_ptr<UsmKeys> keys_;
  int32_t boots_ = 7;
  int32_t time_ = 1000;
  int salt_ = 0;
};

SessionParams v3Params(SecurityLevel level) {
  SessionParams p = v2cParams(1, 50ms);
  p.version = Version::kV3;
  p.v3.user = "alice";
  p.v3.level = level;
  p.v3.auth = AuthProtocol::kSha256;
  p.v3.auth_pass = "alice-auth-pass";
  p.v3.priv = PrivProtocol::kAes256;
  p.v3.priv_pass = "alice-priv-pass";
  p.v3.context_name = "vrf-1";
  return p;
}

TEST(SessionV3Test, DiscoversTheEngineAndTalksAtEverySecurityLevel) {
  for (SecurityLevel level : {SecurityLevel::kNoAuthNoPriv, SecurityLevel::kAuthNoPriv, SecurityLevel::kAuthPriv}) {
    SCOPED_TRACE(static_cast<int>(level));
    SessionParams p = v3Params(level);
    FakeAgent agent(p.v3);
    auto s = connect(p, std::ref(agent));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->EngineID(), "\x80\x00\x1f\x88\x04test-engine");
    for (int i = 0; i < 3; ++i) {
      auto r = s->Get(base::Context::Background(), sysDescr());
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->varbinds.size(), 1u);
      EXPECT_EQ(r->varbinds[0].value.bytes, "vrf-1");  // the agent echoes the context name
    }
    EXPECT_EQ(agent.requests, 3);
    EXPECT_EQ(s->Stats().requests, 4u);  // discovery counts
  }
}

TEST(SessionV3Test, ResynchronisesAfterTheAgentRebootsOrChangesEngine) {
  SessionParams p = v3Params(SecurityLevel::kAuthPriv);
  FakeAgent agent(p.v3);
  auto s = connect(p, std::ref(agent));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr()).ok());

  agent.reboot();  // boots moves on: the next request is outside the time window
  auto r = s->Get(base::Context::Background(), sysDescr());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(agent.timeReports, 1);
  agent.advanceClock(500);  // clock jumped ahead
  ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr()).ok());
  EXPECT_EQ(agent.timeReports, 2);

  agent.setEngine("replacement-engine");  // the device was replaced: new keys too
  r = s->Get(base::Context::Background(), sysDescr());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(s->EngineID(), "replacement-engine");
  EXPECT_EQ(s->Stats().retries, 0u);
}

TEST(SessionV3Test, ReplayedAnswersAreDropped) {
  // Before each genuine answer the peer replays the previous one: authentic, but for another
  // msgID and request-id, so it must never be taken for the answer.
  SessionParams p = v3Params(SecurityLevel::kAuthPriv);
  FakeAgent agent(p.v3);
  std::vector<FakeTransport::Delivery> previous;
  auto s = connect(p, [&](const Bytes& req) {
    auto out = agent(req);
    auto sent = previous;
    sent.insert(sent.end(), out.begin(), out.end());
    previous = out;
    return sent;
  });
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto r = s->Get(base::Context::Background(), sysDescr());
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(s->Stats().dropped, 3u);  // the replayed discovery report and two answers
  EXPECT_EQ(s->Stats().retries, 0u);
}

TEST(SessionV3Test, WrongPassPhraseReportsAnAuthenticationFailure) {
  SessionParams p = v3Params(SecurityLevel::kAuthNoPriv);
  FakeAgent agent(p.v3);
  p.v3.auth_pass = "not-alice";
  auto s = connect(p, std::ref(agent));
  auto r = s->Get(base::Context::Background(), sysDescr());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "snmp: authentication failure: wrong digest (usmStatsWrongDigests)");
}

TEST(SessionV3Test, AnswersThatFailTheDigestCheckAreDropped) {
  // The genuine answers arrive with one bit of their digest flipped, as a forger's would: each is
  // dropped and the request ends in the timeout, never in the forged answer.
  SessionParams p = v3Params(SecurityLevel::kAuthPriv);
  FakeAgent agent(p.v3);
  auto s = connect(p, [&](const Bytes& req) {
    auto out = agent(req);
    for (auto& d : out) {
      V3Header h;
      EXPECT_TRUE(DecodeV3Message(d.bytes, h).ok());
      if (h.flags & kFlagAuth) d.bytes[h.auth_offset] ^= 1;
    }
    return out;
  });
  ASSERT_NE(s, nullptr);  // discovery is unauthenticated and succeeds
  auto r = s->Get(base::Context::Background(), sysDescr());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request timeout (after 1 retries)");
  EXPECT_EQ(s->Stats().dropped, 2u);
}

// ---- cancellation on a real UDP socket ----

class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

TEST(SessionCancelTest, ContextEndsTheWaitAtOnce) {
  SilentPeer peer;
  SessionParams p = v2cParams(0, 60s);
  p.target = "127.0.0.1";
  p.port = peer.port();
  auto s = Session::Connect(base::Context::Background(), p);
  ASSERT_TRUE(s.ok()) << s.error().message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto r = (*s)->Get(ctx, sysDescr());
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().message();

  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 30ms);
  r = (*s)->Get(dctx, sysDescr());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().message();
  dcancel();

  // An ended context is refused before anything is sent; the session stays usable.
  uint64_t sent = (*s)->Stats().bytes_sent;
  EXPECT_TRUE(base::Is((*s)->Get(ctx, sysDescr()).error(), base::kCanceled));
  EXPECT_EQ((*s)->Stats().bytes_sent, sent);
}

}  // namespace
}  // namespace snmp
