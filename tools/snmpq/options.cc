/*
 * Turns the argument list into an Options record in one pass from left to right, then checks what
 * the pass collected. Options and positional arguments may be mixed; the positionals are kept in
 * order and read afterwards as command, host and OIDs. SNMPv3 settings gather in a local record
 * and join the result only if the version ends up as 3, so the order of the options does not
 * matter. The first problem found ends parsing with an error.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/duration.h"

namespace snmpq {
namespace iasnmp = inventory_agent::collectors::snmp;

// The defaults named here are also set in Parse() or in the header's constants, so a change to one
// needs a change to the other.
const char kUsage[] = R"(usage: snmpq get|walk|columns [options] host[:port] OID...

  get      one GET of the OIDs (in batches of 40)
  walk     a GETBULK walk of each OID's subtree, one after another
  columns  one multi-column walk of all OIDs as table columns; an OID written
           s:OID is a scalar fetched once

host: a name or address, optionally written udp:HOST; an IPv6 address with a
port is written [ADDRESS]:PORT; the port is 161 unless given.

options (net-snmp's letters):
  -v 2c|3            SNMP version (default 2c)
  -c COMMUNITY       SNMPv2c community
  -l LEVEL           noAuthNoPriv | authNoPriv | authPriv
  -u USER            SNMPv3 user;  -n CONTEXT  context name
  -a PROTO           SHA-256 | SHA-384 | SHA-512 (also SHA256, SHA384, SHA512)
  -A PASSPHRASE      authentication pass phrase
  -x PROTO           AES | AES-128 | AES-192 | AES-256 (also AES128, AES192, AES256)
  -X PASSPHRASE      privacy pass phrase
  -t SECONDS         per-attempt timeout (default 1)
  -r RETRIES         retransmissions (default 5)
  -Cr<N>             GETBULK max-repetitions (default 10)
  --per-pdu N        columns per GETBULK in 'columns' (default 1024; 1 walks them one by one)
  --max-requests N   request cap (default 1000; 0: none)
  --max-oids N       varbinds per walk or column (default 50000; 0: none)
  --deadline D       the whole run's time limit, e.g. 30s or 10m (default 5m; 0: none)
  --rate BPS         outgoing byte budget per second
  --meta             print the query statistics and the counts of discarded answers as
                     JSON on standard error
  --quiet            print no varbinds
  -h, --help         print this text and exit

output: one varbind a line, "OID TYPE VALUE": the numeric OID with a leading
dot, the type name (Integer, OctetString, ObjectIdentifier, IpAddress,
Counter32, Gauge32, TimeTicks, Counter64, Opaque, Null, NoSuchObject,
NoSuchInstance, EndOfMibView) and the value: numbers in decimal, an octet
string of printable ASCII in double quotes (" and \ escaped with \), any other
octet string as 0x and lower-case hex digits, OIDs dotted, addresses a.b.c.d;
no value for Null and the exceptions.

Communities and pass phrases are blanked in the process's argument list.
Exit status: 0 on success, 1 when the query fails, 2 for a bad command line.
)";

namespace {

// Folds the spellings of a protocol name together: "sha-256" becomes "SHA256". The loop variable
// is unsigned because isalnum() and toupper() are undefined for negative char values.
std::string upperAlnum(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// True only if the whole text is one number that fits T, so "", "10x" and an overflow all fail.
// `out` may have changed even then ("10x" stores 10), so callers must give up on false.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Splits the host argument into Target and Port. "[::1]:1161" gives "::1" and 1161, "h:161" is cut
// at its colon, and "[::1]" has no port.
base::Error hostPort(std::string_view arg, iasnmp::ClientConfig& c) {
  if (arg.starts_with("udp:")) arg.remove_prefix(4);
  // Stays the whole argument unless brackets or exactly one colon mark a port; a bare IPv6 address
  // such as "fe80::1" has more colons and is kept intact.
  std::string_view host = arg, port;
  if (arg.starts_with("[")) {
    size_t close = arg.find(']');
    if (close == std::string_view::npos) return base::Errorf("bad host {:?}", std::string(arg));
    host = arg.substr(1, close - 1);
    if (close + 1 < arg.size()) {
      if (arg[close + 1] != ':') return base::Errorf("bad host {:?}", std::string(arg));
      port = arg.substr(close + 2);
    }
  } else if (std::count(arg.begin(), arg.end(), ':') == 1) {
    host = arg.substr(0, arg.find(':'));
    port = arg.substr(arg.find(':') + 1);
  }
  if (host.empty()) return base::Errorf("host is required");
  c.Target = std::string(host);
  // A missing or empty port leaves Port untouched for the client to default, while a written 0 is
  // refused.
  if (!port.empty() && (!parseNumber(port, c.Port) || c.Port == 0)) {
    return base::Errorf("bad port {:?}", std::string(port));
  }
  return {};
}

}  // namespace

// Compares the folded name with the full list, so "MD5" or a plain "SHA" yields an empty string,
// which Parse() reports as unsupported.
std::string NormaliseAuthProtocol(std::string_view s) {
  const std::string u = upperAlnum(s);
  for (const char* p : {"SHA256", "SHA384", "SHA512"}) {
    if (u == p) return p;
  }
  return {};
}

std::string NormalisePrivProtocol(std::string_view s) {
  const std::string u = upperAlnum(s);
  // A bare "AES" means the 128-bit key size; the larger sizes must be named.
  if (u == "AES" || u == "AES128") return "AES128";
  if (u == "AES192") return "AES192";
  if (u == "AES256") return "AES256";
  return {};
}

// Indexes are appended to `secretArgs` as they are met, so after an error it still holds the
// secrets found up to that point. The record copies its strings, so the caller may blank argv
// afterwards.
base::Result<Options> Parse(int argc, char** argv, std::vector<int>& secretArgs) {
  Options o;
  o.client.Version = "2c";
  o.client.Timeout = std::chrono::seconds(1);
  o.client.Retries = 5;
  o.client.MaxOidsPerGetBatch = 40;
  o.client.MaxRepetitions = 10;
  o.client.MaxRepeatingOidsPerPdu = 1024;
  o.client.MaxRequests = kDefaultMaxRequests;
  o.client.MaxOidsPerWalk = kDefaultMaxOidsPerWalk;
  o.deadline = kDefaultDeadline;
  // Kept apart from the client settings because -u or -A may come before the -v 3 that makes them
  // count.
  iasnmp::SnmpV3Config v3;
  v3.SecurityLevel = "noAuthNoPriv";
  std::vector<std::string> positional;

  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument and moves `i` onto it, so `i` is then the index of the value. The
    // value may itself begin with a dash: in "--deadline -1s" it is "-1s", which the duration
    // check then refuses.
    auto value = [&](std::string_view name) -> base::Result<std::string_view> {
      if (i + 1 >= argc) return base::Errorf("option {} needs a value", std::string(name));
      return std::string_view(argv[++i]);
    };
    auto intValue = [&](std::string_view name, int& out) -> base::Error {
      auto v = value(name);
      if (!v.ok()) return v.error();
      if (!parseNumber(*v, out))
        return base::Errorf("option {}: bad number {:?}", std::string(name), std::string(*v));
      return {};
    };
    base::Error err;
    if (a == "-h" || a == "--help") {
      // Help leaves as an error whose text is the usage, and later arguments are not looked at.
      return base::Errorf("{}", kUsage);
    } else if (a == "--meta") {
      o.meta = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a.starts_with("-Cr") || a == "-C") {
      std::string_view n = a.substr(3);
      if (a == "-C") {
        auto v = value("-C");
        if (!v.ok()) return v.error();
        if (!v->starts_with("r")) return base::Errorf("option -C: only r<N> is supported");
        n = v->substr(1);
      }
      // "-Cr25" gives 25; "-Cr" with nothing after it fails as an empty number, and "-Cr0" fails
      // the range check.
      if (!parseNumber(n, o.client.MaxRepetitions) || o.client.MaxRepetitions <= 0) {
        return base::Errorf("option -Cr: bad max-repetitions {:?}", std::string(n));
      }
    } else if (a.size() == 2 && a[0] == '-' &&
               std::string_view("vclunaAxXtr").find(a[1]) != std::string_view::npos) {
      // Only two-character options get here, so the value must be a separate argument: "-cpublic"
      // ends up as an unknown option.
      auto v = value(a);
      if (!v.ok()) return v.error();
      switch (a[1]) {
        case 'v':
          if (*v != "2c" && *v != "3") return base::Errorf("option -v: only 2c and 3 are supported");
          o.client.Version = std::string(*v);
          break;
        case 'c':
          o.client.Community = std::string(*v);
          // value() has already advanced `i`, so this records the community itself and not the
          // "-c" before it.
          secretArgs.push_back(i);
          break;
        case 'l':
          v3.SecurityLevel = std::string(*v);
          break;
        case 'u':
          v3.SecurityName = std::string(*v);
          break;
        case 'n':
          v3.ContextName = std::string(*v);
          break;
        case 'a':
          v3.AuthProtocol = NormaliseAuthProtocol(*v);
          if (v3.AuthProtocol.empty())
            return base::Errorf("option -a: unsupported protocol {:?}", std::string(*v));
          break;
        case 'A':
          v3.AuthPass = std::string(*v);
          secretArgs.push_back(i);
          break;
        case 'x':
          v3.PrivProtocol = NormalisePrivProtocol(*v);
          if (v3.PrivProtocol.empty())
            return base::Errorf("option -x: unsupported protocol {:?}", std::string(*v));
          break;
        case 'X':
          v3.PrivPass = std::string(*v);
          secretArgs.push_back(i);
          break;
        case 't': {
          char* end = nullptr;
          // strtod() needs a terminated string, which a string_view does not promise.
          std::string text(*v);
          double secs = std::strtod(text.c_str(), &end);
          // Written as !(secs > 0) so that "nan" is refused too. The upper bound of an hour also
          // turns away "inf", which could not be converted to a duration.
          if (end == text.c_str() || *end != '\0' || !(secs > 0) || secs > 3600) {
            return base::Errorf("option -t: bad timeout {:?}", text);
          }
          o.client.Timeout = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs));
          break;
        }
        case 'r':
          // Zero is allowed and means no retransmission.
          if (!parseNumber(*v, o.client.Retries) || o.client.Retries < 0) {
            return base::Errorf("option -r: bad retries {:?}", std::string(*v));
          }
          break;
      }
    } else if (a == "--per-pdu") {
      err = intValue(a, o.client.MaxRepeatingOidsPerPdu);
    } else if (a == "--max-requests") {
      err = intValue(a, o.client.MaxRequests);
    } else if (a == "--max-oids") {
      err = intValue(a, o.client.MaxOidsPerWalk);
    } else if (a == "--deadline") {
      auto v = value(a);
      if (!v.ok()) return v.error();
      auto d = base::ParseDuration(*v);
      // Zero passes, since it stands for no deadline; only negative durations are refused.
      if (!d.ok() || d->count() < 0)
        return base::Errorf("option --deadline: bad duration {:?}", std::string(*v));
      o.deadline = *d;
    } else if (a == "--rate") {
      auto v = value(a);
      if (!v.ok()) return v.error();
      if (!parseNumber(*v, o.client.RateLimitBps)) return base::Errorf("option --rate: bad number");
    } else if (a.size() > 1 && a[0] == '-') {
      // Comes after all known options, so a misspelt one is not mistaken for a host or an OID. A
      // lone "-" is too short for this test and counts as positional.
      return base::Errorf("unknown option {:?}", std::string(a));
    } else {
      positional.emplace_back(a);
    }
    // Only the options read through intValue() set `err`; the other branches return their errors
    // directly.
    if (!err.ok()) return err;
  }

  if (positional.empty()) return base::Errorf("a command is required (get, walk or columns)");
  o.command = positional[0];
  // Checked before the number of arguments, so "set h 1.3" is told about the command and "get h"
  // about the missing OID.
  if (o.command != "get" && o.command != "walk" && o.command != "columns") {
    return base::Errorf("unknown command {:?}", o.command);
  }
  if (positional.size() < 3) return base::Errorf("{} needs a host and at least one OID", o.command);
  if (base::Error err = hostPort(positional[1], o.client); !err.ok()) return err;
  for (size_t i = 2; i < positional.size(); ++i) {
    std::string_view oid = positional[i];
    Root root;
    if (oid.starts_with("s:")) {
      root.scalar = true;
      oid.remove_prefix(2);
    }
    // The OID is checked as typed, after the scalar mark is gone, and stored without its dot:
    // "s:.1.3.6.1.2.1.1.5.0" becomes a scalar root "1.3.6.1.2.1.1.5.0".
    if (!::snmp::Oid::Parse(oid).ok()) return base::Errorf("bad OID {:?}", std::string(oid));
    root.oid = std::string(iasnmp::StripLeadingDot(oid));
    o.roots.push_back(std::move(root));
  }
  // With version 2c the SNMPv3 options are accepted but left out, and V3 stays unset.
  if (o.client.Version == "3") o.client.V3 = v3;
  return o;
}

}  // namespace snmpq
