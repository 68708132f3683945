# Worker nodes: worker node tasks, the per-worker proxy with its connection,
# the worker node manager and the health checker.
nusk_library(nusk_meta_writer_worker
  SOURCES worker_node_task/worker_node_task.cpp worker_node_meta/worker_node_meta.cpp
          worker_node_mgr/worker_node_mgr.cpp
  DEPS nusk_meta_writer nusk_worker_client nusk_import nusk_config nusk_log)
nusk_test(nusk_meta_writer_worker_test
  SOURCES worker_node_meta/worker_node_meta_test.cpp worker_node_mgr/worker_node_mgr_test.cpp
  DEPS nusk_meta_writer_worker nusk_testing_fakes nusk_meta_store_mem)
# Against a Python grpcio worker (the fake of the worker client tests).
nusk_test(nusk_meta_writer_worker_interop_test
  SOURCES worker_node_mgr/worker_grpc_interop_test.cpp
  DEPS nusk_meta_writer_worker nusk_meta_store_mem)
target_compile_definitions(nusk_meta_writer_worker_interop_test PRIVATE
  NUSK_FAKE_NODES="${CMAKE_SOURCE_DIR}/src/worker/fake_nodes.py"
  NUSK_PROTO_DIR="${CMAKE_SOURCE_DIR}/proto")
