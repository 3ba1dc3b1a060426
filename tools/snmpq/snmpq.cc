// snmpq: the agent's SNMP query client on the command line.
//
//   snmpq get|walk|columns [net-snmp style options] host[:port] OID...
//
// `get` issues GETs in batches, `walk` a bulk walk of each subtree, `columns`
// one multi-column walk of all roots (an s: prefix marks a scalar). Varbinds are
// printed one a line as "OID TYPE VALUE" (see --help); --meta adds the query
// statistics, with the counts of discarded answers, as one JSON line on
// standard error. A run is bounded by a
// varbind cap per walk, a request cap and a deadline (see --help). Communities and pass phrases
// are blanked in the process's argument list and never printed.
#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "base/time_source.h"
#include "options.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "snmp/value.h"

namespace {

namespace iasnmp = inventory_agent::collectors::snmp;

void appendValue(std::string& out, const iasnmp::Varbind& vb) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const {}
    void operator()(int64_t v) const { fmt::format_to(std::back_inserter(out), " {}", v); }
    void operator()(uint64_t v) const { fmt::format_to(std::back_inserter(out), " {}", v); }
    void operator()(double v) const { fmt::format_to(std::back_inserter(out), " {}", v); }
    void operator()(const std::string& v) const {
      out += ' ';
      out += v;
    }
    void operator()(const iasnmp::Bytes& v) const {
      bool printable = std::all_of(v.begin(), v.end(), [](uint8_t c) { return c >= 32 && c <= 126; });
      if (printable) {
        out += " \"";
        for (uint8_t c : v) {
          if (c == '"' || c == '\\') out += '\\';
          out += static_cast<char>(c);
        }
        out += '"';
        return;
      }
      out += " 0x";
      for (uint8_t c : v) fmt::format_to(std::back_inserter(out), "{:02x}", c);
    }
  };
  std::visit(Visitor{out}, vb.Value);
}

class Printer {
 public:
  explicit Printer(bool quiet) : quiet_(quiet) { buf_.reserve(1 << 16); }
  ~Printer() { flush(); }

  void Print(const iasnmp::Varbind& vb) {
    ++count_;
    if (quiet_) return;
    buf_ += vb.Name;
    buf_ += ' ';
    buf_ += ::snmp::TypeName(static_cast<::snmp::Type>(vb.Type));
    appendValue(buf_, vb);
    buf_ += '\n';
    if (buf_.size() > (1 << 16) - 512) flush();
  }
  void flush() {
    std::fwrite(buf_.data(), 1, buf_.size(), stdout);
    buf_.clear();
  }
  uint64_t count() const { return count_; }

 private:
  bool quiet_;
  std::string buf_;
  uint64_t count_ = 0;
};

base::Error run(const base::Context& ctx, const snmpq::Options& o, iasnmp::Client& client, Printer& out) {
  auto print = [&](const iasnmp::Varbind& vb) {
    out.Print(vb);
    return base::Error();
  };
  if (o.command == "get") {
    std::vector<std::string> oids;
    oids.reserve(o.roots.size());
    for (const auto& r : o.roots) oids.push_back(r.oid);
    iasnmp::BatchedResult got = client.GetBatched(ctx, oids);
    for (const auto& vb : got.Varbinds) out.Print(vb);
    return got.Err;
  }
  if (o.command == "walk") {
    for (const auto& r : o.roots) {
      if (base::Error err = client.BulkWalk(ctx, r.oid, print); !err.ok()) return err;
    }
    return {};
  }
  std::vector<iasnmp::Column> cols;
  cols.reserve(o.roots.size());
  for (const auto& r : o.roots) cols.push_back(iasnmp::Column{r.oid, print, r.scalar});
  return client.BulkWalkColumns(ctx, cols);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> secrets;
  auto opts = snmpq::Parse(argc, argv, secrets);
  // Keep communities and pass phrases out of ps and /proc/<pid>/cmdline.
  for (int i : secrets) std::memset(argv[i], '*', std::strlen(argv[i]));
  if (!opts.ok()) {
    const std::string& msg = opts.error().message();
    if (msg == snmpq::kUsage) {
      std::fputs(snmpq::kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "snmpq: %s\n%s", msg.c_str(), snmpq::kUsage);
    return 2;
  }
  auto client = iasnmp::NewClient(opts->client);
  if (!client.ok()) {
    std::fprintf(stderr, "snmpq: %s\n", client.error().message().c_str());
    return 2;
  }
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel = [] {};
  if (opts->deadline.count() > 0)
    std::tie(ctx, cancel) = base::RealTimeSource().WithTimeout(ctx, opts->deadline);
  base::Error err = (*client)->Connect(ctx);
  uint64_t printed = 0;
  if (err.ok()) {
    Printer out(opts->quiet);
    err = run(ctx, *opts, **client, out);
    out.flush();
    printed = out.count();
  }
  std::fflush(stdout);
  iasnmp::QueryMetadata meta = (*client)->Finalize(iasnmp::ClassifySnmpError(err), err);
  (*client)->Close();
  if (opts->meta) {
    nlohmann::ordered_json j;
    j["snmpMeta"] = iasnmp::QueryMetadataJson(meta);
    j["pdusSent"] = (*client)->PdusSent();
    j["varbinds"] = printed;
    // Answers the engine discarded: a device that answers garbage or with the wrong keys shows
    // here and not only as a timeout.
    j["packetsDropped"] = {{"stray", meta.PacketsDropped.Stray},
                           {"malformed", meta.PacketsDropped.Malformed},
                           {"unauthentic", meta.PacketsDropped.Unauthentic}};
    std::fprintf(stderr, "%s\n", j.dump().c_str());
  }
  cancel();
  if (!err.ok()) {
    std::fprintf(stderr, "snmpq: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
