/*
 * Turns the identity file's bytes into an OvIdentity, stopping at the first error, so a caller
 * gets either a complete value or an error.
 */
#include "main/identity.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace agent_main {

base::Result<OvIdentity> ParseOvIdentity(std::string_view bytes) {
  base::Result<nlohmann::json> tree = base::ParseJsonTree(bytes);
  if (!tree.ok()) return base::Wrapf(tree.error(), "identity: not valid JSON: {}", tree.error());
  const nlohmann::json& doc = *tree;
  if (!doc.is_object()) return base::Errorf("identity: not a JSON object");
  OvIdentity id;
  if (auto it = doc.find("agent_id"); it != doc.end() && !it->is_null()) {
    // The library counts unsigned numbers as integers too, hence the second test: a value stored
    // as signed, such as -5, is taken here, and an unsigned one must first pass the signed maximum
    // below. A fraction such as 1.5 fails both branches.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      id.agentId = it->get<int64_t>();
    } else if (it->is_number_unsigned() && it->get<uint64_t>() <= std::numeric_limits<int64_t>::max()) {
      id.agentId = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return base::Errorf("identity: agent_id is not a 64-bit integer");
    }
  }
  if (auto it = doc.find("agent_token"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return base::Errorf("identity: agent_token is not a string");
    id.agentToken = it->get<std::string>();
  }
  return id;
}

}  // namespace agent_main
