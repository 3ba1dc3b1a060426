# The JSON-RPC transport and the core's built-in methods, over real HTTP on loopback.
ia_test(rpc_test SOURCES rpc_test.cc DEPS ia_core_rpc_cmds ia_compress LABELS integration concurrency)

# The heap profile needs tcmalloc in the program, which the sanitizers'
# allocators exclude: the profile tests run once more, linked with it.
if(IA_SANITIZE STREQUAL "")
  find_library(IA_TCMALLOC_LIB tcmalloc_and_profiler REQUIRED)
  ia_test(rpc_profile_test SOURCES rpc_test.cc
    DEPS ia_core_rpc_cmds ia_compress -Wl,--no-as-needed ${IA_TCMALLOC_LIB} -Wl,--as-needed LABELS integration)
  set_property(TEST rpc_profile_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=RpcProfiles.*")
endif()

# The profiling server, in a process of its own (the CPU profiler is process-wide).
ia_test(rpc_pprof_test SOURCES rpc_pprof_test.cc DEPS ia_core_rpc_cmds LABELS integration)

# The request body decoder of the transport, alone.
ia_test(http_body_test SOURCES http_body_test.cc DEPS ia_core_rpc ia_compress)
