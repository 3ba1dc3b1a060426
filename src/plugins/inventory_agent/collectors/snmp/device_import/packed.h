// The packed form a device import keeps its cached sections in between runs.
//
//   std::string p = Pack(record);                 // after a section's walk
//   DeviceLldpState again;
//   if (Unpack(p, again)) { ... }                 // on the next run
//
// A later run needs a section's record only to publish it again unchanged, so
// the cache keeps it as bytes rather than maps: every kept member in a fixed
// order, numbers as varints, map keys as deltas from the previous key, texts
// length-prefixed, the whole gzip-compressed (neighbour and interface names
// repeat from row to row). Unpack(Pack(r)) gives back r's kept members
// exactly; ReadFromCache is not kept, and of the interface record only the
// members its table walk reads are (the speeds and the stack table are read
// on every run). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"

namespace inventory_agent::collectors::snmp::device_import {

std::string Pack(const DeviceInterfaces& v);
std::string Pack(const DeviceLldpState& v);
std::string Pack(const DeviceCdpState& v);

// Fills the kept members of `out` (a default record) from `in`. False when
// `in` is not exactly one packed record of that kind.
bool Unpack(std::string_view in, DeviceInterfaces& out);
bool Unpack(std::string_view in, DeviceLldpState& out);
bool Unpack(std::string_view in, DeviceCdpState& out);

}  // namespace inventory_agent::collectors::snmp::device_import
