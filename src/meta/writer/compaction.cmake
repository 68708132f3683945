# Running compactions: state, key and the figures of an applied compaction.
# CompactionState::create lives with the shard record (nusk_meta_shard_info).
nusk_library(nusk_meta_writer_compaction
  SOURCES compaction/compaction.cpp
  DEPS nusk_common_shard nusk_meta_writer_common nusk_grpc_json nusk_debug_fmt)
nusk_test(nusk_meta_writer_compaction_test
  SOURCES compaction/compaction_test.cpp
  DEPS nusk_meta_writer_compaction)
