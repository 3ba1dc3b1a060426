# The JSON-RPC transport on loopback and the core's built-in methods.
#
# The transport serves with libmicrohttpd: one epoll thread for every
# connection, with suspend and resume while a request waits for the main loop.
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
find_package(ZLIB REQUIRED)
ia_library(ia_core_rpc
  SOURCES rpc.cc http_body.cc
  DEPS ia_base ia_jsonrpc ia_core_logging PkgConfig::MICROHTTPD ZLIB::ZLIB Threads::Threads)
target_link_libraries(ia_core INTERFACE ia_core_rpc)

# cpp-httplib serves the profiling endpoints. It is used without its zlib and
# brotli declarations: the agent compresses bodies itself, and zlib's global
# compress() would clash with the compress namespace. The TLS define stays,
# since it shapes the library's classes.
find_library(IA_HTTPLIB_LIB cpp-httplib REQUIRED)
if(NOT TARGET ia_httplib)
  add_library(ia_httplib INTERFACE)
  target_compile_definitions(ia_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(ia_httplib INTERFACE ${IA_HTTPLIB_LIB} Threads::Threads)
endif()

# The built-in methods and plain paths need the thread context, which holds
# the transport; they are a library of their own above both.
find_library(IA_PROFILER_LIB profiler REQUIRED)
ia_library(ia_core_rpc_cmds
  SOURCES rpc_base_cmds.cc http_cmds.cc pprof.cc
  DEPS ia_core_runtime ia_core_rpc ia_core_env ia_core_sentry ia_core_plugins ia_httplib ${IA_PROFILER_LIB} ${CMAKE_DL_LIBS})
target_link_libraries(ia_core INTERFACE ia_core_rpc_cmds)
