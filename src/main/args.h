// The agent's command line.
//
// ParseArgs reads the arguments after the program name with the usual flag
// rules: one or two leading dashes, "-name value" or "-name=value" for text and
// number flags, a bare "-name" for booleans (or "-name=true|false"). Parsing
// stops at the first argument that is not a flag, or after "--". "-h" and
// "-help" print the usage. Everything here is plain data and runs on the
// calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agent_main {

inline constexpr uint16_t kDefaultRpcPort = 4620;

struct Args {
  std::string configFileName;
  std::string ovIdentityFileName;
  std::string ovConfigFileName;
  bool version = false;
  uint16_t rpcPort = kDefaultRpcPort;
  bool rpcVerbose = false;
  std::string logFileName;
};

// What ParseArgs decided: either the parsed arguments, or an exit status
// (0 after -h/-help, 2 after a bad command line) with the usage already
// written to `err`.
struct ParsedArgs {
  std::optional<Args> args;
  int exitStatus = 0;
};

// `argv` holds the arguments after the program name; `program` is the name
// shown in the usage text.
ParsedArgs ParseArgs(const std::vector<std::string>& argv, std::string_view program, std::ostream& err);

// The usage text: one entry per flag, in registration order.
std::string Usage(std::string_view program);

}  // namespace agent_main
