// The response document written as text, straight from the rows: the same
// bytes a JSON library would print for the document (keys in order, no
// spaces, integers in decimal), without building the document first. The
// text is written twice over the same code, once to count its length and
// once into a string of exactly that size (plus the caller's slack), so a
// run holds one buffer and no per-value nodes.
#include <charconv>
#include <nlohmann/json.hpp>

#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

namespace inventory_agent::collectors::snmp::interface_metrics {
namespace {

// Where the text goes: appended to `out`, or, without one, only counted.
class TextOut {
 public:
  explicit TextOut(std::string* out) : out_(out) {}
  void put(std::string_view s) {
    if (out_ != nullptr) {
      out_->append(s);
    } else {
      length_ += s.size();
    }
  }
  template <typename Int>
  void number(Int v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    put(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  size_t length() const { return length_; }

 private:
  std::string* out_;
  size_t length_ = 0;
};

// The members of one object, each but the first after a comma.
class Members {
 public:
  explicit Members(TextOut& o) : o_(o) { o_.put("{"); }
  ~Members() { o_.put("}"); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Opens the member `key`; its value is written next.
  TextOut& key(std::string_view key) {
    o_.put(first_ ? "\"" : ",\"");
    first_ = false;
    o_.put(key);
    o_.put("\":");
    return o_;
  }
  template <typename Int>
  void number(std::string_view k, Int v) {
    key(k).number(v);
  }
  template <typename Int>
  void nonZero(std::string_view k, Int v) {
    if (v != 0) number(k, v);
  }

 private:
  TextOut& o_;
  bool first_ = true;
};

void writeCounters(Members& row, std::string_view key, const MetricCounters& c) {
  Members m(row.key(key));
  m.nonZero("inAbs", c.InAbs);
  m.nonZero("outAbs", c.OutAbs);
  if (c.InDelta) m.number("inDelta", *c.InDelta);
  if (c.OutDelta) m.number("outDelta", *c.OutDelta);
}

void writeRow(TextOut& o, const InterfaceMetricsRow& r) {
  Members m(o);
  m.number("ifIndex", r.IfIndex);
  m.nonZero("mtu", r.Mtu);
  m.nonZero("speedBps", r.SpeedBps);
  m.nonZero("adminStatus", r.AdminStatus);
  m.nonZero("operStatus", r.OperStatus);
  m.nonZero("duplexStatus", r.DuplexStatus);
  if (r.ConnectorPresent) m.key("connectorPresent").put(*r.ConnectorPresent ? "true" : "false");
  m.nonZero("outQLen", r.OutQLen);
  m.nonZero("lastChangeCentis", r.LastChangeCentis);
  m.nonZero("counterDiscontinuityCentis", r.CounterDiscontinuityCentis);
  writeCounters(m, "octets", r.Octets);
  writeCounters(m, "packets", r.Packets);
  writeCounters(m, "unicastPackets", r.UnicastPackets);
  writeCounters(m, "multicastPackets", r.MulticastPackets);
  writeCounters(m, "broadcastPackets", r.BroadcastPackets);
  writeCounters(m, "errors", r.Errors);
  writeCounters(m, "discards", r.Discards);
  writeCounters(m, "unknownProtos", r.UnknownProtos);
}

// `target` is the one text of the document: quoted and escaped by the JSON
// library itself, invalid UTF-8 replaced.
void writeResponse(TextOut& o, const InterfaceMetricsResponse& resp, std::string_view target) {
  Members m(o);
  m.key("target").put(target);
  m.number("port", resp.Port);
  m.number("sampleTimestampMs", resp.SampleTimestampMs);
  m.nonZero("uptimeCentis", resp.UptimeCentis);
  TextOut& rows = m.key("interfaces");
  rows.put("[");
  for (size_t i = 0; i < resp.Interfaces.size(); ++i) {
    if (i != 0) rows.put(",");
    writeRow(rows, resp.Interfaces[i]);
  }
  rows.put("]");
}

}  // namespace

std::string ResponseText(const InterfaceMetricsResponse& resp, size_t slack) {
  const std::string target = nlohmann::ordered_json(resp.Target)
                                 .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  TextOut count(nullptr);
  writeResponse(count, resp, target);
  std::string text;
  text.reserve(count.length() + slack);
  TextOut out(&text);
  writeResponse(out, resp, target);
  return text;
}

}  // namespace inventory_agent::collectors::snmp::interface_metrics
