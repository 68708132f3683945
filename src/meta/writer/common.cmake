# Shard statistics: clocks, sliding-window rates and the shared statistic cells.
nusk_library(nusk_meta_writer_common
  SOURCES common/clock.cpp common/rate_counter.cpp common/shard_stats.cpp
  DEPS nusk_base nusk_log nusk_runtime nusk_common_shard)
nusk_test(nusk_meta_writer_common_test
  SOURCES common/rate_counter_test.cpp common/shard_stats_test.cpp
  DEPS nusk_meta_writer_common)
nusk_test(nusk_meta_writer_common_concurrency_test
  SOURCES common/shard_stats_concurrency_test.cpp
  DEPS nusk_meta_writer_common
  TSAN)
