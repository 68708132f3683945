#include "src/meta/writer/fts_index/fts_index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::fts_index {
namespace {

using namespace writer::testing;
using grpc::KeyRange;

// Shards 1..4: [-inf, b), [b, d), [d, f), [f, +inf).
awaitable<std::vector<uint64_t>> overlapping_ids(std::vector<KeyRange> ranges) {
  FTSIndex index(mem_store(), std::make_shared<rt::ManualTime>(), {}, {}, "", "");
  std::vector<std::string> cuts{"b", "d", "f"};
  co_await fill_index(index, cuts);
  std::vector<ShardRef> got = co_await index.find_overlapping_shards(ranges);
  std::vector<uint64_t> ids;
  for (const ShardRef& s : got) ids.push_back(s->try_read().value()->shard_id);
  co_return ids;
}

TEST(FTSIndex, FindOverlappingShards) {
  struct Case {
    const char* name;
    std::vector<KeyRange> ranges;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"empty list: every shard", {}, {1, 2, 3, 4}},
      {"everything", {{"", ""}}, {1, 2, 3, 4}},
      {"inside one shard", {{"da", "db"}}, {3}},
      {"ends where a shard starts", {{"a", "d"}}, {1, 2}},
      {"starts at a shard's start", {{"d", "e"}}, {3}},
      {"unbounded end", {{"e", ""}}, {3, 4}},
      {"two ranges on one shard give it once", {{"da", "db"}, {"dc", "dd"}}, {3}},
      {"ranges out of order come back in key order", {{"g", "h"}, {"a", "a1"}}, {1, 4}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rt::testing::TestLoop().run(overlapping_ids(c.ranges)), c.want) << c.name;
}

// Large indexes answer from a flat view of the map: the same answers as a test
// of every record, also right after the map changed. The keys share a long
// prefix (as row keys of one table do), some differ only past the 16 bytes a
// probe holds, and the queried keys include ones outside the shared prefix.
TEST(FTSIndex, LargeIndexAnswersAsEveryRecordWould) {
  auto body = []() -> awaitable<void> {
    FTSIndex index(mem_store(), std::make_shared<rt::ManualTime>(), {}, {}, "", "");
    const std::string prefix = "t\x80\x00\x00\x00\x00\x00\x00\x07_r";
    std::vector<std::string> cuts;
    for (int i = 1; i < 3 * int(FTSIndex::kFlatMinShards); ++i) {
      std::string k = prefix + fmt::format("{:04}", i * 10);
      // Every fifth cut is followed by one that differs past a probe's reach.
      cuts.push_back(k);
      if (i % 5 == 0) cuts.push_back(k + std::string(20, '\0') + "x");
    }
    co_await fill_index(index, cuts);
    std::vector<std::string> keys{"", "a", "u", prefix, prefix + "0"};
    for (const std::string& c : cuts) {
      keys.push_back(c);
      keys.push_back(c + std::string(20, '\0'));
      keys.push_back(c + "5");
    }
    std::mt19937 rng(7);
    auto pick = [&]() -> const std::string& { return keys[rng() % keys.size()]; };

    int wrong = 0;
    auto check = [&](int rounds) -> awaitable<void> {
      std::vector<ShardRef> every = co_await index.all_shards();
      for (int round = 0; round < rounds; ++round) {
        std::vector<KeyRange> ranges;
        for (size_t n = 1 + rng() % 3; n > 0; --n) {
          std::string a = pick(), b = pick();
          if (!b.empty() && a > b) std::swap(a, b);
          ranges.push_back({a, b});
        }
        std::vector<ShardRef> want;
        for (const ShardRef& s : every) {
          const HandleRange& r = s->try_read().value()->range;
          if (std::any_of(ranges.begin(), ranges.end(),
                          [&](const KeyRange& q) { return r.range_overlaps_range(q.start_key, q.end_key); }))
            want.push_back(s);
        }
        std::vector<ShardRef> got = co_await index.find_overlapping_shards(ranges);
        if (got != want) ++wrong;
      }
    };
    co_await check(400);
    // A merge of two shards, then a split of one into two: the view of the
    // map before must not answer for the map after.
    std::vector<ShardRef> all = co_await index.all_shards();
    HandleRange left = all[10]->try_read().value()->range;
    HandleRange right = all[11]->try_read().value()->range;
    std::vector<RangeBound> merge_out{left.start, right.start};
    std::vector<std::pair<RangeBound, ShardRef>> merge_in{
        {left.start, make_shard(1000, {left.start, right.end})}};
    co_await index.replace_shards(std::move(merge_out), std::move(merge_in));
    co_await check(400);
    HandleRange whole = all[40]->try_read().value()->range;
    RangeBound mid = RangeBound::key(*whole.start.key_bytes() + "5");
    std::vector<RangeBound> split_out{whole.start};
    std::vector<std::pair<RangeBound, ShardRef>> split_in{{whole.start, make_shard(1001, {whole.start, mid})},
                                                          {mid, make_shard(1002, {mid, whole.end})}};
    co_await index.replace_shards(std::move(split_out), std::move(split_in));
    co_await check(400);
    std::optional<ShardRef> gone = co_await index.remove_shard(RangeBound::neg_inf());
    EXPECT_TRUE(gone);
    co_await check(400);
    EXPECT_EQ(wrong, 0);
  };
  rt::testing::TestLoop().run(body());
}

TEST(FTSIndex, AddReplacesAndAbsentBoundsChangeNothing) {
  auto body = []() -> awaitable<void> {
    FTSIndex index(mem_store(), std::make_shared<rt::ManualTime>(), {}, {}, "", "");
    std::vector<std::string> cuts{"m"};
    co_await fill_index(index, cuts);
    ShardRef replacement = make_shard(9, range("m", ""));
    co_await index.add_shard(RangeBound::key("m"), replacement);
    std::optional<ShardRef> got = co_await index.get_shard(RangeBound::key("m"));
    EXPECT_EQ(got, std::optional<ShardRef>(replacement));
    // Exact match only: a key inside a shard names no shard.
    std::optional<ShardRef> inside = co_await index.get_shard(RangeBound::key("a"));
    EXPECT_EQ(inside, std::nullopt);
    std::optional<ShardRef> not_removed = co_await index.remove_shard(RangeBound::key("a"));
    EXPECT_EQ(not_removed, std::nullopt);
    size_t n = co_await index.shard_count();
    EXPECT_EQ(n, 2u);
    std::optional<ShardRef> removed = co_await index.remove_shard(RangeBound::neg_inf());
    NUSK_CO_ASSERT(removed);
    EXPECT_EQ((*removed)->try_read().value()->shard_id, 1u);
    n = co_await index.shard_count();
    EXPECT_EQ(n, 1u);
  };
  rt::testing::TestLoop().run(body());
}

TEST(FTSIndex, BootstrapShard) {
  auto body = []() -> awaitable<void> {
    auto store = mem_store();
    FTSIndexRef index = make_index(store, 5, 6);
    // Without its index row the store refuses the first shard.
    Result<ShardRef> no_row = co_await index->bootstrap_shard(HandleRange::whole(), 1, {}, "w1", "b", "p");
    NUSK_CO_ASSERT(!no_row);
    EXPECT_EQ(no_row.error().code(), store::shard::Errc::no_index_row);
    EXPECT_EQ(no_row.error().message(), "init_shard: the index has no row, table_id=5 index_id=6");
    Status stored = co_await store->init_index(index->table_info(), index->index_info(), "b", "p");
    NUSK_CO_ASSERT(stored);
    // A failed store write leaves the map as it was.
    store->fail_next(store::StoreOp::init_first_shard, Error("db down"));
    Result<ShardRef> failed = co_await index->bootstrap_shard(HandleRange::whole(), 1, {}, "w1", "b", "p");
    NUSK_CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().message(), "db down");
    size_t n = co_await index->shard_count();
    EXPECT_EQ(n, 0u);

    Result<ShardRef> first = co_await index->bootstrap_shard(HandleRange::whole(), 1, {}, "w1", "b", "p");
    NUSK_CO_ASSERT(first);
    {
      rt::ReadGuard<ShardInfo> s = co_await (*first)->read();
      EXPECT_NE(s->shard_id, 0u);
      EXPECT_EQ(s->table_id, 5);
      EXPECT_EQ(s->index_id, 6);
      EXPECT_EQ(s->epoch, 1u);
      EXPECT_EQ(s->seq, 0u);
      EXPECT_EQ(s->writer, "w1");
      EXPECT_EQ(s->frag_upload_location, (grpc::S3Location{"b", "p"}));
    }
    std::optional<ShardRef> got = co_await index->get_shard(RangeBound::neg_inf());
    EXPECT_EQ(got, std::optional<ShardRef>(*first));

    size_t calls = store->count_calls(store::StoreOp::init_first_shard);
    Result<ShardRef> again = co_await index->bootstrap_shard(HandleRange::whole(), 1, {}, "w1", "b", "p");
    NUSK_CO_ASSERT(!again);
    EXPECT_EQ(again.error().message(),
              "The shard is already bootstrapped table_id=5 index_id=6 range=-inf..inf");
    EXPECT_EQ(store->count_calls(store::StoreOp::init_first_shard), calls);
  };
  rt::testing::TestLoop().run(body());
}

// The first shard's write takes the change gate: refused while any removal
// of the index is under way (the mark is a count), taken again once the
// last one has ended.
TEST(FTSIndex, BootstrapShardIsRefusedWhileTheIndexIsBeingRemoved) {
  auto body = []() -> awaitable<void> {
    auto store = mem_store();
    FTSIndexRef index = make_index(store, 5, 6);
    Status stored = co_await store->init_index(index->table_info(), index->index_info(), "b", "p");
    NUSK_CO_ASSERT(stored);
    co_await index->begin_removal();
    co_await index->begin_removal();
    co_await index->end_removal();  // the other removal is still under way
    Result<ShardRef> refused = co_await index->bootstrap_shard(HandleRange::whole(), 1, {}, "w1", "b", "p");
    NUSK_CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message(), "The index is being removed table_id=5 index_id=6");
    EXPECT_EQ(store->count_calls(store::StoreOp::init_first_shard), 0u);
    std::optional<FTSIndex::ChangeGuard> split = co_await index->begin_change();
    EXPECT_FALSE(split);
    co_await index->end_removal();
    Result<ShardRef> made = co_await index->bootstrap_shard(HandleRange::whole(), 1, {}, "w1", "b", "p");
    EXPECT_TRUE(made);
  };
  rt::testing::TestLoop().run(body());
}

// The restore's insert keeps the first of two records over overlapping
// ranges and names the pair.
TEST(FTSIndex, AddDisjointRefusesOverlappingRanges) {
  auto body = []() -> awaitable<void> {
    FTSIndexRef index = make_index(mem_store());
    ShardRef b = make_shard(1, range("m", "t"));
    ShardRef a = make_shard(2, range("", "m"));
    ShardRef same = make_shard(3, range("", "m"));
    ShardRef inside = make_shard(4, range("c", "d"));
    ShardRef into_next = make_shard(5, range("k", "p"));
    ShardRef after = make_shard(6, range("t", ""));
    ShardRef from_before = make_shard(7, range("s", "u"));
    std::vector<ShardRef> add{b, a, same, inside, into_next, after, from_before};
    std::vector<std::pair<ShardRef, ShardRef>> refused = co_await index->add_disjoint(std::move(add));
    using Pair = std::pair<ShardRef, ShardRef>;
    EXPECT_EQ(refused, (std::vector<Pair>{{same, a}, {inside, a}, {into_next, b}, {from_before, after}}));
    std::vector<ShardRef> kept = co_await index->all_shards();
    EXPECT_EQ(kept, (std::vector<ShardRef>{a, b, after}));
  };
  rt::testing::TestLoop().run(body());
}

}  // namespace
}  // namespace nusk::meta::writer::fts_index
