# The thread context and its main loop, the hand-off queue, side jobs, the
# packet interface, the memory registry, the release tracker and the calls
# that hand unused memory back to the allocator.
ia_library(ia_core_runtime
  SOURCES allocator.cc async_handler.cc sidejob_context.cc thread_ctx.cc veth.cc release_tracker.cc
          mem_track/memory_registry.cc
  DEPS ia_core_counters ia_core_logging ia_core_sentry ia_core_env ia_core_timers ia_core_plugins ia_core_rpc)
target_link_libraries(ia_core INTERFACE ia_core_runtime)
