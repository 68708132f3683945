nusk_library(nusk_meta_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  DEPS nusk_config nusk_runtime nusk_log nusk_grpc_service nusk_initial_metric)
