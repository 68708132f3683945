#include "src/meta/reader/shard_cache/metadata.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/reader/testing.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"

namespace nusk::meta::reader::shard_cache::metadata {
namespace {

using testing::shard;

IndexMeta index_of(std::vector<ShardInfo> shards) {
  IndexMeta m(TableInfo{}, IndexInfo{});
  for (auto& s : shards) m.put(UnifiedShardInfo::from_shard_info(s));
  return m;
}
std::vector<uint64_t> ids(const std::vector<const UnifiedShardInfo*>& v) {
  std::vector<uint64_t> out;
  for (auto* s : v) out.push_back(s->shard_id);
  return out;
}
int64_t recount(const IndexMeta& m) {
  int64_t n = 0;
  for (auto& [k, s] : m.shards()) n += static_cast<int64_t>(s.alloc_entries());
  return n;
}

TEST(CacheMirror, ReaderListsStayParallelAndTheLastRemovalDropsTheAllocation) {
  UnifiedShardInfo s = UnifiedShardInfo::from_shard_info(shard(1, 1, 7, "", "m"));
  EXPECT_FALSE(s.remove_reader("r1"));
  EXPECT_TRUE(s.add_reader("r1", "e1"));
  EXPECT_FALSE(s.add_reader("r1", "other"));  // the first engine address stays
  EXPECT_TRUE(s.add_reader("r2", "e2"));
  EXPECT_TRUE(s.add_reader("r3", "e3"));
  EXPECT_TRUE(s.remove_reader("r2"));
  EXPECT_EQ(s.cache_allocation->reader_addrs, (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(s.cache_allocation->sorvel_server_addrs, (std::vector<std::string>{"e1", "e3"}));
  EXPECT_FALSE(s.remove_reader("r9"));
  EXPECT_TRUE(s.remove_reader("r1"));
  EXPECT_TRUE(s.remove_reader("r3"));
  EXPECT_FALSE(s.cache_allocation.has_value());
  EXPECT_FALSE(s.to_shard_cache_info().has_value());

  ShardCacheInfo info{{"r1"}, {"e1"}, s.range, 7, 1, 1};
  EXPECT_TRUE(info.remove_reader("r1"));
  EXPECT_TRUE(info.reader_addrs.empty());
  EXPECT_TRUE(info.sorvel_server_addrs.empty());

  EXPECT_EQ(s.get_header(), (ShardManifestHeader{7, "", "m", 1, 1}));
  EXPECT_EQ(UnifiedShardInfo::from_shard_info(shard(1, 1, 8, "m", "")).get_header().end_key, "");
}

// One key-range rule on both sides: the shards that a request selects are
// those [S, E) with S < e and s < E (HandleRange::range_overlaps_range), for
// every request range, empty and reversed ones included. Each case runs
// against the reader side's mirror, the writer side's shard map and the rule
// itself, shard by shard.
struct BothSides {
  explicit BothSides(const std::vector<ShardInfo>& list)
      : mirror(index_of(list)),
        writer(nullptr, rt::TimeSource::system(), TableInfo{}, IndexInfo{}, "", ""),
        shards(list) {
    for (const ShardInfo& s : list)
      loop.run(writer.add_shard(s.range.start, std::make_shared<writer::fts_index::ShardRecord>(s)));
  }
  std::vector<uint64_t> reader_side(const std::vector<KeyRange>& ranges) const {
    return ids(mirror.find_overlapping_shards(ranges));
  }
  std::vector<uint64_t> writer_side(const std::vector<KeyRange>& ranges) {
    std::vector<uint64_t> out;
    for (const auto& rec : loop.run(writer.find_overlapping_shards(ranges)))
      out.push_back((*rec->try_read())->shard_id);
    return out;
  }
  // In start-key order, as both sides answer.
  std::vector<uint64_t> rule(const std::vector<KeyRange>& ranges) const {
    std::vector<const ShardInfo*> sorted;
    for (const ShardInfo& s : shards) sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->range.start < b->range.start; });
    std::vector<uint64_t> out;
    for (const ShardInfo* s : sorted)
      if (ranges.empty() || std::any_of(ranges.begin(), ranges.end(), [&](const KeyRange& r) {
            return s->range.range_overlaps_range(r.start_key, r.end_key);
          }))
        out.push_back(s->shard_id);
    return out;
  }
  rt::testing::TestLoop loop;
  IndexMeta mirror;
  writer::fts_index::FTSIndex writer;
  std::vector<ShardInfo> shards;
};

std::string describe(const std::vector<KeyRange>& ranges) {
  std::string out = ranges.empty() ? "no ranges" : "";
  for (const KeyRange& r : ranges) out += "[" + r.start_key + ", " + r.end_key + ") ";
  return out;
}

TEST(KeyRangeRule, BothSidesSelectTheSameShardsForEveryRange) {
  BothSides three({shard(1, 1, 1, "", "b"), shard(1, 1, 2, "b", "d"), shard(1, 1, 3, "d", "")});
  struct Case {
    std::vector<KeyRange> ranges;
    std::vector<uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {1, 2, 3}},
           {{{"", ""}}, {1, 2, 3}},
           {{{"", "a"}}, {1}},
           {{{"a", ""}}, {1, 2, 3}},
           {{{"b", "b"}}, {}},   // empty, at a shard's start
           {{{"c", "c"}}, {2}},  // empty, inside a shard
           {{{"b", "c"}}, {2}},
           {{{"a", "b"}}, {1}},  // ends where a shard starts
           {{{"c", "e"}}, {2, 3}},
           {{{"z", ""}}, {3}},
           {{{"c", "d"}, {"a", "c"}, {"x", "y"}}, {1, 2, 3}},  // each shard once, in start-key order
           {{{"d", "b"}}, {}},                                 // reversed across shards
           {{{"cz", "ca"}}, {2}},                              // reversed inside a shard
           {{{"", "b"}, {"c", "c"}}, {1, 2}},
       }) {
    EXPECT_EQ(three.rule(c.ranges), c.want) << describe(c.ranges);
    EXPECT_EQ(three.reader_side(c.ranges), c.want) << "reader side, " << describe(c.ranges);
    EXPECT_EQ(three.writer_side(c.ranges), c.want) << "writer side, " << describe(c.ranges);
  }

  // Past the writer side's flat view (64 shards and more), on keys around
  // every bound.
  std::vector<ShardInfo> many;
  auto key = [](int k) { return fmt::format("k{:03}", k); };
  for (int k = 0; k < 100; ++k)
    many.push_back(shard(1, 1, 100 + k, k == 0 ? "" : key(k * 10), k == 99 ? "" : key(k * 10 + 10)));
  BothSides big(many);
  std::vector<std::string> probes{"", "a", "k", "z"};
  for (int k = 0; k <= 1000; k += 5) probes.push_back(key(k));
  for (size_t i = 0; i < probes.size(); i += 3)
    for (size_t j = 0; j < probes.size(); j += 7) {
      std::vector<KeyRange> r{{probes[i], probes[j]}};
      auto want = big.rule(r);
      EXPECT_EQ(big.reader_side(r), want) << "reader side, " << describe(r);
      EXPECT_EQ(big.writer_side(r), want) << "writer side, " << describe(r);
    }
}

// The mirror may hold overlapping shards for a while (an update with a new
// start key keeps the old shard beside the new one): the outer shard is not
// missed.
TEST(KeyRangeRule, TheMirrorFollowsTheRuleWhileItsShardsOverlap) {
  BothSides m({shard(1, 1, 1, "", "m"), shard(1, 1, 2, "m", "")});
  ShardInfo moved = shard(1, 1, 2, "k", "");
  m.mirror.put(UnifiedShardInfo::from_shard_info(moved));
  m.shards.push_back(moved);
  EXPECT_TRUE(m.mirror.has_overlapping_shards());
  for (const std::vector<KeyRange>& r : std::vector<std::vector<KeyRange>>{{{"n", "o"}},
                                                                           {{"l", "l"}},
                                                                           {{"a", "l"}},
                                                                           {{"", ""}},
                                                                           {{"z", "a"}},
                                                                           {{"m", "m"}},
                                                                           {{"a", "b"}, {"p", ""}}})
    EXPECT_EQ(ids(m.mirror.find_overlapping_shards(r)), m.rule(r)) << describe(r);
  EXPECT_EQ(ids(m.mirror.find_overlapping_shards({{"n", "o"}})), (std::vector<uint64_t>{2, 2}));
  // Once the old one goes and shard 1 is cut back, the shards are disjoint
  // again.
  EXPECT_TRUE(m.mirror.erase(RangeBound::key("m")));
  EXPECT_TRUE(m.mirror.has_overlapping_shards());  // [-inf, m) still reaches past k
  m.mirror.put(UnifiedShardInfo::from_shard_info(shard(1, 1, 1, "", "k")));
  EXPECT_FALSE(m.mirror.has_overlapping_shards());
  m.mirror.put(UnifiedShardInfo::from_shard_info(shard(1, 1, 3, "c", "e")));  // inside [-inf, k)
  EXPECT_TRUE(m.mirror.has_overlapping_shards());
  m.mirror.put(UnifiedShardInfo::from_shard_info(shard(1, 1, 1, "", "c")));  // cut back to meet it
  EXPECT_FALSE(m.mirror.has_overlapping_shards());
}

TEST(CacheMirror, HeartbeatReconcileRemovesUnreportedAddsReportedAndSkipsForeignIds) {
  IndexMeta m = index_of({shard(1, 1, 1, "", "b"), shard(1, 1, 2, "b", "d"), shard(1, 1, 3, "d", "")});
  m.set_cache_allocation(RangeBound::neg_inf(), ShardCacheInfo{{"r"}, {"e"}, {}, 1, 0, 0});
  m.set_cache_allocation(RangeBound::key("b"), ShardCacheInfo{{"r", "q"}, {"e", "eq"}, {}, 2, 0, 0});
  m.set_cache_allocation(RangeBound::key("zz"), ShardCacheInfo{{"r"}, {"e"}, {}, 9, 0, 0});  // no such shard
  EXPECT_EQ(m.alloc_count(), 3);

  // Reports 2 and 3 (3 without allocation) and 99 (not of this index).
  auto [headers, removed] = m.sync_reader_cache("r", "e-new", {2, 3, 99});
  EXPECT_EQ(removed, 1u);
  std::set<uint64_t> got;
  for (auto& h : headers) got.insert(h.shard_id);
  EXPECT_EQ(got, (std::set<uint64_t>{2, 3}));
  EXPECT_FALSE(m.find(RangeBound::neg_inf())->cache_allocation.has_value());
  EXPECT_EQ(m.find(RangeBound::key("b"))->cache_allocation->reader_addrs,
            (std::vector<std::string>{"r", "q"}));
  EXPECT_EQ(m.find(RangeBound::key("d"))->cache_allocation->sorvel_server_addrs,
            (std::vector<std::string>{"e-new"}));
  EXPECT_EQ(m.alloc_count(), recount(m));

  // An empty report takes the reader out of everything that lists it.
  auto [none, removed2] = m.sync_reader_cache("r", "e", {});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(removed2, 2u);
  EXPECT_EQ(m.alloc_count(), 1);
  EXPECT_EQ(m.alloc_count(), recount(m));
}

TEST(CacheMirror, ReplacingAndErasingKeepTheIdIndexAndCount) {
  IndexMeta m = index_of({shard(1, 1, 1, "", "b"), shard(1, 1, 2, "b", "")});
  m.set_cache_allocation(RangeBound::key("b"), ShardCacheInfo{{"r"}, {"e"}, {}, 2, 0, 0});
  m.put(UnifiedShardInfo::from_shard_info(shard(1, 1, 5, "b", "")));  // replaces shard 2 and its allocation
  EXPECT_EQ(m.find_by_id(2), nullptr);
  EXPECT_EQ(m.find_by_id(5)->start_key(), RangeBound::key("b"));
  EXPECT_EQ(m.alloc_count(), 0);
  EXPECT_TRUE(m.erase(RangeBound::key("b")));
  EXPECT_EQ(m.find_by_id(5), nullptr);
  EXPECT_FALSE(m.erase(RangeBound::key("b")));
  IndexMeta moved = std::move(m);  // the id index survives a move
  EXPECT_EQ(moved.find_by_id(1)->shard_id, 1u);
}

// A full sync works out what it carries over under the read lock and takes
// the write lock after that: a change of the mirror in between (here a
// reader's removal, queued behind the sync's read) is not undone by the
// sync, which carries over what is there when it swaps. The sync also keeps
// only the allocations of shards that are unchanged, in whatever order its
// shards were put.
TEST(CacheMirror, AFullSyncCarriesOverTheMirrorAsItIsAtTheSwap) {
  rt::testing::TestLoop loop;
  UnifiedMetadataManager mirror;
  const IndexKey key{1, 1};
  auto three = [](uint64_t third_epoch, bool reversed) {
    std::vector<ShardInfo> v{shard(1, 1, 1, "", "b"), shard(1, 1, 2, "b", "c"),
                             shard(1, 1, 3, "c", "", third_epoch)};
    if (reversed) std::reverse(v.begin(), v.end());
    std::vector<std::pair<IndexKey, IndexMeta>> out;
    out.emplace_back(IndexKey{1, 1}, index_of(v));
    return out;
  };
  // Places r1 on every shard and r2 on shard 2, then holds the write lock
  // until `release` fires.
  auto hold = [&](rt::OneshotReceiver<int> release) -> awaitable<int64_t> {
    auto w = co_await mirror.write_index_metadata();
    IndexMeta& m = w->at(key);
    std::vector<std::pair<RangeBound, ShardCacheInfo>> infos;
    for (const auto& [start, s] : m.shards()) {
      ShardCacheInfo info{{"r1"}, {"e1"}, s.range, s.shard_id, s.epoch, s.seq};
      if (s.shard_id == 2) info = {{"r1", "r2"}, {"e1", "e2"}, s.range, s.shard_id, s.epoch, s.seq};
      infos.emplace_back(start, std::move(info));
    }
    for (auto& [start, info] : infos) m.set_cache_allocation(start, std::move(info));
    int64_t placed = m.alloc_count();
    co_await release.recv();
    co_return placed;
  };
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    loop.run(mirror.replace_all(three(1, false)));
    auto [release, released] = rt::oneshot<int>();
    auto held = loop.spawn(hold(std::move(released)));
    loop.settle();
    auto sync = loop.spawn(mirror.replace_all(three(2, reversed)));
    const std::string r1 = "r1";  // the coroutine keeps a reference
    auto removal = loop.spawn(mirror.remove_expired_reader(r1));
    loop.settle();  // both wait for the write lock held by `hold`
    release.send(1);
    loop.wait(held);
    loop.wait(sync);
    loop.wait(removal);
    EXPECT_EQ(held.get(), 4);
    EXPECT_EQ(removal.get(), 3u);
    Delta d = sync.get();
    EXPECT_EQ(d.shards, 0);
    EXPECT_EQ(d.allocs, 0);  // r2 on shard 2 carried over; shard 3 has a new epoch
    auto check = [&]() -> awaitable<void> {
      auto r = co_await mirror.read_index_metadata();
      const IndexMeta& m = r->at(key);
      EXPECT_FALSE(m.find_by_id(1)->cache_allocation.has_value());
      EXPECT_TRUE(m.find_by_id(2)->lists_reader("r2"));
      EXPECT_FALSE(m.find_by_id(2)->lists_reader("r1"));
      EXPECT_FALSE(m.find_by_id(3)->cache_allocation.has_value());
      EXPECT_EQ(m.alloc_count(), 1);
      EXPECT_EQ(m.alloc_count(), recount(m));
    };
    loop.run(check());
    EXPECT_EQ(loop.run(mirror.recount()), (Delta{3, 1}));
  }
}

}  // namespace
}  // namespace nusk::meta::reader::shard_cache::metadata
