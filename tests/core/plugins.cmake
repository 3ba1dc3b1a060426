ia_test(core_plugin_ctx_test SOURCES plugin_ctx_test.cc DEPS ia_core_plugins)
