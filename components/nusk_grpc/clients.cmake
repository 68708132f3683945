# Clients of the worker and reader node services.
set(_cli ${CMAKE_CURRENT_LIST_DIR}/clients)
nusk_library(nusk_grpc_clients
  SOURCES ${_cli}/node_client.cpp ${_cli}/reader_client.cpp ${_cli}/reader_node_client.cpp
  DEPS nusk_grpc_messages nusk_grpc_core nusk_runtime)
