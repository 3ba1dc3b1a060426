# The JSON-RPC transport and the core's built-in methods, over real HTTP on loopback.
ia_test(rpc_test SOURCES rpc_test.cc DEPS ia_core_rpc_cmds ia_compress LABELS integration concurrency)
