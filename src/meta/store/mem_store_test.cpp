/*
 * Checks what the in-memory store adds to the shared behaviour: queued failures that change
 * nothing, the log of calls, ids that stay used after a refused change, and answers lost after
 * their commit. Each test builds its own store on a fake leadership and a manual clock and runs
 * every coroutine to its end on a TestLoop, so no state passes between tests. Rows read back from
 * one call are fed into the next, because split and merge must name rows as the store holds them.
 */
#include "src/meta/store/mem_store.hpp"

#include <gtest/gtest.h>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::meta::store {
namespace {

// The record has no shard id yet: the store gives one on insert, and a caller that wants to split
// or merge the row must put it in.
ShardInfo shard(std::string start, std::string end) {
  ShardInfo s;
  s.table_id = 1;
  s.index_id = 2;
  s.range = common::shard::HandleRange::from_bytes(start, end);
  s.epoch = 1;
  return s;
}

// The behaviour shared with the database store is held by the typed store
// suite; here only what the fake adds.
TEST(MemMetaStore, InjectedFailuresComeInOrderChangeNothingAndAreLogged) {
  auto leadership = std::make_shared<service_discovery::election::FakeLeadership>();
  MemMetaStore store(leadership, std::make_shared<rt::ManualTime>());
  rt::testing::TestLoop loop;
  // The two errors differ in text and code, so the checks below show both the order and that the
  // code survives the queue.
  store.fail_next(StoreOp::init_shard, Error("first", mysql::Errc::lock_wait_timeout));
  store.fail_next(StoreOp::init_shard, Error("second"));

  auto a = loop.run(store.init_shard(shard("", "m")));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "first");
  EXPECT_EQ(a.error().code(), mysql::Errc::lock_wait_timeout);
  EXPECT_EQ(loop.run(store.init_shard(shard("", "m"))).error().message(), "second");
  // Shows that neither failed insert left a row. This read is logged too, which is why it stands
  // between the inserts in the expected calls.
  EXPECT_TRUE(loop.run(store.restore_shards())->empty());

  auto id = loop.run(store.init_shard(shard("", "m")));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);  // failed calls allocate no id
  EXPECT_EQ(store.calls(), (std::vector<StoreOp>{StoreOp::init_shard, StoreOp::init_shard,
                                                 StoreOp::restore_shards, StoreOp::init_shard}));
  EXPECT_EQ(store.count_calls(StoreOp::init_shard), 3u);
  EXPECT_EQ(op_name(StoreOp::import_task_build_fail), "import_task_build_fail");

  // An injection on one operation leaves the others alone.
  store.fail_next(StoreOp::update_shard, Error("lost"));
  // Clears the log only: the failure queued above is still pending and hits the update below.
  store.clear_calls();
  EXPECT_TRUE(loop.run(store.restore_shards()));
  // The update is empty, yet the injected error comes out, so the injection is taken before the
  // store finds that there is nothing to change.
  EXPECT_FALSE(loop.run(store.update_shard("x", shard("", "m"), {})));
  EXPECT_TRUE(loop.run(store.update_shard("x", shard("", "m"), {})));  // nothing to change
  EXPECT_EQ(store.calls().size(), 3u);
}

TEST(MemMetaStore, IdsAreNeverReusedAfterARefusedChange) {
  auto leadership = std::make_shared<service_discovery::election::FakeLeadership>();
  MemMetaStore store(leadership, std::make_shared<rt::ManualTime>());
  rt::testing::TestLoop loop;
  auto parent = shard("", "");
  parent.shard_id = *loop.run(store.init_shard(parent));
  // Both children start at the same key and the split is refused, but it has already used ids. The
  // parent is 1, the refused children took 2 and 3, so the next split gets 4 and 5.
  EXPECT_FALSE(loop.run(store.split_shards(parent, {shard("", "m"), shard("", "z")}, 0)));
  auto kids = loop.run(store.split_shards(parent, {shard("", "m"), shard("m", "")}, 0));
  ASSERT_TRUE(kids);
  EXPECT_EQ(kids->at(0).shard_id, 4u);
  EXPECT_EQ(kids->at(1).shard_id, 5u);
  // Raised after the split, so a 9 in the merged row can only come from the term read during the
  // merge.
  leadership->term = 9;
  auto merged = loop.run(store.merge_shards({&kids->at(0), &kids->at(1)}, shard("", "")));
  ASSERT_TRUE(merged);
  EXPECT_EQ(store.leader_term_of(merged->shard_id), 9);
  EXPECT_EQ(store.leader_term_of(kids->at(0).shard_id), std::nullopt);
}

// A write whose answer is lost has done its work all the same: the next read
// sees it, and the injection is used once.
TEST(MemMetaStore, ALostAnswerOfAnyWriteLeavesItsCommit) {
  auto leadership = std::make_shared<service_discovery::election::FakeLeadership>();
  MemMetaStore store(leadership, std::make_shared<rt::ManualTime>());
  rt::testing::TestLoop loop;
  grpc::TableInfo table;
  table.table_id = 1;
  grpc::IndexInfo index;
  index.table_id = 1;
  index.index_id = 2;

  store.commit_then_fail_next(StoreOp::init_index, Error("lost"));
  EXPECT_EQ(loop.run(store.init_index(table, index, "", "")).error().message(), "lost");
  EXPECT_TRUE(loop.run(store.read_index(1, 2)).value().has_value());

  store.commit_then_fail_next(StoreOp::init_first_shard, Error("lost"));
  // The lost answer also loses the new id, so the row is read back to get a parent that the split
  // can match.
  EXPECT_FALSE(loop.run(store.init_first_shard(shard("", ""))));
  auto rows = loop.run(store.restore_shards()).value();
  ASSERT_EQ(rows.size(), 1u);
  auto parent = rows[0];

  store.commit_then_fail_next(StoreOp::split_shards, Error("lost"));
  EXPECT_FALSE(loop.run(store.split_shards(parent, {shard("", "m"), shard("m", "")}, 0)));
  rows = loop.run(store.restore_shards()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].range.end.to_bytes(), "m");

  store.commit_then_fail_next(StoreOp::merge_shards, Error("lost"));
  // The merge takes pointers into rows, so rows must stay unchanged until the call has run.
  EXPECT_FALSE(loop.run(store.merge_shards({&rows[0], &rows[1]}, shard("", ""))));
  EXPECT_EQ(loop.run(store.restore_shards()).value().size(), 1u);

  // Used once: the next write answers.
  store.commit_then_fail_next(StoreOp::drop_index, Error("lost"));
  EXPECT_FALSE(loop.run(store.drop_index(1, 2)));
  EXPECT_TRUE(loop.run(store.restore_shards()).value().empty());
  EXPECT_FALSE(loop.run(store.read_index(1, 2)).value().has_value());
  // The first drop already removed the shard rows, so repeating it succeeds and counts 0.
  EXPECT_EQ(loop.run(store.drop_index(1, 2)).value(), 0u);

  EXPECT_THROW(store.commit_then_fail_next(StoreOp::read_shard, Error("x")), std::invalid_argument);
}

}  // namespace
}  // namespace nusk::meta::store
