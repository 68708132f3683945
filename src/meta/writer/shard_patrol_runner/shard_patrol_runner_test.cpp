/*
 * Checks the patrol at two levels. Most tests call patrol_pass and apply_collector_task directly
 * with a hand-built table and a fixed time, then drain the task queue to see what was sent. The
 * last one runs the real loop on a manual clock and steps it one interval at a time. The tests use
 * a default ShardConfig, so their expected numbers rest on its defaults.
 */
#include "src/meta/writer/shard_patrol_runner/shard_patrol_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::shard_patrol_runner {
namespace {

using namespace std::chrono_literals;
using writer::common::ShardStats;

// Passed to patrol_pass as now_ms; heartbeat ages are subtracted from it, so no real clock is
// involved.
constexpr uint64_t kNow = 1'700'000'000'000;
// 4 GiB is 4,294,967,296 bytes and a fifth of it 858,993,459.2, so 858,993,459 is the largest size
// that counts as cold.
constexpr uint64_t kColdBound = 858'993'460;  // 4 GiB * 0.2, rounded up

// Fresh statistics with `writes` writes on top of the one they start with,
// all at one instant: n writes in the 300-second window are n / 300 per second.
ShardStats stats_of(uint64_t size, int writes, uint64_t heartbeat_age_ms) {
  // The clock is private to these statistics and is not advanced, so the write rate cannot decay
  // during a test.
  ShardStats s(std::make_shared<rt::ManualTime>());
  s.size() = size;
  // With the initial write, 1 gives 2 / 300 = 0.0067 per second, 2 gives 3 / 300 = 0.01, and 3
  // gives 4 / 300 = 0.0133.
  for (int i = 0; i < writes; ++i) s.ping_write();
  s.last_heartbeat_ms() = kNow - heartbeat_age_ms;
  return s;
}

struct Sent {
  std::vector<uint64_t> merges;
  std::vector<uint64_t> resches;
};

// Empties the queue and returns the shard ids by kind, in sending order. It also checks the fixed
// fields of each task, so a test that expects reschedules must use index (4, 5) and start key "k".
Sent drain(rt::Receiver<ShardTask>& rx) {
  Sent out;
  while (std::optional<ShardTask> t = rx.try_recv()) {
    if (auto* m = std::get_if<ShardTask::Merge>(&t->kind())) {
      EXPECT_EQ((*m)->ctx.label(), std::optional<std::string_view>("merge"));
      EXPECT_FALSE((*m)->ctx.has_reply());
      out.merges.push_back((*m)->shard_id);
    } else if (auto* r = std::get_if<ShardTask::NeedReschedule>(&t->kind())) {
      EXPECT_EQ((*r)->ctx.label(), std::optional<std::string_view>("resche"));
      EXPECT_EQ((*r)->header.table_id, 4);
      EXPECT_EQ((*r)->header.index_id, 5);
      EXPECT_EQ((*r)->header.start_key, RangeBound::key("k"));
      EXPECT_TRUE((*r)->if_orphaned);
      out.resches.push_back((*r)->header.shard_id);
    } else {
      // Records a failure without leaving the loop, so the rest of the queue is still drained and
      // reported.
      ADD_FAILURE() << "unexpected task " << t->name();
    }
  }
  return out;
}

// Each case puts a single shard in a table and runs one pass. The cases sit on both sides of every
// limit: the size bound, the write rate, the heartbeat age and the check tick, which is 3 by
// default.
TEST(ShardStatsPatrol, CandidateChoice) {
  struct Case {
    const char* name;
    uint64_t size;
    int writes;  // 1: 2/300 per second (cold), 2: exactly 0.01, 3: warm
    uint64_t heartbeat_age_ms;
    bool enable_merge;
    uint64_t pass;
    bool merge;
    bool resche;
  };
  const Case cases[] = {
      {"big and warm", 10 * kColdBound, 3, 0, true, 0, false, false},
      {"exactly the size bound is not cold", kColdBound, 1, 0, true, 0, false, false},
      {"one byte below is", kColdBound - 1, 1, 0, true, 0, true, false},
      {"a rate equal to write_qps is not cold", 1, 2, 0, true, 0, false, false},
      {"small but written", 1, 3, 0, true, 0, false, false},
      {"heartbeat limit reached exactly", 10 * kColdBound, 3, 40'000, true, 0, false, false},
      {"heartbeat limit passed", 10 * kColdBound, 3, 40'001, true, 0, false, true},
      // No worker reports on it (its writer left, or it has none): a merge
      // would keep the key range on the missing writer.
      {"cold and silent: rescheduled, not merged", 1, 1, 90'000, true, 0, false, true},
      {"merging off: silent small shard is rescheduled", 1, 1, 90'000, false, 0, false, true},
      {"pass 1 only records sizes", 1, 1, 90'000, true, 1, false, false},
      {"pass 2 only records sizes", 1, 1, 90'000, true, 2, false, false},
      {"pass 3 checks again", 1, 1, 90'000, true, 3, false, true},
      {"pass 3 merges a cold shard", 1, 1, 0, true, 3, true, false},
  };
  auto time = std::make_shared<rt::ManualTime>();
  auto index = writer::testing::make_index(writer::testing::mem_store(), 4, 5);
  for (const Case& c : cases) {
    config::ShardConfig cfg;
    cfg.enable_merge = c.enable_merge;
    PatrolTable table;
    table.emplace(11,
                  PatrolEntry{index, RangeBound::key("k"), stats_of(c.size, c.writes, c.heartbeat_age_ms)});
    // A new channel for each case keeps a task left by one case from being counted in the next.
    auto [tx, rx] = rt::unbounded_channel<ShardTask>();
    // The histogram is shared by the whole process, so only the difference made by this pass can
    // be checked.
    uint64_t observed = metrics::SHARD_SIZE_HISTOGRAM->get_sample_count();
    ShardPatrolResult r = patrol_pass(c.pass, cfg, table, kNow, tx, time);
    EXPECT_EQ(metrics::SHARD_SIZE_HISTOGRAM->get_sample_count(), observed + 1) << c.name;
    Sent sent = drain(rx);
    // The returned counts and the queue contents are compared separately, so a task counted but
    // not sent, or sent but not counted, shows up.
    EXPECT_EQ(r, (ShardPatrolResult{c.merge ? 1u : 0u, c.resche ? 1u : 0u})) << c.name;
    EXPECT_EQ(sent.merges, c.merge ? std::vector<uint64_t>{11} : std::vector<uint64_t>{}) << c.name;
    EXPECT_EQ(sent.resches, c.resche ? std::vector<uint64_t>{11} : std::vector<uint64_t>{}) << c.name;
  }
}

TEST(ShardStatsPatrol, PassOverSeveralShardsLogsOnlyWhenItSends) {
  // Must exist before the first pass, as it has to capture what that pass logs.
  log::CaptureSink sink;
  auto time = std::make_shared<rt::ManualTime>();
  auto index = writer::testing::make_index(writer::testing::mem_store(), 4, 5);
  config::ShardConfig cfg;
  PatrolTable table;
  table.emplace(1, PatrolEntry{index, RangeBound::key("k"), stats_of(10 * kColdBound, 3, 0)});
  auto [tx, rx] = rt::unbounded_channel<ShardTask>();
  // Pass 0 is a check pass, so the silence comes from having no candidate, not from skipping the
  // check.
  EXPECT_EQ(patrol_pass(0, cfg, table, kNow, tx, time), ShardPatrolResult{});
  EXPECT_TRUE(sink.messages(kTarget).empty());

  table.emplace(2, PatrolEntry{index, RangeBound::key("k"), stats_of(1, 1, 0)});
  table.emplace(3, PatrolEntry{index, RangeBound::key("k"), stats_of(10 * kColdBound, 3, 50'000)});
  table.emplace(4, PatrolEntry{index, RangeBound::key("k"), stats_of(5, 1, 50'000)});
  // Shard 1 is left alone, 2 is cold, 3 is silent, and 4 is both small and silent. Shard 4 goes to
  // the orphans only, which gives 1 merge and 2 reschedules.
  EXPECT_EQ(patrol_pass(3, cfg, table, kNow, tx, time), (ShardPatrolResult{1, 2}));
  Sent sent = drain(rx);
  // The table is an unordered map, so the order in which 3 and 4 were sent is not fixed.
  std::sort(sent.resches.begin(), sent.resches.end());
  EXPECT_EQ(sent.merges, (std::vector<uint64_t>{2}));
  EXPECT_EQ(sent.resches, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(sink.messages(kTarget),
            (std::vector<std::string>{"ShardStatsPatrol: try_merge_count=1, try_resche_count=2"}));

  // The global runner has ended: the pass ends without its tasks.
  rx.close();
  // The table still holds the same candidates, but the merge of shard 2 is refused first, so the
  // pass returns with both counts at 0.
  EXPECT_EQ(patrol_pass(3, cfg, table, kNow, tx, time), ShardPatrolResult{});
}

TEST(ShardStatsPatrol, TableMessages) {
  auto index = writer::testing::make_index(writer::testing::mem_store());
  PatrolTable table;
  ShardStats first = stats_of(1, 0, 0);
  ShardStats second = stats_of(2, 0, 0);
  apply_collector_task(table, {ShardStatsCollectorTask::Insert{7, index, RangeBound::key("a"), first}});
  apply_collector_task(table, {ShardStatsCollectorTask::Insert{7, index, RangeBound::key("b"), second}});
  ASSERT_EQ(table.size(), 1u);
  // Checks identity, not equal values: the entry must read the cells of the second insert, or the
  // patrol would go on watching statistics nobody updates.
  EXPECT_TRUE(table.at(7).stats.shares_cells_with(second));
  EXPECT_EQ(table.at(7).start_key, RangeBound::key("b"));
  // Shard 8 was never inserted; removing it must leave shard 7 in place.
  apply_collector_task(table, {ShardStatsCollectorTask::Remove{8}});
  EXPECT_EQ(table.size(), 1u);
  apply_collector_task(table, {ShardStatsCollectorTask::Remove{7}});
  EXPECT_TRUE(table.empty());
  // Several at once, in order: the later entry of an id wins.
  apply_collector_task(table,
                       {ShardStatsCollectorTask::InsertAll{{{7, index, RangeBound::key("a"), first},
                                                            {8, index, RangeBound::key("c"), first},
                                                            {7, index, RangeBound::key("b"), second}}}});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(7).start_key, RangeBound::key("b"));
  EXPECT_EQ(table.at(8).start_key, RangeBound::key("c"));
  // The shards of one index are counted (index (1, 2) here), and nothing changes.
  for (auto [table_id, index_id, want] : {std::tuple<int64_t, int64_t, size_t>{1, 2, 2}, {1, 3, 0}}) {
    auto [tx, rx] = rt::oneshot<size_t>();
    apply_collector_task(
        table, {ShardStatsCollectorTask::CountOf{
                   table_id, index_id, std::make_shared<rt::OneshotSender<size_t>>(std::move(tx))}});
    // The answer is there without any event loop, because apply_collector_task sends it before
    // returning. An index with no shards is answered with 0, not left unanswered.
    EXPECT_EQ(rx.try_recv(), std::optional<size_t>(want));
  }
  EXPECT_EQ(table.size(), 2u);
}

// The loop on the manual clock: pass 0 at once, a check pass every third
// interval, and a closed patrol queue once the loop has ended.
TEST(ShardStatsPatrol, LoopRunsPassesOnItsInterval) {
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  auto index = writer::testing::make_index(writer::testing::mem_store(), 4, 5);
  auto [tx, rx] = rt::unbounded_channel<ShardTask>();
  // The constructor only starts the loop; nothing of it is relied on until settle() has let it
  // run.
  auto patrol = std::make_unique<ShardStatsPatrol>(loop.executor(), config::ShardConfig{}, tx, time);
  loop.settle();
  // The single waiter is the interval's timer, which shows that the loop has gone back to waiting.
  ASSERT_EQ(time->waiters(), 1u);  // pass 0 ran on the empty table
  // Unlike stats_of, this uses the loop's own clock, so its write window follows the advances
  // below. One ping gives 2 writes, under the default rate limit.
  ShardStats cold(time);
  cold.size() = 1;
  cold.ping_write();
  ASSERT_TRUE(patrol->insert(11, index, RangeBound::key("k"), cold));
  for (int pass = 1; pass <= 3; ++pass) {
    // Checked before each advance, so the last round proves that passes 1 and 2 sent nothing and
    // that the merge below comes from pass 3.
    EXPECT_EQ(rx.len(), 0u);
    loop.advance(10s);
    ASSERT_EQ(time->waiters(), 1u);
  }
  EXPECT_EQ(drain(rx).merges, (std::vector<uint64_t>{11}));

  ASSERT_TRUE(patrol->remove(11));
  patrol->runner().explicit_shutdown();
  // The shutdown is only a request. The loop has to run once more to leave and drop its receiver;
  // until then a send could still succeed.
  loop.settle();
  Status refused = patrol->remove(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ShardStatsPatrol::remove err=channel closed");
  // The empty start key does not matter, since a refused message is not applied to any table.
  EXPECT_EQ(patrol->insert(1, index, {}, cold).error().message(),
            "ShardStatsPatrol::insert err=channel closed");
}

}  // namespace
}  // namespace nusk::meta::writer::shard_patrol_runner
