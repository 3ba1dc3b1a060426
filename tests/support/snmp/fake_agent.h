// FakeAgent: an in-memory SNMP agent behind the client's SnmpSession seam.
//
// It answers GET, GETNEXT and GETBULK from a sorted table of varbinds exactly as
// RFC 3416 prescribes (repetitions interleaved, EndOfMibView past the end), can
// refuse large GETBULK answers with TooBig, and replays scripted answers first
// when a test queues them. Every request is logged. Like the engine, it refuses
// every call, Connect included, once the caller's context has ended. The
// agent's state is shared with the test through a shared_ptr, since the client
// owns the session. FakeAgentFactory (client_factories.h) hands collectors
// clients over it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/inventory_agent/collectors/snmp/oid_util.h"
#include "plugins/inventory_agent/collectors/snmp/session_iface.h"

namespace inventory_agent::collectors::snmp::testing {

struct OidOrder {
  bool operator()(const std::string& a, const std::string& b) const { return OidLess(a, b); }
};

struct Request {
  std::string op;  // GET, GETNEXT, GETBULK
  std::vector<std::string> oids;
  uint8_t nonRepeaters = 0;
  uint32_t maxRepetitions = 0;
};

struct AgentState {
  std::map<std::string, Varbind, OidOrder> mib;  // keyed by name without leading dot
  std::deque<base::Result<SnmpPacket>> script;   // answers given before the MIB is consulted
  size_t tooBigAbove = 0;                        // GETBULK answers with more varbinds get TooBig
  std::vector<Request> log;
  std::string engineId;
  base::Error connectError;  // what Connect returns
  int connects = 0;
  PacketDrops drops;  // what the engine would report as discarded

  // Adds a row; values default to an Integer holding the last component.
  void Add(const std::string& name, VarbindValue value = {}, uint8_t type = 0x02) {
    if (std::holds_alternative<std::monostate>(value)) value = int64_t(mib.size());
    mib[name] = Varbind{std::move(value), "." + name, type};
  }
  // Adds rows root.1 .. root.count.
  void AddColumn(const std::string& root, int count) {
    for (int i = 1; i <= count; ++i) Add(root + "." + std::to_string(i));
  }
  // The names under `root` in OID order, with leading dot.
  std::vector<std::string> Subtree(const std::string& root) const {
    std::vector<std::string> out;
    for (const auto& [k, vb] : mib) {
      if (k.starts_with(root + ".")) out.push_back(vb.Name);
    }
    return out;
  }
};

class FakeAgent final : public SnmpSession {
 public:
  explicit FakeAgent(std::shared_ptr<AgentState> s) : s_(std::move(s)) {}

  void Close() override {}
  base::Error Connect(const base::Context& ctx) override {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    ++s_->connects;
    return s_->connectError;
  }
  std::string EngineID() const override { return s_->engineId; }
  PacketDrops Dropped() const override { return s_->drops; }

  base::Result<SnmpPacket> Get(const base::Context& ctx, const std::vector<std::string>& oids) override {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    s_->log.push_back({"GET", oids, 0, 0});
    if (auto r = scripted()) return *r;
    SnmpPacket p;
    for (const auto& o : oids) {
      auto it = s_->mib.find(std::string(StripLeadingDot(o)));
      p.Varbinds.push_back(it != s_->mib.end() ? it->second
                                               : Varbind{{}, "." + std::string(StripLeadingDot(o)), 0x81});
    }
    return p;
  }

  base::Result<SnmpPacket> GetNext(const base::Context& ctx, const std::vector<std::string>& oids) override {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    s_->log.push_back({"GETNEXT", oids, 0, 0});
    if (auto r = scripted()) return *r;
    SnmpPacket p;
    for (const auto& o : oids) p.Varbinds.push_back(next(std::string(StripLeadingDot(o))));
    return p;
  }

  base::Result<SnmpPacket> GetBulk(const base::Context& ctx, const std::vector<std::string>& oids, uint8_t nr,
                                   uint32_t mr) override {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    s_->log.push_back({"GETBULK", oids, nr, mr});
    if (auto r = scripted()) return *r;
    SnmpPacket p;
    std::vector<std::string> cur;
    for (size_t i = 0; i < oids.size(); ++i) {
      std::string o(StripLeadingDot(oids[i]));
      if (i < nr) {
        p.Varbinds.push_back(next(o));
      } else {
        cur.push_back(o);
      }
    }
    for (uint32_t r = 0; r < mr && !cur.empty(); ++r) {
      for (auto& c : cur) {
        Varbind vb = next(c);
        if (vb.Type != 0x82) c = std::string(StripLeadingDot(vb.Name));
        p.Varbinds.push_back(std::move(vb));
      }
    }
    if (s_->tooBigAbove > 0 && p.Varbinds.size() > s_->tooBigAbove) return SnmpPacket{1, 0, {}};
    return p;
  }

 private:
  std::optional<base::Result<SnmpPacket>> scripted() {
    if (s_->script.empty()) return std::nullopt;
    auto r = std::move(s_->script.front());
    s_->script.pop_front();
    return r;
  }
  Varbind next(const std::string& o) const {
    auto it = s_->mib.upper_bound(o);
    if (it == s_->mib.end()) return Varbind{{}, "." + o, 0x82};
    return it->second;
  }
  std::shared_ptr<AgentState> s_;
};

}  // namespace inventory_agent::collectors::snmp::testing
