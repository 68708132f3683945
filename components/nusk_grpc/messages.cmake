# The protobuf messages of the meta, worker and reader services.
set(_msg ${CMAKE_CURRENT_LIST_DIR}/messages)
nusk_library(nusk_grpc_messages SOURCES ${_msg}/schema.cpp DEPS nusk_proto)
nusk_test(nusk_grpc_messages_test SOURCES ${_msg}/messages_test.cpp DEPS nusk_grpc_messages)
# The fuzz target's checks over mutated samples (scripts/fuzz_proto fuzzes it).
nusk_test(nusk_grpc_fuzz_requests_test SOURCES ${_msg}/fuzz_requests_test.cpp ${_msg}/fuzz_requests.cpp
  DEPS nusk_grpc_messages)

# Cross-check against the Python protobuf library and the .proto files.
add_executable(nusk_proto_xcheck ${_msg}/xcheck_main.cpp)
target_link_libraries(nusk_proto_xcheck PRIVATE nusk_grpc_messages)
add_dependencies(unit_tests nusk_proto_xcheck)
nusk_py_test(nusk_proto_xcheck_test SCRIPT ${_msg}/xcheck_test.py LABELS unit)
