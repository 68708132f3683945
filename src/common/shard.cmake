# Shard model of the common layer: key ranges and the leveled fragment manifest.
nusk_library(nusk_common_shard
  SOURCES shard/handle_range.cpp shard/numeric.cpp shard/manifest.cpp shard/manifest_json.cpp
  DEPS nusk_base nusk_log nusk_debug_fmt nusk_json nusk_config nusk_grpc_messages nusk_grpc_json)
nusk_test(nusk_common_shard_test
  SOURCES shard/handle_range_test.cpp shard/numeric_test.cpp shard/manifest_test.cpp shard/manifest_json_test.cpp
  DEPS nusk_common_shard)
