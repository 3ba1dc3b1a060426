// The agent's identity file: one JSON object with the numeric `agent_id` and
// the secret `agent_token`. Other keys are ignored; a missing or null key keeps
// its default (0, empty). The token is a secret: nothing here prints it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent_main {

struct OvIdentity {
  int64_t agentId = 0;
  std::string agentToken;
};

// Decodes the file's bytes. `agent_id` must be a JSON integer that fits a
// signed 64-bit value and `agent_token` a string; anything else is an error.
base::Result<OvIdentity> ParseOvIdentity(std::string_view bytes);

}  // namespace agent_main
