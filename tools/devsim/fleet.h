// Fleet: the devices devsim plays, built from a Config, immutable once built.
//
// Devices of one group share the group's recording (one parsed, sorted table); what differs per
// device is its address, engine id, boots and boot instant, its counter rates (derived from the
// group's seed and the device's index) and whether it was picked to stay silent or answer
// garbage. Building from the previous fleet keeps every unchanged device's boot instant and
// counters, reuses unchanged recordings, and reboots a device whose engineBoots went up.
//
// Threads: a built Fleet is read by every worker at once and never changed; a reload builds a
// new one and the server swaps it in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "config.h"
#include "snmp/usm.h"
#include "snmp/value.h"

namespace devsim {

using Clock = std::chrono::steady_clock;

// One recording's table, with the positions of its counters.
struct Recording {
  std::string path;
  std::vector<snmp::Varbind> table;  // sorted by OID
};

struct Group;

struct Device {
  const Group* group = nullptr;
  uint32_t address = 0;
  uint32_t index = 0;  // within the group
  bool silent = false;
  bool garbage = false;
  std::string engineId;
  int32_t boots = 1;
  Clock::time_point bootedAt;  // engine time and counters run from here

  // Seconds since boot, the engine time of SNMPv3.
  int32_t EngineTime(Clock::time_point now) const;
  // The recorded value at `at` in the table, with counters advanced to `now`.
  snmp::Value ValueAt(size_t at, Clock::time_point now) const;
};

struct Group {
  GroupConfig cfg;
  std::shared_ptr<const Recording> recording;
  // The v3 user's keys before localisation, made once per group (null without v3).
  std::shared_ptr<const snmp::UsmKeys::MasterKeys> master;
  std::vector<Device> devices;
};

class Fleet {
 public:
  // Builds the fleet for `cfg`; `previous` (may be null) supplies recordings and device state
  // to keep. Fails on an unreadable or malformed recording.
  static base::Result<std::shared_ptr<const Fleet>> Build(const Config& cfg, const Fleet* previous,
                                                          Clock::time_point now);

  // The device at `address` (host byte order), or null.
  const Device* Find(uint32_t address) const;
  size_t deviceCount() const { return deviceCount_; }
  uint16_t port() const { return port_; }

 private:
  Fleet() = default;
  std::vector<std::unique_ptr<Group>> groups_;  // sorted by first address
  size_t deviceCount_ = 0;
  uint16_t port_ = 0;
};

}  // namespace devsim
