nusk_library(nusk_system_metrics
  SOURCES src/metrics/metrics.cpp src/metrics/allocator_metrics.cpp
  DEPS nusk_prometheus nusk_quarn_alloc nusk_log)
nusk_test(nusk_system_metrics_test SOURCES src/metrics/metrics_test.cpp
  DEPS nusk_system_metrics nusk_system_timer nusk_meta_metrics nusk_initial_metric)
# Prints the exposition after known updates, for the independent parser in
# metrics_exposition_test.py.
add_executable(nusk_metrics_dump_demo src/metrics/dump_demo.cpp)
target_link_libraries(nusk_metrics_dump_demo PRIVATE nusk_system_metrics nusk_system_timer nusk_meta_metrics
  nusk_initial_metric)
add_dependencies(unit_tests nusk_metrics_dump_demo)
nusk_py_test(nusk_metrics_exposition_test SCRIPT ${CMAKE_CURRENT_LIST_DIR}/src/metrics/metrics_exposition_test.py
  LABELS unit)
