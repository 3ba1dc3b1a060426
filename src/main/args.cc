/*
 * Turns the agent's argument list into Args, or into an exit status with the usage written to the
 * caller's stream. One static flag table drives both parsing and the usage listing: an entry pairs
 * a name with a function that stores a text into its Args field and answers with an error text,
 * empty on success. ParseArgs walks the list through a step lambda that advances a shared index,
 * and the outcome of a step decides whether to go on, stop or print the usage. The first error
 * ends the walk, and the partly filled Args is dropped.
 */
#include "main/args.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <limits>
#include <utility>

namespace agent_main {
namespace {

// Selects the type word in the usage and whether a flag may take the next argument as its value. A
// kBool flag never does: "-version false" sets version to true, then parsing stops at "false".
enum class Kind { kText, kBool, kUint };

// One flag: its name, its kind, its help text, its default as shown in the
// usage (empty = not shown) and how a value is stored into Args.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  // Display text only; parsing never reads it. The "4620" given for rpc-port therefore has to be
  // kept equal to kDefaultRpcPort by hand.
  std::string_view shownDefault;
  // Stores `value`; returns an error text for a bad value, empty when stored.
  std::function<std::string(Args&, std::string_view value)> set;
};

// Accepts every text, the empty one included, so "-logger=" stores an empty name.
std::string setText(std::string& field, std::string_view value) {
  field.assign(value);
  return {};
}

// Matches whole words with exact case: "True" is accepted, "tRUE" and "yes" are not. The field
// keeps its old value on an error.
std::string setBool(bool& field, std::string_view value) {
  static constexpr std::pair<std::string_view, bool> kWords[] = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
  for (const auto& [word, v] : kWords) {
    if (value == word) {
      field = v;
      return {};
    }
  }
  return "parse error";
}

std::string setPort(uint16_t& field, std::string_view value) {
  uint64_t v = 0;
  const char* end = value.data() + value.size();
  // from_chars skips no blanks and takes no plus sign or base prefix, and for an unsigned type no
  // minus sign either, so "+80", "-1" and "0x50" are all parse errors.
  auto [ptr, ec] = std::from_chars(value.data(), end, v);
  // Leftover text is tested before the range. A number too big for 64 bits still moves ptr past
  // its digits, so twenty nines alone are out of range, but with a trailing "x" they are a parse
  // error. 70000 fits 64 bits and is caught by the port limit below.
  if (value.empty() || ec == std::errc::invalid_argument || ptr != end) return "parse error";
  if (ec == std::errc::result_out_of_range || v > std::numeric_limits<uint16_t>::max())
    return "value out of range";
  field = static_cast<uint16_t>(v);
  return {};
}

// Built on the first call and not changed afterwards, which keeps the pointers from findFlag
// valid. The order of the entries is the order of the usage text.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> kFlags = {
      {"config-file", Kind::kText, "Configuration file name", "",
       [](Args& a, std::string_view v) { return setText(a.configFileName, v); }},
      {"ov-identity-file", Kind::kText, "Orvanta agent identity file name", "",
       [](Args& a, std::string_view v) { return setText(a.ovIdentityFileName, v); }},
      {"ov-config-file", Kind::kText, "Orvanta agent configuration file name", "",
       [](Args& a, std::string_view v) { return setText(a.ovConfigFileName, v); }},
      {"version", Kind::kBool, "Print version and exit", "",
       [](Args& a, std::string_view v) { return setBool(a.version, v); }},
      {"rpc-port", Kind::kUint, "RPC port to listen", "4620",
       [](Args& a, std::string_view v) { return setPort(a.rpcPort, v); }},
      {"rpc-verbose", Kind::kBool, "Print RPC conversation(s)", "",
       [](Args& a, std::string_view v) { return setBool(a.rpcVerbose, v); }},
      {"logger", Kind::kText, "Base inventory agent log file name", "",
       [](Args& a, std::string_view v) { return setText(a.logFileName, v); }},
  };
  return kFlags;
}

// Needs the full name without dashes or value; a prefix such as "rpc" finds nothing and gives
// null.
const Flag* findFlag(std::string_view name) {
  for (const Flag& f : flags()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Outcome of reading one argument.
enum class Step { kFlag, kStop, kHelp, kError };

}  // namespace

// What the one-line help texts leave out: what each file holds, the special
// values, the environment, the signals and the exit statuses.
constexpr std::string_view kUsageDetails = R"(
What the flags do:
  -config-file       the local configuration document (JSON), applied over the built-in
                     defaults at start; the sections the backend sends replace it
  -ov-identity-file  a JSON object {"agent_id": N, "agent_token": "..."}: the agent's id and
                     the secret it authenticates with; the agent cannot start without a token
  -ov-config-file    lines of key=value; "log-path=DIR" puts the log file in DIR
  -version           print the build information and exit, reading no file
  -rpc-port          port of the JSON-RPC control interface on 127.0.0.1; 0: none
  -rpc-verbose       print every control request and answer on standard output
  -logger            the log file, JSON lines, rotated at 10 MiB with 12 numbered backups;
                     default ov-inventory-agent.log in the working directory; STDOUT:
                     standard output

Environment:
  SIDE_JOB_NUM_WORKERS        workers that run collection tasks (default 1000)
  SIDE_JOB_RELEASE_IDLE_MEMORY
                              0: an idle worker keeps its allocator cache and stack pages (default 1)
  ORVANTA_ENVIRONMENT         the environment named in every error event sent to the backend
  HTTPS_PROXY, HTTP_PROXY, NO_PROXY   proxies for backend and URL requests (never for loopback)
  SSL_CERT_FILE, SSL_CERT_DIR         certificate authorities trusted for HTTPS
  PPROF_HTTP_PORT, PPROF_HTTP_ADDR    profiling endpoints (default none; address 127.0.0.1)
  PPROF_MUTEX_FRACTION, PPROF_BLOCK_RATE_NS, TCMALLOC_SAMPLE_PARAMETER   profiling detail
  INVENTORY_AGENT_SCHEDULER_TICK_SEC  scheduler tick in seconds, a divisor of 3600 (default 60)

SIGTERM, SIGINT and the control method "shutdown" stop the agent cleanly.
Exit status: 0 after a clean stop or -h, 1 when start-up fails, 2 for a bad command line.
)";

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Flag& f : flags()) {
    std::string_view type = f.kind == Kind::kText ? " string" : f.kind == Kind::kUint ? " uint" : "";
    // The help goes on its own line under the flag, as in "  -rpc-port uint", then "RPC port to
    // listen (default 4620)" after four spaces and a tab.
    out += fmt::format("  -{}{}\n    \t{}", f.name, type, f.help);
    if (!f.shownDefault.empty()) out += fmt::format(" (default {})", f.shownDefault);
    out += "\n";
  }
  out += kUsageDetails;
  return out;
}

ParsedArgs ParseArgs(const std::vector<std::string>& argv, std::string_view program, std::ostream& err) {
  Args args;
  std::string failure;
  size_t i = 0;
  // Reads argv[i] (and maybe its value), advancing i.
  auto step = [&]() -> Step {
    std::string_view arg = argv[i];
    // An empty argument and a lone "-" count as non-flags too.
    if (arg.size() < 2 || arg[0] != '-') return Step::kStop;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the flags
      return Step::kStop;
    }
    std::string_view name = arg.substr(dashes);
    // Rejects a third dash and a missing name, as in "---x", "-=x" or "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      failure = fmt::format("bad flag syntax: {}", arg);
      return Step::kError;
    }
    // Stays unset for "-logger" but holds an empty text for "-logger=", so only the first form
    // goes on to take the next argument.
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-config-file=a=b" gives the name "config-file" and the value
    // "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // From here on i points at the argument that may serve as this flag's value.
    ++i;
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Looked at only after the table, so a table entry named "h" or "help" would take
      // precedence. A value is ignored: "-h=0" prints the usage as well.
      if (name == "h" || name == "help") return Step::kHelp;
      failure = fmt::format("flag provided but not defined: -{}", name);
      return Step::kError;
    }
    if (flag->kind == Kind::kBool) {
      std::string bad = flag->set(args, value.value_or("true"));
      // Only a value given with '=' can fail, since the substitute "true" is an accepted word;
      // that is why *value may be read here.
      if (!bad.empty()) failure = fmt::format("invalid boolean value \"{}\" for -{}: {}", *value, name, bad);
      return bad.empty() ? Step::kFlag : Step::kError;
    }
    if (!value) {
      if (i >= argv.size()) {
        failure = fmt::format("flag needs an argument: -{}", name);
        return Step::kError;
      }
      // The next argument is taken whatever it looks like: "-logger -version" names the log file
      // "-version" and does not set the version flag.
      value = argv[i++];
    }
    std::string bad = flag->set(args, *value);
    if (!bad.empty()) failure = fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, bad);
    return bad.empty() ? Step::kFlag : Step::kError;
  };
  while (i < argv.size()) {
    Step s = step();
    // Arguments after the stopping point are neither read nor reported; the flags stored so far
    // are returned with status 0.
    if (s == Step::kStop) break;
    if (s == Step::kHelp) {
      err << Usage(program);
      return ParsedArgs{std::nullopt, 0};
    }
    if (s == Step::kError) {
      err << failure << "\n" << Usage(program);
      return ParsedArgs{std::nullopt, 2};
    }
  }
  return ParsedArgs{std::move(args), 0};
}

}  // namespace agent_main
