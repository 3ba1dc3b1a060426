# The report hooks, the crash catcher and core::Thread.
ia_library(ia_core_sentry
  SOURCES sentry.cc thread.cc
  DEPS ia_core_logging ${CMAKE_DL_LIBS} Threads::Threads)
# Symbol names of the program's own functions in crash stacks.
target_link_options(ia_core_sentry INTERFACE -rdynamic)
target_link_libraries(ia_core INTERFACE ia_core_sentry)
