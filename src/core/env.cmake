# Environment settings and container sizing.
ia_library(ia_core_env
  SOURCES env.cc sizing.cc
  DEPS ia_base)
target_link_libraries(ia_core INTERFACE ia_core_env)
