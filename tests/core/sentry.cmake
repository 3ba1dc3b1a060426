ia_test(core_sentry_test SOURCES sentry_test.cc DEPS ia_core_sentry)
ia_test(core_thread_test SOURCES thread_test.cc DEPS ia_core_sentry LABELS concurrency)
