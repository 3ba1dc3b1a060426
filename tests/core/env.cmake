ia_test(core_env_test SOURCES env_test.cc sizing_test.cc DEPS ia_core_env)
