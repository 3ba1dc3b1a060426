ia_test(core_timerw_test SOURCES timerw_test.cc DEPS ia_core_timers)
