/*
 * Drives the statistics with a manual clock, so rates and heartbeats can be compared with exact
 * figures. The tests cover a fresh handle, changes seen through a copy, and the separate cells a
 * split makes, along with placeholders and the size taken from a fragment list.
 */
#include "src/meta/writer/common/shard_stats.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "src/common/shard/manifest.hpp"

namespace nusk::meta::writer::common {
namespace {

using namespace std::chrono_literals;

// Tests move time through this pointer, and the statistics made from it see the change; each test
// gets a new clock.
struct ShardStatsTest : ::testing::Test {
  std::shared_ptr<rt::ManualTime> clock = std::make_shared<rt::ManualTime>();
};

TEST_F(ShardStatsTest, FreshStatisticsAndWriteRate) {
  ShardStats s(clock);
  EXPECT_EQ(s.last_heartbeat_ms().load(), 1'700'000'000'000u);
  EXPECT_EQ(s.size().load(), 0u);
  clock->advance(10s);
  EXPECT_DOUBLE_EQ(s.qps(), 0.1);  // the creation entry alone
  s.ping_write();
  EXPECT_DOUBLE_EQ(s.qps(), 2.0 / 300);

  ShardStats late(clock);
  // The creation entry is now 301 s old, past the 300 s window; after the next write, 4 s of age
  // give 1 / 4.
  clock->advance(301s);
  late.ping_write();  // drops the creation entry
  clock->advance(4s);
  EXPECT_DOUBLE_EQ(late.qps(), 0.25);
}

TEST_F(ShardStatsTest, AppendsAreSeenThroughEveryCopy) {
  ShardStats s = ShardStats::create(100, clock);
  ShardStats copy = s;
  copy.on_append(3000);
  EXPECT_EQ(s.size().load(), 3100u);
  // A lone append is spread over the whole 30 s window: 3000 / 30.
  EXPECT_DOUBLE_EQ(s.bps(), 100.0);
  EXPECT_TRUE(s.shares_cells_with(copy));
  clock->advance(1500ms);
  copy.ping_heartbeat();
  EXPECT_EQ(s.last_heartbeat_ms().load(), 1'700'000'001'500u);
  s.compaction_start()++;
  EXPECT_EQ(copy.log_form(),
            "ShardStats { compaction_start: 1, compaction_finish: 0, compaction_abort: 0, size: 3100 }");
}

TEST_F(ShardStatsTest, SplitAndOnWrite) {
  ShardStats s = ShardStats::create(10, clock);
  s.compaction_finish() = 4;
  ShardStats third = s.split(3);
  EXPECT_FALSE(third.shares_cells_with(s));
  EXPECT_EQ(third.size().load(), 3u);
  EXPECT_EQ(third.compaction_finish().load(), 4u);
  EXPECT_EQ(s.split(0).size().load(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ShardStats::create(0, clock).split(0).size().load(), 0u);

  // A placeholder holds zeros and refuses to read a time it does not have.
  ShardStats placeholder;
  EXPECT_EQ(placeholder.size().load(), 0u);
  EXPECT_THROW(placeholder.ping_heartbeat(), std::logic_error);
  EXPECT_THROW(placeholder.split(2), std::logic_error);

  nusk::common::shard::SplittableFrag e;
  e.f.property = nusk::grpc::FragProperty{3, 1, "a", "b", "c"};
  e.p = 0.5;
  // The estimate replaces the old size of 10 and is not added to it.
  s.on_write({e, e});
  EXPECT_EQ(s.size().load(), 4u);  // 1.5 rounds to 2, twice
}

}  // namespace
}  // namespace nusk::meta::writer::common
