# The MetaService interface, its dispatch by method path and the gRPC server
# of the meta service.
set(_svc ${CMAKE_CURRENT_LIST_DIR}/service)
nusk_library(nusk_grpc_service
  SOURCES ${_svc}/meta_service.cpp ${_svc}/meta_service_server.cpp ${_svc}/meta_grpc_server.cpp
  DEPS nusk_grpc_messages nusk_grpc_core nusk_runtime nusk_server_util nusk_log)

# A server with a test implementation, driven by the Python wire tests.
add_executable(meta_grpc_test_server ${_svc}/test_server_main.cpp)
target_link_libraries(meta_grpc_test_server PRIVATE nusk_grpc_service)
add_dependencies(unit_tests meta_grpc_test_server)
nusk_py_test(meta_grpc_wire_test SCRIPT ${_svc}/wire_test.py LABELS unit)
