nusk_library(nusk_meta_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp DEPS nusk_prometheus)
