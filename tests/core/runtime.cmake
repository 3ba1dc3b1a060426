# The hand-off queue, side jobs, the thread context and its main loop.
ia_test(core_async_handler_test SOURCES async_handler_test.cc DEPS ia_core_runtime LABELS unit concurrency)
ia_test(core_sidejob_test SOURCES sidejob_test.cc DEPS ia_core_runtime LABELS unit concurrency)
ia_test(core_thread_ctx_test SOURCES thread_ctx_test.cc DEPS ia_core_runtime LABELS unit)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
ia_test(core_main_loop_test SOURCES main_loop_test.cc DEPS ia_core_runtime PkgConfig::CPP_HTTPLIB
  LABELS concurrency)
# An idle side-job worker's allocator cache, in a program linked with tcmalloc.
if(IA_SANITIZE STREQUAL "")
  find_library(IA_TCMALLOC_LIB tcmalloc_and_profiler REQUIRED)
  ia_test(core_allocator_test SOURCES allocator_test.cc
    DEPS ia_core_runtime -Wl,--no-as-needed ${IA_TCMALLOC_LIB} -Wl,--as-needed LABELS unit tcmalloc)
endif()
