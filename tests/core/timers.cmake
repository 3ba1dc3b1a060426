ia_test(core_timerw_test SOURCES timerw_test.cc timer_ctx_test.cc DEPS ia_core_timers)
ia_test(core_buffered_timer_test SOURCES buffered_timer_test.cc DEPS ia_core_timers LABELS concurrency)
