# Build progress of a shard and its stored document.
nusk_library(nusk_meta_writer_cdc_mgr
  SOURCES cdc_mgr/cdc_mgr.cpp
  DEPS nusk_meta_writer_compaction nusk_json nusk_log)
nusk_test(nusk_meta_writer_cdc_mgr_test
  SOURCES cdc_mgr/cdc_mgr_test.cpp
  DEPS nusk_meta_writer_cdc_mgr)
