# Logging: named JSON-line loggers and the rotating log file writer.
ia_library(ia_core_logging
  SOURCES logger.cc async_log_sink.cc index_rotating_logger.cc
  DEPS ia_base fmt::fmt nlohmann_json::nlohmann_json)
target_link_libraries(ia_core INTERFACE ia_core_logging)
