ia_test(core_counters_test SOURCES counters_test.cc histogram_test.cc DEPS ia_core_counters)
