#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/meta/writer/common/shard_stats.hpp"

namespace nusk::meta::writer::common {
namespace {

// Copies held by several tasks update and read one set of cells at once.
TEST(ShardStatsConcurrency, CopiesUpdateSharedCellsFromManyThreads) {
  ShardStats stats(std::make_shared<rt::ManualTime>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = stats] {
      for (int i = 0; i < 500; ++i) {
        copy.on_append(2);
        copy.compaction_start()++;
        copy.ping_heartbeat();
        (void)copy.qps();
        (void)copy.bps();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats.size().load(), 4000u);
  EXPECT_EQ(stats.compaction_start().load(), 2000u);
}

}  // namespace
}  // namespace nusk::meta::writer::common
