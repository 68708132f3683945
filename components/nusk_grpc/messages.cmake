# The protobuf messages of the meta, worker and reader services.
set(_msg ${CMAKE_CURRENT_LIST_DIR}/messages)
nusk_library(nusk_grpc_messages SOURCES ${_msg}/schema.cpp DEPS nusk_proto)
nusk_test(nusk_grpc_messages_test SOURCES ${_msg}/messages_test.cpp DEPS nusk_grpc_messages)
