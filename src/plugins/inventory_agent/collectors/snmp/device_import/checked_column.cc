/*
 * Builds column handlers that check a value's type before using it, and finds varbinds by OID.
 * Scalar wraps a plain callback in a handler that reports success, then passes it through Checked,
 * which puts the type test in front.
 */
#include <fmt/format.h>

#include <string>

#include "plugins/inventory_agent/collectors/snmp/device_import/sections.h"
#include "plugins/inventory_agent/collectors/snmp/framework/convert.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

bool fits(const Varbind& vb, Want want) {
  switch (want) {
    case Want::kInteger:
      // Either signedness counts as an integer.
      return std::holds_alternative<int64_t>(vb.Value) || std::holds_alternative<uint64_t>(vb.Value);
    case Want::kOctets:
      return std::holds_alternative<Bytes>(vb.Value);
    case Want::kAny:
      break;
  }
  return true;
}

}  // namespace

Column Checked(Column col, Want want, std::string_view name) {
  if (want == Want::kAny) return col;
  // The name is copied because the handler may outlive the caller's view.
  col.Handle = [inner = std::move(col.Handle), want, name = std::string(name)](const Varbind& vb) {
    // Exceptions and empty values skip the test and reach the inner handler, which has to cope
    // with them.
    if (!IsExceptionType(vb.Type) && !std::holds_alternative<std::monostate>(vb.Value) && !fits(vb, want)) {
      return base::Errorf("{} {}: {} value where {} is expected", name, StripLeadingDot(vb.Name),
                          PduTypeName(vb.Type), want == Want::kInteger ? "an integer" : "an octet string");
    }
    return inner(vb);
  };
  return col;
}

Column Scalar(const char* oid, Want want, const char* name, std::function<void(const Varbind&)> fn) {
  Column c{oid,
           [fn = std::move(fn)](const Varbind& vb) {
             fn(vb);
             return base::Error{};
           },
           true};
  return Checked(std::move(c), want, name);
}

const Varbind* FindVarbind(const std::vector<Varbind>& vbs, std::string_view oid) {
  // Only the varbind's leading dot is stripped, so the OID passed in must have none.
  for (const Varbind& vb : vbs) {
    if (StripLeadingDot(vb.Name) == oid) return &vb;
  }
  return nullptr;
}

}  // namespace inventory_agent::collectors::snmp::device_import
