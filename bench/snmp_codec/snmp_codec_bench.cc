// CPU cost of the SNMP engine's hot paths, measured on this process's own CPU clock.
//
//   snmp_codec_bench [--seconds S | --calls N] [--only FIGURE]
//       decodes GETBULK responses of interface rows (v2c, and v3 authPriv with SHA-256/AES-128:
//       digest check, decryption and decoding), encodes GETBULK requests of 33 columns (v2c and
//       v3 authPriv: encoding, encryption and signing) and parses and formats OIDs, each for
//       about S seconds (default 1), and prints one line per figure:
//         decode-v2c      <CPU ms per 100k varbinds>
//   snmp_codec_bench --walk HOST:PORT --community C [--v3-user U --auth-pass A --priv-pass P]
//                    [--repeat N] [--max-repetitions R] OID...
//       walks each OID's subtree with GETBULK (one OID per request, like snmpbulkwalk) N times
//       through a real session and prints the varbinds, the requests, the CPU seconds of the
//       walk (user and system) and of user space alone, and the CPU per 100k varbinds.
//
// bench/snmp_codec/run.py runs both beside net-snmp's snmpbulkwalk on the same responder.
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "snmp/message.h"
#include "snmp/session.h"
#include "snmp/usm.h"

namespace {

using snmp::Oid;
using snmp::Pdu;
using snmp::Value;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User-space CPU seconds of this process (the engine's own code, without the kernel's UDP work).
double userSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
}

// The one figure to measure (--only NAME, for profiling one path); empty: all of them.
std::string gOnly;
// A fixed number of calls per figure (--calls N, so that instruction counts compare); 0: by time.
uint64_t gCalls = 0;

// Runs `op` in batches until `seconds` of CPU time have passed; returns CPU seconds per call.
template <class F>
double perCall(const char* name, double seconds, F&& op) {
  if (!gOnly.empty() && gOnly != name) return 0;
  for (int i = 0; i < 10; ++i) op();  // warm caches and buffers
  uint64_t calls = 0;
  double start = cpuSeconds(), now = start;
  while (gCalls ? calls < gCalls : now - start < seconds) {
    for (int i = 0; i < 64; ++i) op();
    calls += 64;
    now = cpuSeconds();
  }
  return (now - start) / static_cast<double>(calls);
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr uint32_t kIfTable[] = {1, 3, 6, 1, 2, 1, 2, 2, 1};
constexpr uint32_t kIfXTable[] = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1};

// Column OID `col` of ifTable or ifXTable for interface `row`.
Oid column(bool x, uint32_t col, uint32_t row) {
  Oid oid(x ? std::span<const uint32_t>(kIfXTable) : std::span<const uint32_t>(kIfTable));
  oid.push_back(col);
  oid.push_back(row);
  return oid;
}

// The 33 columns an interface-metrics poll reads, with values of their types.
struct Column {
  bool x;
  uint32_t col;
  Value (*value)(uint32_t row);
};

const Column kColumns[] = {
    {false, 2, [](uint32_t r) { return Value::OctetString(fmt::format("GigabitEthernet0/{}", r)); }},
    {false, 3, [](uint32_t) { return Value::Integer(6); }},
    {false, 4, [](uint32_t) { return Value::Integer(1500); }},
    {false, 5, [](uint32_t) { return Value::Gauge32(1000000000); }},
    {false, 6,
     [](uint32_t r) { return Value::OctetString(std::string("\x00\x1b\x21\x3a\x4f", 5) + char(r)); }},
    {false, 7, [](uint32_t) { return Value::Integer(1); }},
    {false, 8, [](uint32_t r) { return Value::Integer(r % 5 == 0 ? 2 : 1); }},
    {false, 9, [](uint32_t r) { return Value::TimeTicks(12345 + r); }},
    {false, 10, [](uint32_t r) { return Value::Counter32(3000000000u + r * 7919); }},
    {false, 11, [](uint32_t r) { return Value::Counter32(r * 104729); }},
    {false, 13, [](uint32_t r) { return Value::Counter32(r); }},
    {false, 14, [](uint32_t) { return Value::Counter32(0); }},
    {false, 15, [](uint32_t r) { return Value::Counter32(r * 3); }},
    {false, 16, [](uint32_t r) { return Value::Counter32(2000000000u + r * 611953); }},
    {false, 17, [](uint32_t r) { return Value::Counter32(r * 15485863); }},
    {false, 19, [](uint32_t) { return Value::Counter32(0); }},
    {false, 20, [](uint32_t r) { return Value::Counter32(r); }},
    {true, 1, [](uint32_t r) { return Value::OctetString(fmt::format("Gi0/{}", r)); }},
    {true, 2, [](uint32_t r) { return Value::Counter32(r * 31); }},
    {true, 3, [](uint32_t r) { return Value::Counter32(r * 17); }},
    {true, 4, [](uint32_t r) { return Value::Counter32(r * 5); }},
    {true, 5, [](uint32_t r) { return Value::Counter32(r * 2); }},
    {true, 6, [](uint32_t r) { return Value::Counter64(uint64_t{r} * 1234567890123ull); }},
    {true, 7, [](uint32_t r) { return Value::Counter64(uint64_t{r} * 987654321ull); }},
    {true, 8, [](uint32_t r) { return Value::Counter64(r * 99); }},
    {true, 9, [](uint32_t r) { return Value::Counter64(r * 7); }},
    {true, 10, [](uint32_t r) { return Value::Counter64(uint64_t{r} * 2345678901234ull); }},
    {true, 11, [](uint32_t r) { return Value::Counter64(uint64_t{r} * 87654321ull); }},
    {true, 12, [](uint32_t r) { return Value::Counter64(r * 13); }},
    {true, 13, [](uint32_t r) { return Value::Counter64(r * 3); }},
    {true, 15, [](uint32_t) { return Value::Gauge32(1000); }},
    {true, 18, [](uint32_t r) { return Value::OctetString(fmt::format("uplink to rack {}", r)); }},
    {true, 19, [](uint32_t) { return Value::TimeTicks(0); }},
};
constexpr size_t kColumnCount = std::size(kColumns);

// The answer to a GETBULK of every column for `reps` rows after row `first`.
Pdu bulkResponse(uint32_t first, uint32_t reps) {
  Pdu pdu;
  pdu.type = snmp::PduType::kResponse;
  pdu.request_id = 123456789;
  for (uint32_t r = first + 1; r <= first + reps; ++r) {
    for (const Column& c : kColumns) pdu.varbinds.push_back({column(c.x, c.col, r), c.value(r)});
  }
  return pdu;
}

Pdu bulkRequest(uint32_t after, uint32_t reps) {
  Pdu pdu;
  pdu.type = snmp::PduType::kGetBulkRequest;
  pdu.request_id = 123456789;
  pdu.error_index = static_cast<int32_t>(reps);
  for (const Column& c : kColumns) pdu.varbinds.push_back({column(c.x, c.col, after), Value::Null()});
  return pdu;
}

snmp::V3Params benchUser() {
  return {.user = "bench",
          .level = snmp::SecurityLevel::kAuthPriv,
          .auth = snmp::AuthProtocol::kSha256,
          .auth_pass = "bench-auth-phrase",
          .priv = snmp::PrivProtocol::kAes128,
          .priv_pass = "bench-priv-phrase",
          .context_name = ""};
}

constexpr std::string_view kEngine(
    "\x80\x00\x1f\x88\x04"
    "bench-engine",
    17);

// An authPriv message around `pdu`, the way an agent (or the session) would build it.
void encodeV3Message(snmp::UsmKeys& keys, const Pdu& pdu, snmp::ber::Writer& scoped,
                     std::vector<uint8_t>& cipher, snmp::ber::Writer& out) {
  static const uint8_t kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t zeros[64] = {};
  snmp::EncodeScopedPdu(scoped, kEngine, "", pdu);
  snmp::V3Header h;
  h.msg_id = 42;
  h.max_size = 65507;
  h.flags = snmp::kFlagAuth | snmp::kFlagPriv | snmp::kFlagReportable;
  h.engine_id = bytesOf(kEngine);
  h.boots = 3;
  h.time = 4567;
  h.user = bytesOf("bench");
  h.auth_params = {zeros, keys.digestLength()};
  h.priv_params = kSalt;
  if (!keys.Encrypt(h.boots, h.time, std::span<const uint8_t, 8>(kSalt), scoped.bytes(), cipher).ok())
    std::abort();
  snmp::EncodeV3Message(out, h, cipher);
  if (!keys.Sign(out.mutableBytes(), h.auth_offset).ok()) std::abort();
}

void codecFigures(double seconds) {
  auto keys = snmp::UsmKeys::New(benchUser(), bytesOf(kEngine));
  if (!keys.ok()) std::abort();
  snmp::UsmKeys& k = **keys;
  constexpr uint32_t kReps = 12;  // 12 rows of 33 columns: about 9 KB, 396 varbinds
  const Pdu response = bulkResponse(100, kReps);
  const double perVarbind = 1.0 / static_cast<double>(response.varbinds.size());

  snmp::ber::Writer v2c, scoped, v3;
  std::vector<uint8_t> cipher, plain;
  snmp::EncodeCommunityMessage(v2c, "public", response);
  encodeV3Message(k, response, scoped, cipher, v3);
  const std::vector<uint8_t> v2cMsg(v2c.bytes().begin(), v2c.bytes().end());
  const std::vector<uint8_t> v3Msg(v3.bytes().begin(), v3.bytes().end());
  std::vector<uint8_t> work = v3Msg;

  Pdu decoded;
  double decodeV2c = perCall("decode-v2c", seconds, [&] {
    std::span<const uint8_t> community;
    if (!snmp::DecodeCommunityMessage(v2cMsg, community, decoded).ok()) std::abort();
  });
  double decodeV3 = perCall("decode-v3-authpriv", seconds, [&] {
    std::memcpy(work.data(), v3Msg.data(), v3Msg.size());  // Verify zeroes the digest field
    snmp::V3Header h;
    if (!snmp::DecodeV3Message(work, h).ok() || !k.Verify(work, h.auth_offset)) std::abort();
    if (!k.Decrypt(h.boots, h.time, h.priv_params, h.data, plain).ok()) std::abort();
    std::span<const uint8_t> engine, context;
    if (!snmp::DecodeScopedPdu(plain, engine, context, decoded).ok()) std::abort();
  });
  if (decodeV2c + decodeV3 > 0 && !(decoded == response)) std::abort();

  const Pdu request = bulkRequest(100, 25);
  double encodeV2c =
      perCall("encode-v2c", seconds, [&] { snmp::EncodeCommunityMessage(v2c, "public", request); });
  double encodeV3 =
      perCall("encode-v3-authpriv", seconds, [&] { encodeV3Message(k, request, scoped, cipher, v3); });

  const std::string text = column(true, 6, 4242).ToString();
  const Oid parsedOid = column(true, 6, 4242);
  double parse = perCall("oid-parse", seconds, [&] {
    auto oid = Oid::Parse(text);
    if (!oid.ok() || oid->size() != parsedOid.size()) std::abort();
  });
  std::string formatted;
  double format = perCall("oid-format", seconds, [&] {
    formatted.clear();
    parsedOid.AppendTo(formatted);
  });

  // One line per figure measured: its name, the number and what it counts.
  auto line = [](const char* name, double v, const std::string& what) {
    if (v > 0) std::printf("%-19s %9.3f %s\n", name, v, what.c_str());
  };
  line("decode-v2c", decodeV2c * perVarbind * 1e8,
       fmt::format("CPU ms per 100k varbinds ({} varbinds, {} bytes a response)", response.varbinds.size(),
                   v2cMsg.size()));
  line("decode-v3-authpriv", decodeV3 * perVarbind * 1e8,
       fmt::format("CPU ms per 100k varbinds ({} bytes a response)", v3Msg.size()));
  line("encode-v2c", encodeV2c * 1e6,
       fmt::format("CPU us per request (GETBULK of {} columns)", kColumnCount));
  line("encode-v3-authpriv", encodeV3 * 1e6, "CPU us per request");
  line("oid-parse", parse * 1e9, fmt::format("CPU ns per OID ({})", text));
  line("oid-format", format * 1e9, "CPU ns per OID");
}

struct WalkOptions {
  std::string host;
  uint16_t port = 161;
  std::string community;
  snmp::V3Params v3;
  int repeat = 1;
  uint32_t maxRepetitions = 25;
  std::vector<Oid> roots;
};

int walk(const WalkOptions& o) {
  snmp::SessionParams p;
  p.target = o.host;
  p.port = o.port;
  p.retries = 2;
  if (!o.v3.user.empty()) {
    p.version = snmp::Version::kV3;
    p.v3 = o.v3;
  } else {
    p.community = o.community;
  }
  base::Context ctx = base::Context::Background();
  uint64_t varbinds = 0, requests = 0;
  snmp::Response resp;
  double start = cpuSeconds(), userStart = userSeconds();
  for (int i = 0; i < o.repeat; ++i) {
    auto session = snmp::Session::Connect(ctx, p);  // v3: discovery and key localisation count too
    if (!session.ok()) {
      std::fprintf(stderr, "connect: %s\n", session.error().message().c_str());
      return 1;
    }
    for (const Oid& root : o.roots) {
      Oid at = root;
      for (bool more = true; more;) {
        if (base::Error err = (*session)->GetBulk(ctx, 0, o.maxRepetitions, std::span(&at, 1), resp);
            !err.ok()) {
          std::fprintf(stderr, "walk: %s\n", err.message().c_str());
          return 1;
        }
        ++requests;
        more = false;
        for (const snmp::Varbind& vb : resp.varbinds) {
          if (snmp::IsException(vb.value.type) || !root.IsPrefixOf(vb.name) || !(at < vb.name)) break;
          at = vb.name;
          ++varbinds;
          more = true;
        }
      }
    }
  }
  double cpu = cpuSeconds() - start, user = userSeconds() - userStart;
  std::printf("walk %llu varbinds %llu requests %.6f cpu-s %.6f user-s %.2f CPU ms per 100k varbinds\n",
              static_cast<unsigned long long>(varbinds), static_cast<unsigned long long>(requests), cpu, user,
              varbinds ? cpu * 1e8 / static_cast<double>(varbinds) : 0.0);
  return 0;
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: snmp_codec_bench [--seconds S | --calls N] [--only FIGURE]\n"
      "       snmp_codec_bench --walk HOST:PORT (--community C | --v3-user U --auth-pass A --priv-pass P)\n"
      "                        [--repeat N] [--max-repetitions R] OID...\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  bool walking = false;
  WalkOptions w;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--only") {
      gOnly = value();
    } else if (a == "--calls") {
      gCalls = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--seconds") {
      seconds = std::atof(value().c_str());
    } else if (a == "--walk") {
      std::string target = value();
      size_t colon = target.rfind(':');
      if (colon == std::string::npos) usage();
      w.host = target.substr(0, colon);
      w.port = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
      walking = true;
    } else if (a == "--community") {
      w.community = value();
    } else if (a == "--v3-user") {
      w.v3 = benchUser();
      w.v3.user = value();
    } else if (a == "--auth-pass") {
      w.v3.auth_pass = value();
    } else if (a == "--priv-pass") {
      w.v3.priv_pass = value();
    } else if (a == "--repeat") {
      w.repeat = std::atoi(value().c_str());
    } else if (a == "--max-repetitions") {
      w.maxRepetitions = static_cast<uint32_t>(std::atoi(value().c_str()));
    } else if (walking && !a.starts_with("--")) {
      auto oid = Oid::Parse(a);
      if (!oid.ok()) usage();
      w.roots.push_back(*oid);
    } else {
      usage();
    }
  }
  if (!walking) {
    codecFigures(seconds);
    return 0;
  }
  if (w.roots.empty() || (w.community.empty() && w.v3.user.empty())) usage();
  return walk(w);
}
