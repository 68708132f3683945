nusk_library(nusk_meta_util SOURCES ${CMAKE_CURRENT_LIST_DIR}/util.cpp DEPS nusk_runtime nusk_log)
nusk_test(nusk_meta_util_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_test.cpp DEPS nusk_meta_util TSAN)
