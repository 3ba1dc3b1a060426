// SnmpSession: what the SNMP query client needs from an engine session.
//
// SnmpSessionAdapter implements it over the project's SNMP engine; unit tests
// implement it with a scripted responder. BindContext attaches the caller's
// context to the requests that follow, so the engine's waits end with it.
// Requests return the agent's answer (an error status in it is data) or the
// engine's error unchanged. A session is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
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

class SnmpSession {
 public:
  virtual ~SnmpSession() = default;
  virtual void BindContext(const base::Context& ctx) = 0;
  virtual void Close() = 0;
  virtual base::Error Connect() = 0;
  virtual std::string EngineID() const = 0;
  virtual base::Result<SnmpPacket> Get(const std::vector<std::string>& oids) = 0;
  virtual base::Result<SnmpPacket> GetNext(const std::vector<std::string>& oids) = 0;
  virtual base::Result<SnmpPacket> GetBulk(const std::vector<std::string>& oids, uint8_t nonRepeaters,
                                           uint32_t maxRepetitions) = 0;
};

// The engine session behind the client. Connect opens it (resolving the
// target, and for SNMPv3 discovering the agent's engine); Close releases the
// socket and is a no-op when nothing is open.
class SnmpSessionAdapter final : public SnmpSession {
 public:
  explicit SnmpSessionAdapter(::snmp::SessionParams params);
  ~SnmpSessionAdapter() override;

  void BindContext(const base::Context& ctx) override { ctx_ = ctx; }
  void Close() override;
  base::Error Connect() override;
  std::string EngineID() const override;
  base::Result<SnmpPacket> Get(const std::vector<std::string>& oids) override;
  base::Result<SnmpPacket> GetNext(const std::vector<std::string>& oids) override;
  base::Result<SnmpPacket> GetBulk(const std::vector<std::string>& oids, uint8_t nonRepeaters,
                                   uint32_t maxRepetitions) override;

 private:
  enum class Op { kGet, kGetNext, kGetBulk };
  base::Result<SnmpPacket> request(Op op, const std::vector<std::string>& oids, uint8_t nonRepeaters,
                                   uint32_t maxRepetitions);

  ::snmp::SessionParams params_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<::snmp::Session> session_;
  std::vector<::snmp::Oid> oids_;   // request OIDs, reused between requests
  ::snmp::Response response_;       // engine answer, reused between requests
};

// Converts one engine varbind into the client's form.
Varbind FromEngineVarbind(const ::snmp::Varbind& vb);

}  // namespace inventory_agent::collectors::snmp
