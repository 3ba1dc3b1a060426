ia_library(ia_core_timers
  SOURCES timerw.cc timer_ctx.cc buffered_timer.cc
  DEPS ia_base ia_core_counters ia_core_sentry Threads::Threads)
target_link_libraries(ia_core INTERFACE ia_core_timers)
