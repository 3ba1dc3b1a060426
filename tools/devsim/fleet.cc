/*
 * Builds the simulated devices from a Config and works out what each of them reports at a given
 * moment. Fleet::Build loads or reuses the recordings, derives the v3 master keys per group, fills
 * in the devices and sorts the groups, an order Find needs for its binary search. Per-device
 * variety comes from hashing the seed, so the same configuration gives the same picks and counter
 * rates on each run. Counter values are computed from the time since boot rather than stored, so
 * reading them changes nothing in the fleet.
 */
#include "fleet.h"

#include <algorithm>
#include <map>

#include "snmp/snmprec.h"

namespace devsim {

namespace {

uint64_t mix(uint64_t x) {  // splitmix64's finaliser: a well-spread hash of x
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A number in [0, 1) fixed by the seed, the device and a purpose.
double fraction(uint64_t seed, uint32_t index, uint64_t purpose) {
  // The shift leaves 53 bits, which a double holds exactly, so the quotient stays below 1. A
  // setting of 100 percent therefore picks every device and 0 picks none.
  return static_cast<double>(mix(mix(seed ^ purpose) + index) >> 11) / static_cast<double>(1ULL << 53);
}

// Purposes keep the draws for one device apart. ValueAt uses 0x100 and up, one per table position,
// so a new pick needs an unused number below that.
constexpr uint64_t kPickSilent = 1;
constexpr uint64_t kPickGarbage = 2;

std::string engineIdFor(const GroupConfig& g, uint32_t address) {
  // RFC 3411 format: enterprise (with the high bit set), format 5 (octets), then seed and address.
  std::string id = {'\x80', '\x01', '\x86', '\x9f', '\x05'};
  // Only the low 32 bits of the seed go in, high byte first. Addresses differ within a fleet, so
  // the ids do too.
  const uint64_t seed = g.seed;
  for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<char>((seed >> shift) & 0xff));
  for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<char>((address >> shift) & 0xff));
  return id;
}

// Whether a device keeps its boot instant (and so its engine time and counters) across a reload.
bool sameDevice(const Device& old, const Group& now) {
  // Recordings are compared by pointer, which works because loadRecording hands back the old
  // object when path and table are unchanged. A device at 3 boots stays up if engineBoots is 2 or
  // 3, and restarts if it is 4.
  const GroupConfig& a = old.group->cfg;
  const GroupConfig& b = now.cfg;
  return old.group->recording == now.recording && a.seed == b.seed && a.counterRate == b.counterRate &&
         b.engineBoots <= old.boots;
}

using Recordings = std::map<std::string, std::shared_ptr<const Recording>>;

base::Result<std::shared_ptr<const Recording>> loadRecording(const std::string& path, const Fleet* previous,
                                                             const std::vector<const Group*>& oldGroups,
                                                             Recordings& loaded) {
  // Groups naming the same path share one table and the file is read once per build. The next
  // build reads it again, since its content may have changed under the same path.
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  auto table = snmp::LoadSnmprec(path);
  if (!table.ok()) return table.error();
  std::shared_ptr<const Recording> rec;
  if (previous != nullptr) {
    for (const Group* g : oldGroups)
      if (g->recording->path == path && g->recording->table == *table) rec = g->recording;
  }
  if (!rec) rec = std::make_shared<Recording>(Recording{path, std::move(*table)});
  loaded[path] = rec;
  return rec;
}

}  // namespace

int32_t Device::EngineTime(Clock::time_point now) const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - bootedAt).count();
  // Stays at INT32_MAX once reached instead of going negative.
  return static_cast<int32_t>(std::min<int64_t>(s, INT32_MAX));
}

// `at` must be a valid table position, and `now` must not be earlier than bootedAt.
snmp::Value Device::ValueAt(size_t at, Clock::time_point now) const {
  snmp::Value v = group->recording->table[at].value;
  if (v.type != snmp::Type::kCounter32 && v.type != snmp::Type::kCounter64) return v;
  const double rate = group->cfg.counterRate;
  if (rate <= 0) return v;
  // Each counter of each device runs at its own rate, from half to one and a half times the
  // group's, so deltas differ between interfaces and devices but repeat run after run.
  const double own = rate * (0.5 + fraction(group->cfg.seed, index, 0x100 + at));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - bootedAt).count();
  // With a group rate of 1000 and a fraction of 0.25, the counter runs at 750 per second and has
  // gained 1875 after 2500 ms.
  const auto inc = static_cast<uint64_t>(own * static_cast<double>(ms) / 1000.0);
  v.uint += inc;
  // Wraps as a 32-bit counter does: 4294967290 plus 10 reads 4.
  if (v.type == snmp::Type::kCounter32) v.uint &= 0xffffffffULL;
  return v;
}

base::Result<std::shared_ptr<const Fleet>> Fleet::Build(const Config& cfg, const Fleet* previous,
                                                        Clock::time_point now) {
  std::shared_ptr<Fleet> fleet(new Fleet());
  fleet->port_ = cfg.port;
  std::vector<const Group*> oldGroups;
  if (previous != nullptr)
    for (const auto& g : previous->groups_) oldGroups.push_back(g.get());
  Recordings loaded;
  for (const GroupConfig& gc : cfg.groups) {
    auto group = std::make_unique<Group>();
    group->cfg = gc;
    auto rec = loadRecording(gc.recording, previous, oldGroups, loaded);
    if (!rec.ok()) return base::Wrapf(rec.error(), "group \"{}\": {}", gc.name, rec.error());
    group->recording = *rec;
    if (gc.v3) {
      auto master = std::make_shared<snmp::UsmKeys::MasterKeys>();
      if (gc.v3->level != snmp::SecurityLevel::kNoAuthNoPriv)
        master->auth = snmp::PasswordToKey(gc.v3->auth, gc.v3->auth_pass);
      if (gc.v3->level == snmp::SecurityLevel::kAuthPriv)
        master->priv = snmp::PasswordToKey(gc.v3->auth, gc.v3->priv_pass);
      group->master = std::move(master);
    }
    // Sized once and never grown afterwards, so pointers to the devices stay valid. The Group
    // itself sits behind a unique_ptr, so d.group survives the sort below.
    group->devices.resize(gc.count);
    for (uint32_t i = 0; i < gc.count; ++i) {
      Device& d = group->devices[i];
      d.group = group.get();
      d.address = gc.firstAddress + i;
      d.index = i;
      d.silent = fraction(gc.seed, i, kPickSilent) * 100 < gc.silentPercent;
      // Silence wins over garbage: with both at 50 percent, about a quarter of the devices answer
      // garbage.
      d.garbage = !d.silent && fraction(gc.seed, i, kPickGarbage) * 100 < gc.garbagePercent;
      d.engineId = engineIdFor(gc, d.address);
      d.boots = gc.engineBoots;
      d.bootedAt = now;
      const Device* old = previous != nullptr ? previous->Find(d.address) : nullptr;
      if (old != nullptr && sameDevice(*old, *group)) {
        d.boots = old->boots;
        d.bootedAt = old->bootedAt;
      }
    }
    fleet->deviceCount_ += gc.count;
    fleet->groups_.push_back(std::move(group));
  }
  std::sort(fleet->groups_.begin(), fleet->groups_.end(),
            [](const auto& a, const auto& b) { return a->cfg.firstAddress < b->cfg.firstAddress; });
  return std::shared_ptr<const Fleet>(std::move(fleet));
}

const Device* Fleet::Find(uint32_t address) const {
  auto it = std::upper_bound(groups_.begin(), groups_.end(), address,
                             [](uint32_t a, const auto& g) { return a < g->cfg.firstAddress; });
  if (it == groups_.begin()) return nullptr;
  const Group& g = **(it - 1);
  const uint32_t offset = address - g.cfg.firstAddress;
  return offset < g.devices.size() ? &g.devices[offset] : nullptr;
}

}  // namespace devsim
