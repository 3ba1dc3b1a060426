// SnmpSession: what the SNMP query client needs from an engine session.
//
// SnmpSessionAdapter implements it over the project's SNMP engine; unit tests
// implement it with an in-memory agent. Every call takes the caller's context,
// Connect included (name resolution and SNMPv3 discovery), so the engine's
// waits end with it; no context is kept between calls. Requests return the
// agent's answer (an error status in it is data) or the engine's error
// unchanged. Dropped() counts the datagrams the engine discarded. A session is
// used by one thread at a time.
//
// GetOids is the GET of callers that hold engine OIDs (collections whose
// request lists are fixed): names and values stay in the engine's form, with
// no text in between. A session that speaks only text (a test agent) gets it
// through its text Get.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "plugins/inventory_agent/collectors/snmp/varbind.h"
#include "snmp/session.h"

namespace inventory_agent::collectors::snmp {

struct SnmpPacket {
  int32_t ErrorStatus = 0;
  int32_t ErrorIndex = 0;
  std::vector<Varbind> Varbinds;
};

// Datagrams the engine received and discarded, by why (see snmp::SessionStats).
struct PacketDrops {
  uint64_t Stray = 0;        // well-formed, but for no request in flight (late, duplicated)
  uint64_t Malformed = 0;    // not decodable
  uint64_t Unauthentic = 0;  // wrong community, digest, user, security level or time window

  friend bool operator==(const PacketDrops&, const PacketDrops&) = default;
};

class SnmpSession {
 public:
  virtual ~SnmpSession() = default;
  virtual void Close() = 0;
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual std::string EngineID() const = 0;
  virtual base::Result<SnmpPacket> Get(const base::Context& ctx, const std::vector<std::string>& oids) = 0;
  virtual base::Result<SnmpPacket> GetNext(const base::Context& ctx,
                                           const std::vector<std::string>& oids) = 0;
  virtual base::Result<SnmpPacket> GetBulk(const base::Context& ctx, const std::vector<std::string>& oids,
                                           uint8_t nonRepeaters, uint32_t maxRepetitions) = 0;
  virtual PacketDrops Dropped() const = 0;
  // GET of `oids`; the answer fills `out`, reusing its storage.
  virtual base::Error GetOids(const base::Context& ctx, std::span<const ::snmp::Oid> oids,
                              ::snmp::Response& out);
};

// The engine session behind the client. Connect opens it (resolving the
// target, and for SNMPv3 discovering the agent's engine); Close releases the
// socket and is a no-op when nothing is open. `env` gives the engine its clock
// and its way to the network (tests pass a simulated clock and a scripted
// transport).
class SnmpSessionAdapter final : public SnmpSession {
 public:
  explicit SnmpSessionAdapter(::snmp::SessionParams params, ::snmp::SessionEnv env = {});
  ~SnmpSessionAdapter() override;

  void Close() override;
  base::Error Connect(const base::Context& ctx) override;
  std::string EngineID() const override;
  base::Result<SnmpPacket> Get(const base::Context& ctx, const std::vector<std::string>& oids) override;
  base::Result<SnmpPacket> GetNext(const base::Context& ctx, const std::vector<std::string>& oids) override;
  base::Result<SnmpPacket> GetBulk(const base::Context& ctx, const std::vector<std::string>& oids,
                                   uint8_t nonRepeaters, uint32_t maxRepetitions) override;
  PacketDrops Dropped() const override;
  base::Error GetOids(const base::Context& ctx, std::span<const ::snmp::Oid> oids,
                      ::snmp::Response& out) override;

 private:
  enum class Op { kGet, kGetNext, kGetBulk };
  base::Result<SnmpPacket> request(const base::Context& ctx, Op op, const std::vector<std::string>& oids,
                                   uint8_t nonRepeaters, uint32_t maxRepetitions);

  ::snmp::SessionParams params_;
  ::snmp::SessionEnv env_;
  std::unique_ptr<::snmp::Session> session_;
  std::vector<::snmp::Oid> oids_;  // request OIDs, reused between requests
  ::snmp::Response response_;      // engine answer, reused between requests
};

// Converts one engine varbind into the client's form.
Varbind FromEngineVarbind(const ::snmp::Varbind& vb);
// The reverse, for answers that arrive as text (a name that does not parse
// gives an empty name, a value of the wrong kind its type's zero).
::snmp::Varbind ToEngineVarbind(const Varbind& vb);
// Engine OIDs in the client's text form (no leading dot).
std::vector<std::string> OidTexts(std::span<const ::snmp::Oid> oids);

}  // namespace inventory_agent::collectors::snmp
