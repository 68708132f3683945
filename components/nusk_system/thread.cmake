nusk_library(nusk_system_thread
  SOURCES src/thread/thread.cpp src/thread_group/thread_group.cpp
  DEPS nusk_base nusk_log nusk_thread nusk_quarn_alloc)
nusk_test(nusk_system_thread_test SOURCES src/thread/thread_test.cpp DEPS nusk_system_thread TSAN)
