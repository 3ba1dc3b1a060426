/*
 * Turns a checked configuration into an SNMP session and runs GET, GETNEXT and GETBULK requests
 * over it, with one set of counters for the whole run. Connect stamps the start, the requests add
 * to the counters, and Finalize turns them into metadata. GET and GETNEXT go through beginRequest
 * before the session call and countAnswer after it, whereas BulkWalk sends through sendBulk and
 * counts what it delivers varbind by varbind. The table walks are BulkWalk with a callback that
 * derives a row key from each name.
 */
#include "plugins/inventory_agent/collectors/snmp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

namespace inventory_agent::collectors::snmp {

const base::Error ErrWalkLimitExceeded = base::Error::New("snmp: walk exceeded MaxOidsPerWalk");
const base::Error ErrAgentStatus = base::Error::New("snmp: agent error status");

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

::snmp::V3Params v3Params(const SnmpV3Config& v3) {
  ::snmp::V3Params p;
  p.user = v3.SecurityName;
  p.auth_pass = v3.AuthPass;
  p.priv_pass = v3.PrivPass;
  p.context_name = v3.ContextName;
  const std::string level = lower(v3.SecurityLevel);
  if (level == "authpriv" || level == "auth_priv") {
    p.level = ::snmp::SecurityLevel::kAuthPriv;
  } else if (level == "authnopriv" || level == "auth_no_priv") {
    p.level = ::snmp::SecurityLevel::kAuthNoPriv;
  }
  const std::string auth = upper(v3.AuthProtocol);
  if (auth == "SHA256") p.auth = ::snmp::AuthProtocol::kSha256;
  if (auth == "SHA384") p.auth = ::snmp::AuthProtocol::kSha384;
  if (auth == "SHA512") p.auth = ::snmp::AuthProtocol::kSha512;
  const std::string priv = upper(v3.PrivProtocol);
  if (priv == "AES128") p.priv = ::snmp::PrivProtocol::kAes128;
  if (priv == "AES192") p.priv = ::snmp::PrivProtocol::kAes192;
  if (priv == "AES256") p.priv = ::snmp::PrivProtocol::kAes256;
  return p;
}

base::Error walkLimitError(std::string_view root, int cap) {
  // The new text starts with the sentinel's own message, giving for example "snmp: walk exceeded
  // MaxOidsPerWalk: oid=1.3.6 cap=100", while the wrap keeps the sentinel findable.
  return base::Error::Wrap(ErrWalkLimitExceeded,
                           fmt::format("{}: oid={} cap={}", ErrWalkLimitExceeded.message(), root, cap));
}

base::Error notIncreasing(std::string_view name) {
  return base::Errorf("snmp: walk OID not increasing: {}", name);
}

// A GET answer must bind exactly the names asked for, in order; a GETNEXT
// answer one varbind per name asked for. Anything else is another request's
// answer or a broken agent, and its values must not be taken for ours.
base::Error checkAnswer(bool next, const std::vector<std::string>& asked, const std::vector<Varbind>& got) {
  const char* op = next ? "GETNEXT" : "GET";
  if (got.size() != asked.size()) {
    return base::Errorf("snmp: {} answer does not match the request: {} varbinds for {} OIDs", op, got.size(),
                        asked.size());
  }
  // GETNEXT answers name the successors of the OIDs asked for, so only the count can be compared.
  if (next) return {};
  for (size_t i = 0; i < asked.size(); ++i) {
    // Either side may carry a leading dot: ".1.3.6" and "1.3.6" are the same OID here.
    if (StripLeadingDot(got[i].Name) != StripLeadingDot(asked[i])) {
      return base::Errorf("snmp: GET answer does not match the request: varbind {} is {}, asked for {}",
                          i + 1, got[i].Name, asked[i]);
    }
  }
  return {};
}

// checkAnswer of a GET of engine OIDs.
base::Error checkAnswer(std::span<const ::snmp::Oid> asked, const std::vector<::snmp::Varbind>& got) {
  if (got.size() != asked.size()) {
    return base::Errorf("snmp: GET answer does not match the request: {} varbinds for {} OIDs", got.size(),
                        asked.size());
  }
  for (size_t i = 0; i < asked.size(); ++i) {
    if (got[i].name != asked[i]) {
      return base::Errorf("snmp: GET answer does not match the request: varbind {} is {}, asked for {}",
                          i + 1, got[i].name.ToString(), asked[i].ToString(false));
    }
  }
  return {};
}

}  // namespace

std::string ErrorStatusName(int32_t code) {
  // Indexed by the status code, so the order must not change: 2 is NoSuchName and 18 is
  // InconsistentName.
  static constexpr std::array<const char*, 19> kNames = {"NoError",
                                                         "TooBig",
                                                         "NoSuchName",
                                                         "BadValue",
                                                         "ReadOnly",
                                                         "GenErr",
                                                         "NoAccess",
                                                         "WrongType",
                                                         "WrongLength",
                                                         "WrongEncoding",
                                                         "WrongValue",
                                                         "NoCreation",
                                                         "InconsistentValue",
                                                         "ResourceUnavailable",
                                                         "CommitFailed",
                                                         "UndoFailed",
                                                         "AuthorizationError",
                                                         "NotWritable",
                                                         "InconsistentName"};
  // Both bounds are tested before the cast, so -1 and 19 fall through to "SNMPError(-1)" and
  // "SNMPError(19)".
  if (code >= 0 && code < static_cast<int32_t>(kNames.size())) return kNames[static_cast<size_t>(code)];
  return fmt::format("SNMPError({})", code);
}

std::string ProtocolError::Text() const {
  return fmt::format("snmp: {} error {} (index {})", Op, ErrorStatusName(Code), Index);
}

base::Result<::snmp::SessionParams> SessionParamsFromConfig(const ClientConfig& cfg) {
  ::snmp::SessionParams p;
  p.target = cfg.Target;
  p.port = cfg.Port == 0 ? kDefaultSnmpPort : cfg.Port;
  if (cfg.Timeout.count() > 0) p.timeout = cfg.Timeout;
  p.retries = std::max(cfg.Retries, 0);
  // The sign is tested before the cast to unsigned: -1 would otherwise become 4294967295
  // repetitions.
  p.max_repetitions =
      static_cast<uint32_t>(cfg.MaxRepetitions > 0 ? cfg.MaxRepetitions : kFallbackMaxRepetitions);
  const std::string version = lower(cfg.Version);
  // An empty version selects v2c, so a configuration with neither version nor community fails on
  // the missing community.
  if (version.empty() || version == "2c" || version == "v2c") {
    if (cfg.Community.empty()) return base::Errorf("snmp: community is required for SNMPv2c");
    p.version = ::snmp::Version::kV2c;
    p.community = cfg.Community;
  } else if (version == "3" || version == "v3") {
    if (!cfg.V3) return base::Errorf("snmp: v3 credentials are required for SNMPv3");
    p.version = ::snmp::Version::kV3;
    p.v3 = v3Params(*cfg.V3);
  } else {
    // Quotes the version as configured, not its lowercase copy, so the message shows what the user
    // wrote.
    return base::Errorf("snmp: unsupported version {:?}", cfg.Version);
  }
  return p;
}

namespace {

base::Error checkConfig(const ClientConfig& cfg) {
  if (cfg.Target.empty()) return base::Errorf("snmp: target is required");
  // forEachBatch advances by this amount, so a zero would leave it on the same batch, and a
  // negative value would become a huge size_t.
  if (cfg.MaxOidsPerGetBatch <= 0) {
    return base::Errorf(
        "snmp: maxOidsPerPdu must be > 0 (caller must run SnmpParams.ApplyDefaultsIfUnset upstream)");
  }
  if (cfg.MaxRepeatingOidsPerPdu <= 0) {
    return base::Errorf(
        "snmp: maxRepeatingOidsPerPdu must be > 0 (caller must run SnmpParams.ApplyDefaultsIfUnset "
        "upstream)");
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& cfg, const ::snmp::SessionEnv& env) {
  if (base::Error err = checkConfig(cfg); !err.ok()) return err;
  auto params = SessionParamsFromConfig(cfg);
  if (!params.ok()) return params.error();
  // env.time is dereferenced here and must not be null; the client keeps a reference to that
  // clock.
  return NewClientWithSession(cfg, std::make_unique<SnmpSessionAdapter>(std::move(*params), env), *env.time);
}

ClientFactory DefaultClientFactory() {
  return [](const ClientConfig& cfg) -> base::Result<std::unique_ptr<RunnerClient>> {
    auto c = NewClient(cfg);
    if (!c.ok()) return c.error();
    return std::unique_ptr<RunnerClient>(std::move(*c));
  };
}

base::Result<std::unique_ptr<Client>> NewClientWithSession(const ClientConfig& cfg,
                                                           std::unique_ptr<SnmpSession> session,
                                                           const base::TimeSource& time) {
  if (base::Error err = checkConfig(cfg); !err.ok()) return err;
  // Only the error matters here, the derived settings are dropped. Callers may bring their own
  // session, so the configuration is checked here too; on failure that session is destroyed along
  // with the parameter that owns it.
  if (auto params = SessionParamsFromConfig(cfg); !params.ok()) return params.error();
  ClientConfig kept = cfg;
  // The kept copy gets the real port, so config() reports 161 rather than 0. The repetition
  // fallback is not stored but applied by maxRepetitions() on use.
  if (kept.Port == 0) kept.Port = kDefaultSnmpPort;
  // Plain new, because the constructor is private: this function is a friend, std::make_unique is
  // not.
  return std::unique_ptr<Client>(new Client(std::move(kept), std::move(session), time));
}

Client::Client(ClientConfig cfg, std::unique_ptr<SnmpSession> session, const base::TimeSource& time)
    : cfg_(std::move(cfg)), session_(std::move(session)), time_(time) {
  // Without a positive rate limiter_ stays empty, and takeTokens lets every request through at
  // once.
  if (cfg_.RateLimitBps > 0) limiter_.emplace(cfg_.RateLimitBps, cfg_.RateLimitBps, time_);
}

base::Error Client::Connect(const base::Context& ctx) {
  // Stamped before connecting, so the time spent there is part of QueryTimeMs. If Connect is never
  // called, Finalize measures from the clock's epoch.
  startedAt_ = time_.Now();
  return session_->Connect(ctx);
}

void Client::Close() {
  if (session_) session_->Close();
}

std::string Client::EngineID() const { return session_ ? session_->EngineID() : std::string(); }

// Reads the counters without resetting them, so a second call reports running totals with a later
// completion time. It also asks the session for its drop count.
QueryMetadata Client::Finalize(const QueryStatus& status, const base::Error& err) {
  completedAt_ = time_.Now();
  QueryMetadata m;
  m.RequestCount = requests_;
  m.ResponseCount = responses_;
  m.OidsRequested = oidsReq_;
  m.OidsReceived = oidsRecv_;
  m.OidsBound = oidsRecv_;
  m.BytesSent = bytesSent_;
  m.BytesReceived = bytesRecv_;
  m.QueryTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(completedAt_ - startedAt_).count();
  m.Status = status;
  if (!err.ok()) m.ErrorMessage = err.message();
  m.StartedAt = startedAt_;
  m.CompletedAt = completedAt_;
  m.PacketsDropped = session_->Dropped();
  return m;
}

int Client::maxRepetitions() const {
  return cfg_.MaxRepetitions > 0 ? cfg_.MaxRepetitions : kFallbackMaxRepetitions;
}

base::Error Client::checkRequestCap() const {
  // Tested before the new request is counted: with a cap of 3 the third request still passes
  // (requests_ is 2) and the fourth is refused. Get and GetNext called directly add to requests_
  // but do not come through this check.
  if (cfg_.MaxRequests > 0 && requests_ >= static_cast<uint64_t>(cfg_.MaxRequests)) {
    return base::Errorf("snmp: max requests exceeded ({})", cfg_.MaxRequests);
  }
  return {};
}

base::Error Client::takeTokens(const base::Context& ctx, uint64_t oids) {
  if (!limiter_) return {};
  // The cost is the estimated size, not the encoded one: 10 OIDs take 400 tokens.
  return limiter_->Wait(ctx, static_cast<int64_t>(oids * kBytesPerOid));
}

base::Error Client::beginRequest(const base::Context& ctx, size_t n) {
  // Tokens come first, so a request that fails while waiting for them leaves the counters
  // untouched.
  if (base::Error err = takeTokens(ctx, n); !err.ok()) return err;
  ++requests_;
  ++pdus_;
  oidsReq_ += n;
  bytesSent_ += kBytesPerOid * n;
  return {};
}

void Client::countAnswer(size_t m) {
  ++responses_;
  oidsRecv_ += m;
  bytesRecv_ += kBytesPerOid * m;
}

base::Result<std::vector<Varbind>> Client::getOrNext(const base::Context& ctx,
                                                     const std::vector<std::string>& oids, bool next) {
  if (base::Error err = beginRequest(ctx, oids.size()); !err.ok()) return err;
  auto resp = next ? session_->GetNext(ctx, oids) : session_->Get(ctx, oids);
  if (!resp.ok()) return resp.error();
  // Counted before the status is looked at: an answer that reports an error is still a response
  // received.
  countAnswer(resp->Varbinds.size());
  // Must precede checkAnswer: a TooBig answer carries no varbinds and would otherwise be reported
  // as a mismatch instead of the agent's error.
  if (resp->ErrorStatus != 0) {
    return ProtocolError{next ? "GETNEXT" : "GET", resp->ErrorStatus, resp->ErrorIndex}.ToError();
  }
  if (base::Error err = checkAnswer(next, oids, resp->Varbinds); !err.ok()) return err;
  return std::move(resp->Varbinds);
}

base::Result<std::vector<Varbind>> Client::Get(const base::Context& ctx,
                                               const std::vector<std::string>& oids) {
  return getOrNext(ctx, oids, false);
}

base::Result<std::vector<Varbind>> Client::GetNext(const base::Context& ctx,
                                                   const std::vector<std::string>& oids) {
  return getOrNext(ctx, oids, true);
}

base::Error Client::forEachBatch(size_t n, const std::function<base::Error(size_t, size_t)>& part) const {
  const size_t batch = static_cast<size_t>(cfg_.MaxOidsPerGetBatch);
  // With 25 OIDs and a batch of 10 the parts are [0,10), [10,20) and [20,25). An empty list
  // succeeds without checking the cap, and the first error ends the loop.
  for (size_t start = 0; start < n; start += batch) {
    // The cap is the client's: batches of earlier calls count too, so a
    // caller splitting a long list into calls is bounded all the same.
    if (base::Error err = checkRequestCap(); !err.ok()) return err;
    if (base::Error err = part(start, std::min(n, start + batch)); !err.ok()) return err;
  }
  return {};
}

BatchedResult Client::GetBatched(const base::Context& ctx, const std::vector<std::string>& oids) {
  BatchedResult out;
  // Varbinds of the batches before a failure stay in the result, so a non-empty list does not mean
  // success; look at Err. As each batch is checked against its names, Varbinds[i] answers oids[i].
  out.Err = forEachBatch(oids.size(), [&](size_t start, size_t end) -> base::Error {
    std::vector<std::string> part(oids.begin() + static_cast<std::ptrdiff_t>(start),
                                  oids.begin() + static_cast<std::ptrdiff_t>(end));
    auto got = Get(ctx, part);
    if (!got.ok()) return got.error();
    out.Varbinds.insert(out.Varbinds.end(), std::make_move_iterator(got->begin()),
                        std::make_move_iterator(got->end()));
    return {};
  });
  return out;
}

base::Error Client::GetBatchedOids(const base::Context& ctx, std::span<const ::snmp::Oid> oids,
                                   const EngineVarbindHandler& fn) {
  return forEachBatch(oids.size(), [&](size_t start, size_t end) -> base::Error {
    std::span<const ::snmp::Oid> part = oids.subspan(start, end - start);
    if (base::Error err = beginRequest(ctx, part.size()); !err.ok()) return err;
    // answer_ is overwritten by each batch, so handlers must copy what they want to keep and must
    // not call GetBatchedOids on this client again from within fn.
    if (base::Error err = session_->GetOids(ctx, part, answer_); !err.ok()) return err;
    countAnswer(answer_.varbinds.size());
    if (answer_.error_status != 0)
      return ProtocolError{"GET", answer_.error_status, answer_.error_index}.ToError();
    if (base::Error err = checkAnswer(part, answer_.varbinds); !err.ok()) return err;
    // The whole batch has been checked by now, so no handler sees part of a mismatched answer.
    // Positions refer to the full list: i = 3 in the batch starting at 10 is reported as 13.
    for (size_t i = 0; i < part.size(); ++i) fn(start + i, answer_.varbinds[i]);
    return {};
  });
}

base::Error RunnerClient::GetBatchedOids(const base::Context& ctx, std::span<const ::snmp::Oid> oids,
                                         const EngineVarbindHandler& fn) {
  BatchedResult got = GetBatched(ctx, OidTexts(oids));
  // Runs even when GetBatched failed, so the varbinds gathered before the error reach fn before
  // the error is returned. The index serves as the position because the batches are joined in
  // request order from 0.
  for (size_t i = 0; i < got.Varbinds.size(); ++i) fn(i, ToEngineVarbind(got.Varbinds[i]));
  return got.Err;
}

base::Result<SnmpPacket> Client::sendBulk(const base::Context& ctx, const std::vector<std::string>& oids,
                                          uint8_t nonRepeaters, uint32_t maxRepetitions) {
  // Needed although takeTokens also gets the context: without a rate limit that call returns at
  // once and would not notice a cancellation.
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (base::Error err = takeTokens(ctx, oids.size()); !err.ok()) return err;
  // Bytes and PDUs are counted for each GETBULK, but requests_ and oidsReq_ are left to the
  // caller, which counts a whole walk as one request.
  bytesSent_ += kBytesPerOid * oids.size();
  ++pdus_;
  return session_->GetBulk(ctx, oids, nonRepeaters, maxRepetitions);
}

base::Error Client::BulkWalk(const base::Context& ctx, std::string_view root, const VarbindHandler& fn) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  // Checked once per walk. Further GETBULK passes do not raise requests_, so this cap does not
  // stop a walk already under way; MaxOidsPerWalk bounds that.
  if (base::Error err = checkRequestCap(); !err.ok()) return err;
  ++requests_;
  ++oidsReq_;
  // The trailing dot keeps siblings out: "1.3.6.1.20.1" starts with "1.3.6.1.2" but not with
  // "1.3.6.1.2.".
  const std::string prefix = std::string(StripLeadingDot(root)) + ".";
  std::vector<std::string> request{std::string(root)};
  const uint32_t reps = static_cast<uint32_t>(maxRepetitions());
  int64_t delivered = 0;
  // The last name delivered (initially the root): every varbind must pass it,
  // within an answer as well as across answers, or the walk could go round or
  // hand the callback a row twice.
  std::string last(StripLeadingDot(root));
  for (;;) {
    auto resp = sendBulk(ctx, request, 0, reps);
    if (!resp.ok()) return resp.error();
    if (resp->ErrorStatus != 0)
      return ProtocolError{"BulkWalk", resp->ErrorStatus, resp->ErrorIndex}.ToError();
    const std::vector<Varbind>& vbs = resp->Varbinds;
    // An answer without varbinds offers no name to continue from, so the walk ends here as a
    // success.
    if (vbs.empty()) break;
    bool ended = false;
    for (const Varbind& vb : vbs) {
      // An exception such as endOfMibView carries no value, so it ends the walk and is not handed
      // to the callback.
      if (IsExceptionType(vb.Type)) {
        ended = true;
        break;
      }
      // Must come before the subtree test: the first request names the root, which lies outside
      // its own prefix, so an agent echoing it would otherwise look like a normal end.
      if (vb.Name == request[0]) return notIncreasing(vb.Name);
      // GETBULK reads on past the end of a subtree; the first name outside it ends the walk and
      // the rest of the answer is dropped.
      if (!InSubtree(vb.Name, prefix)) {
        ended = true;
        break;
      }
      if (!OidLess(last, vb.Name)) return notIncreasing(vb.Name);
      // Checked for each varbind, so a cancellation takes effect in the middle of a large answer
      // too.
      if (base::Error err = ctx.Err(); !err.ok()) return err;
      // With a cap of 100 the callback gets 100 varbinds and the 101st fails the walk, before
      // being counted as received. Without a cap `delivered` stays 0.
      if (cfg_.MaxOidsPerWalk > 0 && ++delivered > cfg_.MaxOidsPerWalk)
        return walkLimitError(root, cfg_.MaxOidsPerWalk);
      ++oidsRecv_;
      bytesRecv_ += kBytesPerOid;
      if (base::Error err = fn(vb); !err.ok()) return err;
      last = StripLeadingDot(vb.Name);
    }
    if (ended) break;
    // Reached only when every varbind of the answer was delivered, so the last one is the furthest
    // name and the next pass continues right after it.
    request[0] = vbs.back().Name;
  }
  // One response per walk, however many PDUs it took; the error returns above skip it, so a failed
  // walk shows as a request without a response.
  ++responses_;
  return {};
}

base::Error Client::WalkTable(const base::Context& ctx, std::string_view root, const RowHandler& fn) {
  return BulkWalk(ctx, root, [&](const Varbind& vb) {
    // A name that yields no key is skipped silently, though BulkWalk has already counted it.
    // RowHandler returns nothing, so a row cannot stop the walk.
    if (auto key = RowIndexFromName(vb.Name, root)) fn(*key, vb);
    return base::Error();
  });
}

base::Error Client::WalkTableSuffix(const base::Context& ctx, std::string_view root,
                                    const SuffixRowHandler& fn) {
  return BulkWalk(ctx, root, [&](const Varbind& vb) {
    // The key lives only for this call; a handler that stores it needs its own copy.
    if (auto key = RowSuffixFromName(vb.Name, root)) fn(*key, vb);
    return base::Error();
  });
}

base::Error Client::WalkTableOffsetKey(const base::Context& ctx, std::string_view root, int offset,
                                       const RowHandler& fn) {
  return BulkWalk(ctx, root, [&](const Varbind& vb) {
    // The key is taken from the full name and `offset` without regard to `root`, so a caller
    // changing one has to check the other.
    if (auto key = OidOffsetKeyFromPdu(vb.Name, offset)) fn(*key, vb);
    return base::Error();
  });
}

base::Error Client::WalkTableHashed(const base::Context& ctx, std::string_view root, int start,
                                    const RowHandler& fn) {
  return BulkWalk(ctx, root, [&](const Varbind& vb) {
    // Keys have 32 bits while a row index may span many numbers, so distinct rows can end up with
    // the same key.
    if (auto key = OidHashFromPdu(vb.Name, start)) fn(*key, vb);
    return base::Error();
  });
}

}  // namespace inventory_agent::collectors::snmp
