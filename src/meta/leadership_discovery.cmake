# Start-up of leader election and service discovery.
nusk_library(nusk_meta_leadership_discovery SOURCES ${CMAKE_CURRENT_LIST_DIR}/leadership_discovery.cpp
  DEPS nusk_service_discovery nusk_server_util nusk_etcd nusk_runtime nusk_log)
nusk_test(nusk_meta_leadership_discovery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/leadership_discovery_test.cpp
  DEPS nusk_meta_leadership_discovery LABELS integration)
