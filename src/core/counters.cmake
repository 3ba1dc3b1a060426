ia_library(ia_core_counters
  SOURCES counters.cc histogram.cc
  DEPS ia_base fmt::fmt nlohmann_json::nlohmann_json)
target_link_libraries(ia_core INTERFACE ia_core_counters)
