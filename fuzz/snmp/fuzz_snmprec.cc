// Feeds arbitrary text to the recording reader. Whatever it accepts must come out strictly
// sorted in OID order (so no duplicates), and a fault must be reported, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "snmp/snmprec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = snmp::ParseSnmprec(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  if (!table.ok()) return 0;
  for (size_t i = 1; i < table->size(); ++i)
    if (!((*table)[i - 1].name < (*table)[i].name)) std::abort();
  return 0;
}
