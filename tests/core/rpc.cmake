# The JSON-RPC transport and the core's built-in methods, over real HTTP on loopback.
ia_test(rpc_test SOURCES rpc_test.cc DEPS ia_core_rpc_cmds ia_compress LABELS integration concurrency)

# The heap profile needs tcmalloc in the program, which the sanitizers'
# allocators exclude: the profile tests run once more, linked with it.
if(IA_SANITIZE STREQUAL "")
  find_library(IA_TCMALLOC_LIB tcmalloc_and_profiler REQUIRED)
  ia_test(rpc_profile_test SOURCES rpc_test.cc
    DEPS ia_core_rpc_cmds ia_compress -Wl,--no-as-needed ${IA_TCMALLOC_LIB} -Wl,--as-needed LABELS integration tcmalloc)
  set_property(TEST rpc_profile_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=RpcProfiles.*;TCMALLOC_SAMPLE_PARAMETER=524288")
endif()

# The built-in methods on the thread context's own repository; the heap
# profiles once more in a program linked with tcmalloc and sampling on.
ia_test(rpc_base_cmds_test SOURCES rpc_base_cmds_test.cc DEPS ia_core_rpc_cmds)
if(IA_SANITIZE STREQUAL "")
  ia_test(rpc_base_cmds_heap_test SOURCES rpc_base_cmds_test.cc
    DEPS ia_core_rpc_cmds -Wl,--no-as-needed ${IA_TCMALLOC_LIB} -Wl,--as-needed LABELS unit tcmalloc)
  set_property(TEST rpc_base_cmds_heap_test APPEND PROPERTY ENVIRONMENT
    "GTEST_FILTER=ProfileFiles.*;TCMALLOC_SAMPLE_PARAMETER=524288")
endif()

# The profiling server, in a process of its own (the CPU profiler is process-wide).
ia_test(rpc_pprof_test SOURCES rpc_pprof_test.cc DEPS ia_core_rpc_cmds LABELS integration)

# The request body decoder of the transport, alone.
ia_test(http_body_test SOURCES http_body_test.cc DEPS ia_core_rpc ia_compress)
