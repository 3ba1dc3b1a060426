/*
 * Turns the JSON text of a configuration into checked GroupConfig values, or into the first error
 * found, worded with the place in the document it belongs to. LoadConfig reads the text and hands
 * it to ParseConfig, which runs parseGroup on each array element; parseGroup calls parseV3 for a
 * nested v3 object. These parsers read members through a Fields and then check what the values
 * mean. checkOverlap runs last, on finished groups, because its arithmetic needs address ranges
 * that parseGroup has already bounded. Fleet::Find in turn depends on the groups not overlapping.
 */
#include "config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"

namespace devsim {

namespace {

using nlohmann::json;

constexpr uint32_t kLoopbackFirst = 0x7f000000;
constexpr uint32_t kLoopbackLast = 0x7fffffff;

// Reads members of one JSON object, remembering which keys it used so unknown ones stand out.
class Fields {
 public:
  // Keeps a reference to `obj`, so the JSON value must outlive the Fields.
  Fields(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // Call this after each known key has gone through Get or Object: a key not asked for yet counts
  // as unknown.
  base::Error Unknown() const {
    for (const auto& [key, _] : obj_.items())
      if (!used_.contains(key)) return base::Errorf("{}: unknown key \"{}\"", where_, key);
    return {};
  }

  // A missing optional key leaves `out` as it was, which is how the defaults in GroupConfig and
  // Config stay in force. A present key of the wrong type is an error even when optional, and a
  // JSON null is a wrong type.
  template <typename T>
  base::Error Get(const char* key, T& out, bool required = false) {
    used_.insert(key);
    auto it = obj_.find(key);
    if (it == obj_.end())
      return required ? base::Errorf("{}: \"{}\" is required", where_, key) : base::Error{};
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return base::Errorf("{}: \"{}\" must be a string", where_, key);
      out = it->template get<std::string>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!it->is_number() || it->template get<double>() < 0)
        return base::Errorf("{}: \"{}\" must be a number not below 0", where_, key);
      out = it->template get<T>();
    } else {
      // The sign is tested first, since a negative number read as uint64_t would become a huge
      // one. The upper bound is the target type's: a port of 70000 is refused against 65535 rather
      // than cut to 4464.
      if (!it->is_number_integer() || it->template get<int64_t>() < 0 ||
          it->template get<uint64_t>() > std::numeric_limits<T>::max())
        return base::Errorf("{}: \"{}\" must be an integer from 0 to {}", where_, key,
                            std::numeric_limits<T>::max());
      out = it->template get<T>();
    }
    return {};
  }

  // Null means the key is absent; a JSON null still comes back as a valid pointer, so the caller
  // checks the type. The pointer leads into the document and lives no longer than it.
  const json* Object(const char* key) {
    used_.insert(key);
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  const std::string& where() const { return where_; }

 private:
  const json& obj_;
  std::string where_;
  std::set<std::string> used_;
};

base::Result<snmp::AuthProtocol> authProtocol(const std::string& name) {
  if (name == "SHA-256") return snmp::AuthProtocol::kSha256;
  if (name == "SHA-384") return snmp::AuthProtocol::kSha384;
  if (name == "SHA-512") return snmp::AuthProtocol::kSha512;
  return base::Errorf("unknown authProtocol \"{}\" (SHA-256, SHA-384 or SHA-512)", name);
}

base::Result<snmp::PrivProtocol> privProtocol(const std::string& name) {
  if (name == "AES-128") return snmp::PrivProtocol::kAes128;
  if (name == "AES-192") return snmp::PrivProtocol::kAes192;
  if (name == "AES-256") return snmp::PrivProtocol::kAes256;
  return base::Errorf("unknown privProtocol \"{}\" (AES-128, AES-192 or AES-256)", name);
}

base::Result<snmp::V3Params> parseV3(const json& obj, const std::string& where) {
  if (!obj.is_object()) return base::Errorf("{}: must be an object", where);
  Fields f(obj, where);
  snmp::V3Params v3;
  std::string auth, priv;
  // Each step runs only while there is no error, so the first one is returned and Unknown runs
  // only after all the keys were registered.
  base::Error err = f.Get("user", v3.user, true);
  if (err.ok()) err = f.Get("authProtocol", auth);
  if (err.ok()) err = f.Get("authKey", v3.auth_pass);
  if (err.ok()) err = f.Get("privProtocol", priv);
  if (err.ok()) err = f.Get("privKey", v3.priv_pass);
  if (err.ok()) err = f.Unknown();
  if (!err.ok()) return err;
  // The level climbs in steps: a named authProtocol gives kAuthNoPriv, and a privProtocol on top
  // of it gives kAuthPriv. With neither, the level V3Params starts with stays.
  if (!auth.empty()) {
    auto p = authProtocol(auth);
    if (!p.ok()) return base::Wrapf(p.error(), "{}: {}", where, p.error());
    v3.auth = *p;
    v3.level = snmp::SecurityLevel::kAuthNoPriv;
    if (v3.auth_pass.size() < 8) return base::Errorf("{}: \"authKey\" needs at least 8 characters", where);
  }
  if (!priv.empty()) {
    auto p = privProtocol(priv);
    if (!p.ok()) return base::Wrapf(p.error(), "{}: {}", where, p.error());
    if (auth.empty()) return base::Errorf("{}: \"privProtocol\" needs an \"authProtocol\"", where);
    v3.priv = *p;
    v3.level = snmp::SecurityLevel::kAuthPriv;
    if (v3.priv_pass.size() < 8) return base::Errorf("{}: \"privKey\" needs at least 8 characters", where);
  }
  return v3;
}

// Checks only the upper end; Get has already refused negative numbers.
base::Error percent(const std::string& where, const char* key, double v) {
  if (v > 100) return base::Errorf("{}: \"{}\" must be at most 100", where, key);
  return {};
}

base::Result<GroupConfig> parseGroup(const json& obj, const std::string& where,
                                     const std::filesystem::path& dir) {
  if (!obj.is_object()) return base::Errorf("{}: must be an object", where);
  Fields f(obj, where);
  GroupConfig g;
  std::string first;
  base::Error err = f.Get("name", g.name, true);
  if (err.ok()) err = f.Get("recording", g.recording, true);
  if (err.ok()) err = f.Get("count", g.count, true);
  if (err.ok()) err = f.Get("firstAddress", first, true);
  if (err.ok()) err = f.Get("community", g.community);
  if (err.ok()) err = f.Get("counterRate", g.counterRate);
  if (err.ok()) err = f.Get("latencyMs", g.latencyMs);
  if (err.ok()) err = f.Get("jitterMs", g.jitterMs);
  if (err.ok()) err = f.Get("lossPercent", g.lossPercent);
  if (err.ok()) err = f.Get("silentPercent", g.silentPercent);
  if (err.ok()) err = f.Get("garbagePercent", g.garbagePercent);
  if (err.ok()) err = f.Get("engineBoots", g.engineBoots);
  if (err.ok()) err = f.Get("maxResponseBytes", g.maxResponseBytes);
  if (err.ok()) err = f.Get("seed", g.seed);
  if (err.ok()) err = percent(where, "lossPercent", g.lossPercent);
  if (err.ok()) err = percent(where, "silentPercent", g.silentPercent);
  if (err.ok()) err = percent(where, "garbagePercent", g.garbagePercent);
  // Must come before Unknown, or a valid "v3" member would be reported as unknown.
  const json* v3 = f.Object("v3");
  if (err.ok()) err = f.Unknown();
  if (!err.ok()) return err;
  if (v3 != nullptr) {
    auto p = parseV3(*v3, where + ".v3");
    if (!p.ok()) return p.error();
    g.v3 = std::move(*p);
  }
  // An empty community string counts as none, so it needs a v3 user beside it.
  if (g.community.empty() && !g.v3) return base::Errorf("{}: needs a \"community\" or \"v3\"", where);
  if (g.count == 0) return base::Errorf("{}: \"count\" must be at least 1", where);
  if (g.maxResponseBytes < 484 || g.maxResponseBytes > 65507)
    return base::Errorf("{}: \"maxResponseBytes\" must be from 484 to 65507", where);
  in_addr a{};
  if (inet_pton(AF_INET, first.c_str(), &a) != 1)
    return base::Errorf("{}: bad \"firstAddress\" \"{}\"", where, first);
  g.firstAddress = ntohl(a.s_addr);
  if (g.firstAddress < kLoopbackFirst || g.firstAddress > kLoopbackLast)
    return base::Errorf("{}: \"firstAddress\" {} is not in 127.0.0.0/8", where, first);
  if (g.count - 1 > kLoopbackLast - g.firstAddress)
    return base::Errorf("{}: {} devices from {} run past 127.255.255.255", where, g.count, first);
  std::filesystem::path rec(g.recording);
  // Normalising gives one spelling per path, and loadRecording finds shared recordings by that
  // string. With the configuration in /etc/sim, "../rec/a.snmprec" becomes /etc/rec/a.snmprec.
  g.recording = (rec.is_absolute() ? rec : dir / rec).lexically_normal().string();
  return g;
}

// Sorts pointers, so the groups keep their configured order. After sorting, comparing neighbours
// is enough: if no group reaches the next one's start, none reaches a later one.
base::Error checkOverlap(const std::vector<GroupConfig>& groups) {
  std::vector<const GroupConfig*> sorted;
  for (const GroupConfig& g : groups) sorted.push_back(&g);
  std::sort(sorted.begin(), sorted.end(),
            [](const GroupConfig* a, const GroupConfig* b) { return a->firstAddress < b->firstAddress; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    const GroupConfig& prev = *sorted[i - 1];
    if (sorted[i]->firstAddress <= prev.firstAddress + (prev.count - 1))
      return base::Errorf("groups \"{}\" and \"{}\" share addresses", prev.name, sorted[i]->name);
  }
  return {};
}

}  // namespace

std::string AddressText(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

base::Result<Config> ParseConfig(const std::string& text, const std::string& path) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Errorf("{}: not a JSON object", path);
  Fields f(doc, path);
  Config cfg;
  base::Error err = f.Get("port", cfg.port);
  const json* groups = f.Object("groups");
  if (err.ok()) err = f.Unknown();
  if (!err.ok()) return err;
  if (groups == nullptr || !groups->is_array() || groups->empty())
    return base::Errorf("{}: \"groups\" must be a non-empty array", path);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  for (size_t i = 0; i < groups->size(); ++i) {
    auto g = parseGroup((*groups)[i], fmt::format("{}: groups[{}]", path, i), dir);
    if (!g.ok()) return g.error();
    cfg.groups.push_back(std::move(*g));
  }
  if (err = checkOverlap(cfg.groups); !err.ok()) return base::Wrapf(err, "{}: {}", path, err);
  return cfg;
}

base::Result<Config> LoadConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseConfig(*text, path);
}

}  // namespace devsim
