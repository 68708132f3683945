# The shard record and its update rules.
nusk_library(nusk_meta_shard_info
  SOURCES shard_info/shard_info.cpp
  DEPS nusk_common_shard nusk_meta_writer_common nusk_meta_writer_compaction nusk_meta_writer_cdc_mgr
       nusk_config nusk_grpc_json nusk_meta_metrics nusk_log)
nusk_test(nusk_meta_shard_info_test
  SOURCES shard_info/shard_info_test.cpp
  DEPS nusk_meta_shard_info)
