# The plugin registry.
ia_library(ia_core_plugins
  SOURCES plugin_ctx.cc
  DEPS ia_core_sentry)
target_link_libraries(ia_core INTERFACE ia_core_plugins)
