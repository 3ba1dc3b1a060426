// agentctl: the operator's command-line client of a running inventory agent.
//
//   agentctl [--port N] [--timeout MS] [--json] COMMAND
//
// It talks to the agent's control interface on 127.0.0.1 and prints readable
// text; --json prints the agent's raw answers for scripts. Exit status: 0 on
// success, 1 when the agent is unreachable or answers an error or garbage,
// 2 for a bad command line.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/agentctl/rpc_client.h"
#include "tools/agentctl/views.h"

namespace agentctl {
namespace {

using Json = nlohmann::json;

constexpr const char* kUsage = R"(usage: agentctl [--port N] [--timeout MS] [--json] COMMAND

commands:
  status                      version, uptime, memory and CPU, backend, tasks by cadence, queues
  counters [--all] [DB...]    counters of every (or the named) database; --all shows zeros too
  config                      the active configuration (secrets masked by the agent)
  loggers                     every logger and its level
  log-level SERVICE LEVEL     set a logger's level (debug, info, warn, error, ...)
  trace backend|snmp on|off   switch the backend or SNMP wire trace

options:
  --port N       the agent's RPC port (default 4620)
  --timeout MS   time limit per request (default 5000)
  --json         print the agent's answers as JSON
  -h, --help     print this text and exit

Exit status: 0 on success, 1 when the agent is unreachable or answers an
error, 2 for a bad command line.
)";

// Filled by parse and only read by run; a field whose option is absent keeps its default.
struct Cli {
  RpcOptions rpc;
  bool json = false;
  std::vector<std::string> words;  // the command and its arguments
};

// Goes to standard error, so a script reading standard output never takes the usage text for an
// answer. Returns the exit status for main to pass on.
int usage(const std::string& why) {
  std::cerr << "agentctl: " << why << "\n" << kUsage;
  return 2;
}

// Accepts plain decimal digits only: "80x" stops at the x and is refused, as are "", "-1" and a
// value too big for 64 bits. `out` may already be changed when the result is false, as with 70000
// against a maximum of 65535.
bool parseNumber(const std::string& s, uint64_t max, uint64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && out <= max;
}

// The options may stand anywhere; what remains is the command.
std::optional<std::string> parse(const std::vector<std::string>& args, Cli& cli) {
  // Returns nullopt for a good command line, an empty string when help is asked for, and otherwise
  // the reason for refusal.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      cli.json = true;
    } else if (a == "--port" || a == "--timeout") {
      if (i + 1 >= args.size()) return "missing value for " + a;
      uint64_t v = 0;
      if (a == "--port") {
        // The increment happens inside the condition, so args[i] in the message is already the
        // value, not the option name. Zero passes parseNumber and needs its own test.
        if (!parseNumber(args[++i], 65535, v) || v == 0) return "bad port " + args[i];
        cli.rpc.port = static_cast<uint16_t>(v);
      } else {
        // The upper limit is one hour. Zero must be refused because curl takes a time-out of 0 as
        // no limit at all.
        if (!parseNumber(args[++i], 3'600'000, v) || v == 0) return "bad timeout " + args[i];
        cli.rpc.timeout = std::chrono::milliseconds(v);
      }
    } else if (a == "-h" || a == "--help") {
      // Ends the scan at once, so nothing after it is examined; a bad option before it has already
      // been reported.
      return "";
    } else {
      // Words that match no option above land here, dashes included, which is how --all reaches
      // the counters command.
      cli.words.push_back(a);
    }
  }
  if (cli.words.empty()) return "no command given";
  return std::nullopt;
}

int fail(const base::Error& err) {
  std::cerr << "agentctl: " << err.message() << "\n";
  return 1;
}

// Prints `r` as JSON, or through `format` for a person.
int show(const base::Result<Json>& r, bool json, base::Result<std::string> (*format)(const Json&)) {
  // Standard output stays empty on failure: both the call and the formatting must succeed before
  // anything is printed.
  if (!r.ok()) return fail(r.error());
  if (json || format == nullptr) {
    std::cout << r->dump(2) << "\n";
    return 0;
  }
  base::Result<std::string> text = format(*r);
  if (!text.ok()) return fail(text.error());
  std::cout << *text;
  return 0;
}

// Gathers several answers into one view. The four RPC calls must all succeed, and the first
// failure ends the command with status 1 before any output.
int status(RpcClient& rpc, bool json) {
  base::Result<Json> version = rpc.Call("get_version");
  if (!version.ok()) return fail(version.error());
  base::Result<Json> counters = rpc.Call("get_counters", {{"zero", true}});
  if (!counters.ok()) return fail(counters.error());
  base::Result<Json> config = rpc.Call("get_config");
  if (!config.ok()) return fail(config.error());
  base::Result<Json> usage = rpc.Call("get_resource_usage");
  if (!usage.ok()) return fail(usage.error());
  // The tick count is optional: a failed ping gives null in the JSON and an empty value in the
  // text view, and the command still succeeds.
  base::Result<uint64_t> ticks = rpc.Ticks();
  if (json) {
    Json out = {{"version", *version}, {"counters", *counters}, {"config", *config}, {"usage", *usage}};
    out["ticks"] = ticks.ok() ? Json(*ticks) : Json(nullptr);
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  std::optional<uint64_t> t;
  if (ticks.ok()) t = *ticks;
  std::cout << FormatStatus({.endpoint = rpc.Endpoint(),
                             .version = *version,
                             .ticks = t,
                             .counters = *counters,
                             .config = *config,
                             .usage = *usage});
  return 0;
}

int run(const Cli& cli) {
  RpcClient rpc(cli.rpc);
  const std::vector<std::string>& w = cli.words;
  // Relies on parse having refused an empty command; w[0] would not exist otherwise.
  const std::string& cmd = w[0];
  // The word count is part of each match, so "status extra" falls through to the usage error at
  // the end.
  if (cmd == "status" && w.size() == 1) return status(rpc, cli.json);
  // There is no text view for the configuration, so it comes out as JSON with or without --json.
  if (cmd == "config" && w.size() == 1) return show(rpc.Call("get_config"), true, nullptr);
  if (cmd == "loggers" && w.size() == 1) {
    return show(rpc.Call("logger_get_info", nullptr, kNeedsToken), cli.json, FormatLoggers);
  }
  if (cmd == "counters") {
    Json params = Json::object();
    Json mask = Json::array();
    // "counters --all A B" sends {"zero": true, "mask": ["A", "B"]}. Without names the mask is
    // left out, which selects every database.
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "--all") {
        params["zero"] = true;
      } else {
        mask.push_back(w[i]);
      }
    }
    if (!mask.empty()) params["mask"] = mask;
    return show(rpc.Call("get_counters", params), cli.json, FormatCounters);
  }
  if (cmd == "log-level" && w.size() == 3) {
    // The level is passed on unchecked, leaving the agent to refuse an unknown one. The text
    // confirmation repeats the typed words; the answer itself is shown only with --json.
    base::Result<Json> r = rpc.Call("logger_set_level", {{"service", w[1]}, {"level", w[2]}}, kNeedsToken);
    if (!r.ok()) return fail(r.error());
    if (cli.json) return show(r, true, nullptr);
    std::cout << "logger " << w[1] << ": level " << w[2] << "\n";
    return 0;
  }
  // Both words are matched against fixed choices before one becomes part of a method name: "trace
  // snmp on" calls set_snmp_trace with enabled true.
  if (cmd == "trace" && w.size() == 3 && (w[1] == "backend" || w[1] == "snmp") &&
      (w[2] == "on" || w[2] == "off")) {
    base::Result<Json> r = rpc.Call("set_" + w[1] + "_trace", {{"enabled", w[2] == "on"}});
    if (!r.ok()) return fail(r.error());
    if (cli.json) return show(r, true, nullptr);
    // Prints the state the agent reports, not the one requested, so an answer without a boolean
    // "enabled" counts as a failure.
    const Json* enabled = r->is_object() && r->contains("enabled") ? &(*r)["enabled"] : nullptr;
    if (enabled == nullptr || !enabled->is_boolean())
      return fail(base::Errorf("the trace answer holds no switch"));
    std::cout << w[1] << " trace " << (enabled->get<bool>() ? "on" : "off") << "\n";
    return 0;
  }
  return usage("unknown command or wrong arguments: " + Printable(cmd, 40));
}

}  // namespace
}  // namespace agentctl

int main(int argc, char** argv) {
  agentctl::Cli cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto why = agentctl::parse(args, cli)) {
    // An empty reason is the request for help, which belongs on standard output with status 0.
    if (why->empty()) {
      std::cout << agentctl::kUsage;
      return 0;
    }
    return agentctl::usage(*why);
  }
  return agentctl::run(cli);
}
