# Shard statistics: clocks, sliding-window rates and the shared statistic cells.
nusk_library(nusk_meta_writer_common
  SOURCES common/clock.cpp common/rate_counter.cpp
  DEPS nusk_base nusk_log)
nusk_test(nusk_meta_writer_common_test
  SOURCES common/rate_counter_test.cpp
  DEPS nusk_meta_writer_common)
