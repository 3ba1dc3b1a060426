// The SNMP query client: the one place where the agent talks SNMP to a device.
//
// A collection run builds one client for one device with NewClient (nothing is
// contacted yet) or through a ClientFactory it was handed, calls Connect, then any mix of Get, GetNext,
// GetBatched (GET in batches of MaxOidsPerGetBatch), BulkWalk (one subtree), the table walks with row keys,
// and BulkWalkColumns (many columns of one table in one GETBULK per pass), asks Finalize for the run's
// QueryMetadata and Closes it. The client adds to the engine session: batching, the two walk algorithms, caps
// on requests and on varbinds per walk, a byte-rate limit, and request, response, OID and byte accounting
// (every OID is estimated at 40 bytes). The request cap is the client's: every walk, column batch and GET
// batch is checked against the requests this client has counted so far.
//
// Every call takes the caller's context, Connect included (name resolution and
// SNMPv3 discovery), and nothing keeps a context between calls.
//
// Errors: engine errors come back unchanged (base::Is finds the engine's
// sentinels, see ClassifySnmpError); an agent error status becomes a
// ProtocolError text wrapping ErrAgentStatus; a GET answer that does not bind exactly the names asked
// for fails; a walk whose names do not rise with every varbind fails as "not
// increasing"; caps give "snmp: max requests exceeded (N)" or an error
// wrapping ErrWalkLimitExceeded; a cancelled context ends every operation at
// its next check with the context's own error.
//
// Threads: a client belongs to one collection run on one thread and has no
// locks. Collectors use it through the RunnerClient interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/limiter.h"
#include "plugins/inventory_agent/collectors/snmp/query_metadata.h"
#include "plugins/inventory_agent/collectors/snmp/session_iface.h"
#include "plugins/inventory_agent/collectors/snmp/varbind.h"

namespace inventory_agent::collectors::snmp {

inline constexpr uint64_t kBytesPerOid = 40;
inline constexpr uint16_t kDefaultSnmpPort = 161;
inline constexpr int kFallbackMaxRepetitions = 10;

// SNMPv3 user-based security credentials (texts compared case-insensitively).
struct SnmpV3Config {
  std::string SecurityLevel;  // noAuthNoPriv | authNoPriv | authPriv (or snake_case forms)
  std::string SecurityName;
  std::string ContextName;
  std::string AuthProtocol;  // SHA256 | SHA384 | SHA512
  std::string AuthPass;
  std::string PrivProtocol;  // AES128 | AES192 | AES256
  std::string PrivPass;
};

struct ClientConfig {
  std::string Target;
  uint16_t Port = 0;      // 0 means 161
  std::string Version;    // "", "2c", "v2c" or "3", "v3"
  std::string Community;  // SNMPv2c
  std::optional<SnmpV3Config> V3;
  base::Duration Timeout{0};  // per attempt; not positive keeps the engine's default
  int Retries = 0;
  int MaxOidsPerGetBatch = 0;      // must be > 0
  int MaxRepetitions = 0;          // not positive means 10
  int MaxRepeatingOidsPerPdu = 0;  // must be > 0; 1 walks columns one at a time
  int MaxRequests = 0;             // 0 or less: no cap
  int MaxOidsPerWalk = 0;          // 0 or less: no cap
  int64_t RateLimitBps = 0;        // 0 or less: unlimited
};

using VarbindHandler = std::function<base::Error(const Varbind&)>;
using RowHandler = std::function<void(uint32_t key, const Varbind&)>;
using SuffixRowHandler = std::function<void(const std::string& key, const Varbind&)>;

// One column of a multi-column walk: a table column that is walked, or a scalar
// (IsNonRepeater) fetched once. A handler error aborts the walk.
struct Column {
  std::string Root;  // without leading dot
  VarbindHandler Handle;
  bool IsNonRepeater = false;
};

// "snmp: walk exceeded MaxOidsPerWalk"; the per-walk cap errors wrap it.
extern const base::Error ErrWalkLimitExceeded;

// "snmp: agent error status": every ProtocolError's error wraps it, so
// callers tell an agent's refusal from a failure to talk to it.
extern const base::Error ErrAgentStatus;

// An error status returned by the agent.
struct ProtocolError {
  std::string Op;  // GET, GETNEXT, BulkWalk or BulkWalkColumns
  int32_t Code = 0;
  int32_t Index = 0;

  // "snmp: <Op> error <status name> (index <Index>)"
  std::string Text() const;
  // An error with Text() that wraps ErrAgentStatus.
  base::Error ToError() const { return base::Error::Wrap(ErrAgentStatus, Text()); }
};
// NoError, TooBig, ... InconsistentName; "SNMPError(<code>)" beyond.
std::string ErrorStatusName(int32_t code);

// One answered varbind of GetBatchedOids, with its position in the request list.
using EngineVarbindHandler = std::function<void(size_t pos, const ::snmp::Varbind&)>;

// Varbinds gathered by GetBatched, with the error that stopped it (if any).
struct BatchedResult {
  std::vector<Varbind> Varbinds;
  base::Error Err;
};

class RunnerClient {
 public:
  virtual ~RunnerClient() = default;
  virtual base::Error BulkWalk(const base::Context& ctx, std::string_view root, const VarbindHandler& fn) = 0;
  virtual base::Error BulkWalkColumns(const base::Context& ctx, const std::vector<Column>& columns) = 0;
  virtual void Close() = 0;
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual std::string EngineID() const = 0;
  virtual QueryMetadata Finalize(const QueryStatus& status, const base::Error& err) = 0;
  virtual base::Result<std::vector<Varbind>> Get(const base::Context& ctx,
                                                 const std::vector<std::string>& oids) = 0;
  virtual BatchedResult GetBatched(const base::Context& ctx, const std::vector<std::string>& oids) = 0;
  // GetBatched of engine OIDs, for callers whose request lists are fixed: the
  // same batches, cap, accounting and errors, but every answered varbind goes
  // to `fn` in the engine's form as its batch arrives (varbinds of the batches
  // before a failure included), and nothing is kept. The default goes through
  // GetBatched's text form.
  virtual base::Error GetBatchedOids(const base::Context& ctx, std::span<const ::snmp::Oid> oids,
                                     const EngineVarbindHandler& fn);
  virtual base::Result<std::vector<Varbind>> GetNext(const base::Context& ctx,
                                                     const std::vector<std::string>& oids) = 0;
  virtual base::Error WalkTable(const base::Context& ctx, std::string_view root, const RowHandler& fn) = 0;
  virtual base::Error WalkTableHashed(const base::Context& ctx, std::string_view root, int start,
                                      const RowHandler& fn) = 0;
  virtual base::Error WalkTableOffsetKey(const base::Context& ctx, std::string_view root, int offset,
                                         const RowHandler& fn) = 0;
  virtual base::Error WalkTableSuffix(const base::Context& ctx, std::string_view root,
                                      const SuffixRowHandler& fn) = 0;
};

class Client final : public RunnerClient {
 public:
  base::Error BulkWalk(const base::Context& ctx, std::string_view root, const VarbindHandler& fn) override;
  base::Error BulkWalkColumns(const base::Context& ctx, const std::vector<Column>& columns) override;
  void Close() override;
  base::Error Connect(const base::Context& ctx) override;
  std::string EngineID() const override;
  QueryMetadata Finalize(const QueryStatus& status, const base::Error& err) override;
  base::Result<std::vector<Varbind>> Get(const base::Context& ctx,
                                         const std::vector<std::string>& oids) override;
  BatchedResult GetBatched(const base::Context& ctx, const std::vector<std::string>& oids) override;
  base::Error GetBatchedOids(const base::Context& ctx, std::span<const ::snmp::Oid> oids,
                             const EngineVarbindHandler& fn) override;
  base::Result<std::vector<Varbind>> GetNext(const base::Context& ctx,
                                             const std::vector<std::string>& oids) override;
  base::Error WalkTable(const base::Context& ctx, std::string_view root, const RowHandler& fn) override;
  base::Error WalkTableHashed(const base::Context& ctx, std::string_view root, int start,
                              const RowHandler& fn) override;
  base::Error WalkTableOffsetKey(const base::Context& ctx, std::string_view root, int offset,
                                 const RowHandler& fn) override;
  base::Error WalkTableSuffix(const base::Context& ctx, std::string_view root,
                              const SuffixRowHandler& fn) override;

  const ClientConfig& config() const { return cfg_; }
  // GET, GETNEXT and GETBULK PDUs handed to the session (TooBig retries
  // included); the accounting counts walks and batches instead.
  uint64_t PdusSent() const { return pdus_; }

 private:
  friend base::Result<std::unique_ptr<Client>> NewClientWithSession(const ClientConfig&,
                                                                    std::unique_ptr<SnmpSession>,
                                                                    const base::TimeSource&);
  struct ColumnState;

  Client(ClientConfig cfg, std::unique_ptr<SnmpSession> session, const base::TimeSource& time);

  int maxRepetitions() const;
  base::Error checkRequestCap() const;
  base::Error takeTokens(const base::Context& ctx, uint64_t oids);
  // The accounting of one GET or GETNEXT: the tokens and counts of a request
  // of n OIDs before it is sent, those of an answer of m varbinds after.
  base::Error beginRequest(const base::Context& ctx, size_t n);
  void countAnswer(size_t m);
  // Calls part(start, end) for each GET batch of a list of n OIDs, after the request cap.
  base::Error forEachBatch(size_t n, const std::function<base::Error(size_t, size_t)>& part) const;
  base::Result<std::vector<Varbind>> getOrNext(const base::Context& ctx, const std::vector<std::string>& oids,
                                               bool next);
  base::Result<SnmpPacket> sendBulk(const base::Context& ctx, const std::vector<std::string>& oids,
                                    uint8_t nonRepeaters, uint32_t maxRepetitions);
  // BulkWalkColumns steps (walk_columns.cc).
  base::Error fetchScalars(const base::Context& ctx, const std::vector<const Column*>& scalars);
  base::Error runBatch(const base::Context& ctx, const std::vector<const Column*>& columns,
                       const std::vector<const Column*>& scalars, int& maxReps);
  base::Error deliver(ColumnState& col, const Varbind& vb);

  ClientConfig cfg_;
  std::unique_ptr<SnmpSession> session_;
  const base::TimeSource& time_;
  std::optional<TokenBucket> limiter_;
  uint64_t requests_ = 0;
  uint64_t responses_ = 0;
  uint64_t oidsReq_ = 0;
  uint64_t oidsRecv_ = 0;
  uint64_t bytesSent_ = 0;
  uint64_t bytesRecv_ = 0;
  uint64_t pdus_ = 0;
  ::snmp::Response answer_;  // GetBatchedOids' engine answer, reused between batches
  std::chrono::system_clock::time_point startedAt_{};
  std::chrono::system_clock::time_point completedAt_{};
};

// Checks the settings and builds the client and its engine session; the device
// is contacted only by Connect. `env` gives the client and its engine their
// clock and their way to the network (the real ones by default).
base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& cfg, const ::snmp::SessionEnv& env = {});

// The seam through which collectors obtain their clients: production code
// hands them DefaultClientFactory(); tests hand them a factory over an
// in-memory agent or a scripted transport (tests/support/snmp/).
using ClientFactory = std::function<base::Result<std::unique_ptr<RunnerClient>>(const ClientConfig&)>;
// NewClient with the real clock and network.
ClientFactory DefaultClientFactory();
// The same over a given session (tests pass an in-memory agent); `time` (which
// must outlive the client) paces the rate limit and stamps the statistics.
base::Result<std::unique_ptr<Client>> NewClientWithSession(
    const ClientConfig& cfg, std::unique_ptr<SnmpSession> session,
    const base::TimeSource& time = base::RealTimeSource());
// The engine session settings NewClient derives from `cfg` (version, security,
// port default); fails with the construction error texts.
base::Result<::snmp::SessionParams> SessionParamsFromConfig(const ClientConfig& cfg);

}  // namespace inventory_agent::collectors::snmp
