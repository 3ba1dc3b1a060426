// Session behaviour over a scripted transport on a clock that jumps to each wait's end (no test
// waits for time to pass): request-id matching against late, duplicated, stray and truncated
// datagrams and how each drop is counted; retries and the timeout sentinel; SNMPv3 discovery,
// re-synchronisation and the time window against an in-process USM agent; cancellation of
// requests, of discovery at Connect and of name resolution.
#include "snmp/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "snmp/message.h"
#include "snmp/resolver.h"
#include "snmp/usm.h"
#include "tests/support/instant_time.h"
#include "tests/support/local_peers.h"
#include "tests/support/snmp/scripted_transport.h"
#include "tests/support/snmp/usm_agent.h"

namespace snmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using testsupport::snmp::Delivery;
using testsupport::snmp::EchoAnswer;
using testsupport::snmp::ScriptedTransport;
using testsupport::snmp::UsmAgent;

Bytes encode(const std::string& community, const Pdu& pdu) {
  return testsupport::snmp::EncodeV2c(community, pdu);
}
Pdu answerTo(const Bytes& request) { return EchoAnswer(request); }

SessionParams v2cParams(int retries = 2, base::Duration timeout = 50ms) {
  SessionParams p;
  p.target = "fake";
  p.community = "public";
  p.retries = retries;
  p.timeout = timeout;
  return p;
}

std::vector<Oid> sysDescr() { return {*Oid::Parse("1.3.6.1.2.1.1.1.0")}; }

// The clock of every scripted session: waits end at once, moving it on.
testsupport::InstantTime& clock() {
  static testsupport::InstantTime t;
  return t;
}

std::unique_ptr<Session> connect(const SessionParams& p, testsupport::snmp::Peer peer,
                                 ScriptedTransport** raw = nullptr) {
  auto t = std::make_unique<ScriptedTransport>(std::move(peer), clock());
  if (raw) *raw = t.get();
  auto s = Session::Connect(base::Context::Background(), p, std::move(t), clock());
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// The answer to `request` with its varbind's value an octet string sized so that the whole
// message takes `size` bytes.
Bytes answerOfSize(const Bytes& request, size_t size) {
  Pdu pdu = answerTo(request);
  pdu.varbinds.at(0).value = Value::OctetString("");
  auto fill = static_cast<ptrdiff_t>(size - encode("public", pdu).size());
  for (int i = 0; i < 8; ++i) {  // the length fields grow with the fill: settle on the size
    pdu.varbinds[0].value.bytes.assign(static_cast<size_t>(std::max<ptrdiff_t>(fill, 0)), 'x');
    Bytes message = encode("public", pdu);
    if (message.size() == size) return message;
    fill += static_cast<ptrdiff_t>(size) - static_cast<ptrdiff_t>(message.size());
  }
  ADD_FAILURE() << "no answer of " << size << " bytes";
  return {};
}

TEST(SessionTest, MisbehavingPeersNeverYieldAWrongAnswer) {
  // Each case scripts what the peer does with the n-th datagram it receives (n from 1).
  using Script = std::function<std::vector<Delivery>(int n, const Bytes& req)>;
  auto answer = [](const Bytes& req, base::Duration delay = 0ms) {
    return Delivery{delay, encode("public", answerTo(req))};
  };
  // Drops over both requests: {stray, malformed, unauthentic}.
  struct Drops {
    uint64_t stray = 0, malformed = 0, unauthentic = 0;
  };
  struct Case {
    const char* name;
    Script script;
    uint64_t retries;
    Drops dropped;
  } cases[] = {
      {"prompt answer", [&](int, const Bytes& r) { return std::vector{answer(r)}; }, 0, {}},
      {"first attempt lost",
       [&](int n, const Bytes& r) { return n == 1 ? std::vector<Delivery>{} : std::vector{answer(r)}; },
       1,
       {}},
      {"late answer to the first attempt is still the answer",
       [&](int n, const Bytes& r) { return n == 1 ? std::vector{answer(r, 70ms)} : std::vector<Delivery>{}; },
       1,
       {}},
      {"stray request-id first",
       [&](int, const Bytes& r) {
         Pdu stray = answerTo(r);
         stray.request_id += 1000;
         return std::vector{Delivery{0ms, encode("public", stray)}, answer(r, 1ms)};
       },
       0,
       {2, 0, 0}},
      {"truncated then whole",
       [&](int, const Bytes& r) {
         Bytes cut = encode("public", answerTo(r));
         cut.resize(cut.size() / 2);
         return std::vector{Delivery{0ms, cut}, answer(r, 1ms)};
       },
       0,
       {0, 2, 0}},
      {"empty datagram then whole",
       [&](int, const Bytes& r) {
         return std::vector{Delivery{0ms, Bytes{}}, answer(r, 1ms)};
       },
       0,
       {0, 2, 0}},
      {"answer longer than a datagram can be, then whole",
       [&](int, const Bytes& r) {
         return std::vector{Delivery{0ms, answerOfSize(r, kMaxDatagram + 1)}, answer(r, 1ms)};
       },
       0,
       {0, 2, 0}},
      {"garbage then whole",
       [&](int, const Bytes& r) {
         return std::vector{Delivery{0ms, Bytes{0x30, 0x03, 0xff, 0xff}}, answer(r, 1ms)};
       },
       0,
       {0, 2, 0}},
      {"wrong community",
       [&](int, const Bytes& r) {
         return std::vector{Delivery{0ms, encode("other", answerTo(r))}, answer(r, 1ms)};
       },
       0,
       {0, 0, 2}},
      {"request echoed back",
       [&](int, const Bytes& r) {
         return std::vector{Delivery{0ms, r}, answer(r, 1ms)};
       },
       0,
       {2, 0, 0}},
      // The second request's copy is still queued when the test ends.
      {"duplicated answer",
       [&](int, const Bytes& r) {
         return std::vector{answer(r), answer(r)};
       },
       0,
       {1, 0, 0}},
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
    EXPECT_EQ(s->Stats().dropped_stray, c.dropped.stray);
    EXPECT_EQ(s->Stats().dropped_malformed, c.dropped.malformed);
    EXPECT_EQ(s->Stats().dropped_unauthentic, c.dropped.unauthentic);
  }
}

TEST(SessionTest, AnswersUpToTheLargestDatagramArriveWhole) {
  for (size_t size : {size_t{100}, size_t{1500}, size_t{9000}, kMaxDatagram}) {
    SCOPED_TRACE(size);
    Bytes sent;
    auto s = connect(v2cParams(0), [&](const Bytes& req) {
      sent = answerOfSize(req, size);
      return std::vector<Delivery>{{0ms, sent}};
    });
    ASSERT_NE(s, nullptr);
    auto r = s->Get(base::Context::Background(), sysDescr());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(sent.size(), size);
    EXPECT_EQ(s->Stats().bytes_received, size);
    ASSERT_EQ(r->varbinds.size(), 1u);
    EXPECT_GT(r->varbinds[0].value.bytes.size(), size - 64);  // all but the message's framing
  }
}

TEST(SessionTest, AFailedRequestLeavesNoVarbinds) {
  bool answer = true;
  auto s = connect(v2cParams(0), [&](const Bytes& req) {
    return answer ? std::vector<Delivery>{{0ms, encode("public", answerTo(req))}} : std::vector<Delivery>{};
  });
  Response r;
  ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr(), r).ok());
  ASSERT_EQ(r.varbinds.size(), 1u);
  answer = false;
  EXPECT_TRUE(base::Is(s->Get(base::Context::Background(), sysDescr(), r), kErrTimeout));
  EXPECT_TRUE(r.varbinds.empty());
  answer = true;
  ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr(), r).ok());
  EXPECT_EQ(r.varbinds.size(), 1u);
}

TEST(SessionTest, EverySessionStartsAtItsOwnRequestId) {
  std::set<int32_t> firstIds;
  constexpr int kSessions = 16;
  for (int i = 0; i < kSessions; ++i) {
    auto s = connect(v2cParams(), [&](const Bytes& req) {
      Pdu a = answerTo(req);
      firstIds.insert(a.request_id);
      return std::vector{Delivery{0ms, encode("public", a)}};
    });
    ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr()).ok());
  }
  EXPECT_EQ(firstIds.size(), size_t{kSessions});
}

TEST(SessionTest, AnswersMatchTheirOwnRequestIds) {
  // The agent answers each request twice, the copy arriving during the next request.
  std::vector<int32_t> answeredIds;
  auto s = connect(v2cParams(0, 200ms), [&](const Bytes& req) {
    Pdu a = answerTo(req);
    answeredIds.push_back(a.request_id);
    return std::vector{Delivery{0ms, encode("public", a)}, Delivery{0ms, encode("public", a)}};
  });
  Response r;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr(), r).ok());
    EXPECT_EQ(r.varbinds[0].value.integer, answeredIds.back());
  }
  EXPECT_EQ(s->Stats().dropped_stray, 2u);  // the copies of the first two answers
}

TEST(SessionTest, SilentPeerTimesOutAfterTheConfiguredRetries) {
  ScriptedTransport* t = nullptr;
  auto s = connect(
      v2cParams(3, 10ms), [](const Bytes&) { return std::vector<Delivery>{}; }, &t);
  auto r = s->Get(base::Context::Background(), sysDescr());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request timeout (after 3 retries)");
  EXPECT_TRUE(base::Is(r.error(), kErrTimeout));
  EXPECT_EQ(t->sent(), 4);
  EXPECT_EQ(s->Stats().retries, 3u);
  EXPECT_EQ(s->Stats().timeouts, 1u);
}

TEST(SessionTest, GetBulkCarriesNonRepeatersAndMaxRepetitions) {
  Pdu seen;
  auto s = connect(v2cParams(), [&](const Bytes& req) {
    std::span<const uint8_t> community;
    EXPECT_TRUE(DecodeCommunityMessage(req, community, seen).ok());
    return std::vector{Delivery{0ms, encode("public", answerTo(req))}};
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

// An identifier BER cannot carry as it is is refused before anything is
// sent: on the wire it would read as another one (5.1 as 2.121).
TEST(SessionTest, IdentifiersTheWireCannotCarryAreRefusedUnsent) {
  ScriptedTransport* t = nullptr;
  auto s = connect(
      v2cParams(),
      [](const Bytes& req) {
        return std::vector{Delivery{0ms, encode("public", answerTo(req))}};
      },
      &t);
  struct Case {
    const char* oid;
    bool sent;
  } cases[] = {
      {"1", true},    {"2.999.3", true}, {"0.39", true},          {"2.4294967215", true}, {"3", false},
      {"5.1", false}, {"1.40.1", false}, {"0.4294967295", false}, {"2.4294967216", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    int before = t->sent();
    auto r = s->Get(base::Context::Background(), std::vector{*Oid::Parse(c.oid)});
    EXPECT_EQ(r.ok(), c.sent) << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(t->sent() - before, c.sent ? 1 : 0);
  }
}

// ---- SNMPv3 against an in-process agent ----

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
  for (SecurityLevel level :
       {SecurityLevel::kNoAuthNoPriv, SecurityLevel::kAuthNoPriv, SecurityLevel::kAuthPriv}) {
    SCOPED_TRACE(static_cast<int>(level));
    SessionParams p = v3Params(level);
    UsmAgent agent(p.v3);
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

TEST(SessionV3Test, EverySessionStartsItsIdsAndSaltAfresh) {
  // What a session's first request carries, read off the wire; no two sessions may share any.
  std::set<int32_t> msgIds;
  std::set<std::vector<uint8_t>> salts;
  constexpr int kSessions = 16;
  for (int i = 0; i < kSessions; ++i) {
    SessionParams p = v3Params(SecurityLevel::kAuthPriv);
    UsmAgent agent(p.v3);
    std::vector<V3Header> sent;
    std::deque<Bytes> keep;  // the headers point into these
    auto s = connect(p, [&](const Bytes& req) {
      keep.push_back(req);
      V3Header h;
      EXPECT_TRUE(DecodeV3Message(keep.back(), h).ok());
      sent.push_back(h);
      return agent(req);
    });
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr()).ok());
    ASSERT_GE(sent.size(), 2u);
    msgIds.insert(sent.front().msg_id);  // discovery
    salts.emplace(sent.back().priv_params.begin(), sent.back().priv_params.end());
  }
  EXPECT_EQ(msgIds.size(), size_t{kSessions});
  EXPECT_EQ(salts.size(), size_t{kSessions});
}

TEST(SessionV3Test, ResynchronisesAfterTheAgentRebootsOrChangesEngine) {
  SessionParams p = v3Params(SecurityLevel::kAuthPriv);
  UsmAgent agent(p.v3);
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
  UsmAgent agent(p.v3);
  std::vector<Delivery> previous;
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
  EXPECT_EQ(s->Stats().dropped_stray, 3u);  // the replayed discovery report and two answers
  EXPECT_EQ(s->Stats().retries, 0u);
}

TEST(SessionV3Test, WrongPassPhraseReportsAnAuthenticationFailure) {
  SessionParams p = v3Params(SecurityLevel::kAuthNoPriv);
  UsmAgent agent(p.v3);
  p.v3.auth_pass = "not-alice";
  auto s = connect(p, std::ref(agent));
  auto r = s->Get(base::Context::Background(), sysDescr());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "snmp: authentication failure: wrong digest (usmStatsWrongDigests)");
  EXPECT_TRUE(base::Is(r.error(), kErrAuthentication));
}

TEST(SessionV3Test, AnswersThatFailTheDigestCheckAreDropped) {
  // The genuine answers arrive with one bit of their digest flipped, as a forger's would: each is
  // dropped and the request ends in the timeout, never in the forged answer.
  SessionParams p = v3Params(SecurityLevel::kAuthPriv);
  UsmAgent agent(p.v3);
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
  EXPECT_EQ(s->Stats().dropped_unauthentic, 2u);  // counted as such, not only as a timeout
  EXPECT_EQ(s->Stats().dropped(), 2u);
}

TEST(SessionV3Test, AuthenticAnswersOutsideTheTimeWindowAreDropped) {
  // The agent signs its answers correctly but stamps them with a clock the session must refuse
  // (as a replay from an earlier boot or one held back would be): never taken for the answer.
  struct Case {
    const char* name;
    int32_t bootsDelta, timeDelta;  // against the agent's real clock (boots 7, time 1000)
    bool accepted;
  } cases[] = {
      {"earlier boot", -1, 0, false},
      {"more than 150 s behind", 0, -151, false},
      {"150 s behind is still inside", 0, -150, true},
      {"ahead moves the estimate on", 0, 400, true},
      {"latched boot counter", INT32_MAX - 7, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionParams p = v3Params(SecurityLevel::kAuthPriv);
    UsmAgent agent(p.v3);
    auto s = connect(p, std::ref(agent));
    ASSERT_NE(s, nullptr);
    agent.answerWithClock(agent.boots() + c.bootsDelta, agent.time() + c.timeDelta);
    auto r = s->Get(base::Context::Background(), sysDescr());
    EXPECT_EQ(r.ok(), c.accepted) << (r.ok() ? "" : r.error().message());
    if (!c.accepted) {
      EXPECT_TRUE(base::Is(r.error(), kErrTimeout)) << r.error().message();
      EXPECT_EQ(s->Stats().dropped_unauthentic, 2u);  // both attempts' answers
    }
  }
}

TEST(SessionV3Test, EngineTimeFollowsTheSessionClock) {
  SessionParams p = v3Params(SecurityLevel::kAuthNoPriv);
  UsmAgent agent(p.v3);
  auto s = connect(p, std::ref(agent));
  ASSERT_NE(s, nullptr);
  // Both clocks run on together: the session's estimate keeps up, no report is needed.
  clock().Advance(1000s);
  agent.advanceClock(1000);
  ASSERT_TRUE(s->Get(base::Context::Background(), sysDescr()).ok());
  EXPECT_EQ(agent.timeReports, 0);
  // Only the session's clock runs: its requests fall outside the agent's window; the agent's
  // authenticated report re-synchronises the session and the request goes through.
  clock().Advance(1000s);
  auto r = s->Get(base::Context::Background(), sysDescr());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(agent.timeReports, 1);
  EXPECT_EQ(s->Stats().retries, 0u);
}

TEST(SessionV3Test, DiscoveryAtConnectEndsWithTheCallersContext) {
  SessionParams p = v3Params(SecurityLevel::kAuthPriv);
  p.timeout = 3600s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int sent = 0;
  // The agent never answers; the caller gives up as soon as the discovery request is out.
  auto t = std::make_unique<ScriptedTransport>(
      [&, cancel = cancel](const Bytes&) {
        ++sent;
        cancel();
        return std::vector<Delivery>{};
      },
      clock());
  auto s = Session::Connect(ctx, p, std::move(t), clock());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::kCanceled)) << s.error().message();
  EXPECT_EQ(sent, 1);
  // An ended context is refused before the transport is even opened.
  int dials = 0;
  SessionEnv env;
  env.time = &clock();
  env.dial = [&](const base::Context&, const std::string&,
                 uint16_t) -> base::Result<std::unique_ptr<Transport>> {
    ++dials;
    return base::Errorf("not reached");
  };
  auto again = Session::Connect(ctx, p, env);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), base::kCanceled)) << again.error().message();
  EXPECT_EQ(dials, 0);
}

// ---- cancellation on real sockets ----

// A UDP socket on loopback that never answers; WaitForDatagram blocks until something arrives.
// Resident memory of this process in bytes.
size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(SessionTest, SessionsInFlightCostWhatTheirAnswersTouch) {
  // A poller holds one session per device in flight. A session's memory must follow what its
  // answers need, not the largest datagram: 1,024 sessions answered once each must not grow the
  // process by 64 KiB apiece.
  constexpr size_t kSessions = 1024;
  std::vector<std::unique_ptr<Session>> sessions;
  sessions.reserve(kSessions);
  const size_t before = residentBytes();
  ASSERT_GT(before, 0u);
  for (size_t i = 0; i < kSessions; ++i) {
    auto s = connect(v2cParams(), [](const Bytes& req) {
      return std::vector<Delivery>{{0ms, encode("public", answerTo(req))}};
    });
    ASSERT_NE(s, nullptr);
    auto r = s->Get(base::Context::Background(), sysDescr());
    ASSERT_TRUE(r.ok()) << r.error().message();
    sessions.push_back(std::move(s));
  }
  const size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_LT(grown, kSessions * 24 * 1024) << "resident growth " << grown / 1024 << " KiB";
}

class SilentPeer {
 public:
  SilentPeer() { fd_ = test::BindLoopbackUdp(port_); }
  ~SilentPeer() { close(fd_); }
  uint16_t port() const { return port_; }
  void WaitForDatagram() const {
    char buf[2048];
    [[maybe_unused]] ssize_t n = recv(fd_, buf, sizeof buf, 0);
  }
  bool GotDatagram() const {
    char buf[2048];
    return recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_;
  uint16_t port_;
};

TEST(UdpTransportTest, ReceivesEachDatagramWholeIntoMemoryOfItsSize) {
  uint16_t port = 0;
  int peer = test::BindLoopbackUdp(port);
  ASSERT_GE(peer, 0);
  auto t = DialUdp(base::Context::Background(), "127.0.0.1", port);
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_TRUE((*t)->Send(Bytes{1}).ok());
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  uint8_t hello = 0;
  ASSERT_EQ(recvfrom(peer, &hello, 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 1);
  // 65,507 bytes is the most an IPv4 datagram carries.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1472}, size_t{65507}}) {
    SCOPED_TRACE(size);
    Bytes sent(size);
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(sendto(peer, sent.data(), size, 0, reinterpret_cast<sockaddr*>(&from), fromLen),
              static_cast<ssize_t>(size));
    Bytes got{9, 9, 9};  // stale contents must not survive
    auto n = (*t)->Receive(base::Context::Background(), base::Clock::now() + 10s, got);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_TRUE(n->has_value());
    EXPECT_EQ(**n, size);
    EXPECT_EQ(got, sent);
  }
  close(peer);
}

TEST(SessionCancelTest, ContextEndsTheWaitAtOnce) {
  SilentPeer peer;
  SessionParams p = v2cParams(0, 60s);
  p.target = "127.0.0.1";
  p.port = peer.port();
  auto s = Session::Connect(base::Context::Background(), p);
  ASSERT_TRUE(s.ok()) << s.error().message();

  // Cancelled from another thread once the request is on the wire: the 60 s wait ends at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&peer, cancel = cancel] {
    peer.WaitForDatagram();
    cancel();
  });
  auto r = (*s)->Get(ctx, sysDescr());
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().message();

  auto [dctx, dcancel] = base::WithDeadline(base::Context::Background(), base::Clock::now() - 1s);
  r = (*s)->Get(dctx, sysDescr());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().message();
  dcancel();

  // An ended context is refused before anything is sent; the session stays usable.
  uint64_t sent = (*s)->Stats().bytes_sent;
  EXPECT_TRUE(base::Is((*s)->Get(ctx, sysDescr()).error(), base::kCanceled));
  EXPECT_EQ((*s)->Stats().bytes_sent, sent);
}

TEST(ResolverTest, LiteralsAndTheHostsFileNeedNoServer) {
  for (const char* host : {"127.0.0.1", "[::1]", "::1", "localhost"}) {
    SCOPED_TRACE(host);
    auto got = LookupHost(base::Context::Background(), host, 161);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_FALSE(got->empty());
  }
}

TEST(ResolverTest, AddressLiteralsAskNoNameServer) {
  // Where the configured name server does not answer (a namespace with the host's
  // resolv.conf), a literal must still resolve at once, without a query.
  for (const char* host : {"127.0.0.1", "10.1.2.3", "[::1]", "fe80::1"}) {
    SCOPED_TRACE(host);
    SilentPeer dns;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto got = LookupHost(ctx, host, 161, fmt::format("127.0.0.1:{}", dns.port()));
    cancel();
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(got->front().addr).sin_port, htons(161));
    EXPECT_FALSE(dns.GotDatagram());
  }
}

TEST(ResolverTest, ContextEndsALookupTheServerNeverAnswers) {
  // A forward and a reverse lookup (10.200.0.1 is in no hosts file) each end as soon as the
  // name server, which swallows every query, has the query and the caller gives up.
  std::function<base::Error(const base::Context&, const std::string&)> lookups[] = {
      [](const base::Context& ctx, const std::string& servers) {
        return LookupHost(ctx, "device.example", 161, servers).error();
      },
      [](const base::Context& ctx, const std::string& servers) {
        return LookupAddr(ctx, "10.200.0.1", servers).error();
      },
  };
  for (const auto& lookup : lookups) {
    SilentPeer dns;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&dns, cancel = cancel] {
      dns.WaitForDatagram();
      cancel();
    });
    base::Error err = lookup(ctx, fmt::format("127.0.0.1:{}", dns.port()));
    canceller.join();
    EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.message();
  }
}

TEST(ResolverTest, ReverseLookups) {
  auto name = LookupAddr(base::Context::Background(), "127.0.0.1");
  ASSERT_TRUE(name.ok()) << name.error().message();  // from the hosts file
  EXPECT_FALSE(name->empty());
  EXPECT_FALSE(name->ends_with('.'));
  EXPECT_EQ(LookupAddr(base::Context::Background(), "core-sw-1").error().message(),
            "lookup core-sw-1: not an IP address");
}

}  // namespace
}  // namespace snmp
