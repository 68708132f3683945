nusk_library(nusk_initial_metric SOURCES ${CMAKE_CURRENT_LIST_DIR}/initial_metric.cpp DEPS nusk_system_metrics nusk_log)
