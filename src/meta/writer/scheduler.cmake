# Shard scheduling: shard tasks, index shard maps, shard events, the runners,
# the task manager and the statistics patrol.
nusk_library(nusk_meta_writer
  SOURCES shard_task/shard_task.cpp fts_index/fts_index.cpp shard_event_pubsub/shard_event_pubsub.cpp
          shard_task_runner/shard_task_runner.cpp shard_task_runner/dispatch.cpp
          shard_task_mgr/shard_task_mgr.cpp shard_patrol_runner/shard_patrol_runner.cpp
  DEPS nusk_meta_shard_info nusk_meta_store nusk_meta_util nusk_meta_metrics nusk_runtime nusk_grpc_json
       nusk_config nusk_log)
nusk_test(nusk_meta_writer_shard_task_test
  SOURCES shard_task/shard_task_test.cpp
  DEPS nusk_meta_writer nusk_meta_store_mem)
nusk_test(nusk_meta_writer_fts_index_test
  SOURCES fts_index/fts_index_test.cpp
  DEPS nusk_meta_writer nusk_meta_store_mem)
nusk_test(nusk_meta_writer_shard_event_test
  SOURCES shard_event_pubsub/shard_event_pubsub_test.cpp
  DEPS nusk_meta_writer)
nusk_test(nusk_meta_writer_shard_task_mgr_test
  SOURCES shard_task_mgr/shard_task_mgr_test.cpp
  DEPS nusk_meta_writer nusk_meta_store_mem)
nusk_test(nusk_meta_writer_shard_patrol_test
  SOURCES shard_patrol_runner/shard_patrol_runner_test.cpp
  DEPS nusk_meta_writer nusk_meta_store_mem)
nusk_test(nusk_meta_writer_concurrency_test
  SOURCES fts_index/fts_index_concurrency_test.cpp
  DEPS nusk_meta_writer nusk_meta_store_mem
  TSAN)
