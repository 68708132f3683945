nusk_library(nusk_system_timer SOURCES src/timer/timer.cpp DEPS nusk_system_thread nusk_timer nusk_log)
nusk_test(nusk_system_timer_test SOURCES src/timer/timer_test.cpp DEPS nusk_system_timer TSAN)
