#include "src/meta/reader/shard_cache/metadata.hpp"

#include <gtest/gtest.h>

#include "src/meta/reader/reader_testing.hpp"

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

TEST(CacheMirror, OverlappingShardsAreHalfOpenOnBothSides) {
  IndexMeta m = index_of({shard(1, 1, 1, "", "b"), shard(1, 1, 2, "b", "d"), shard(1, 1, 3, "d", "")});
  struct Case {
    std::vector<KeyRange> ranges;
    std::vector<uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {1, 2, 3}},
           {{{"", ""}}, {1, 2, 3}},
           {{{"b", "b"}}, {}},
           {{{"b", "c"}}, {2}},
           {{{"a", "b"}}, {1}},
           {{{"c", "e"}}, {2, 3}},
           {{{"z", ""}}, {3}},
           {{{"c", "d"}, {"a", "c"}, {"x", "y"}}, {1, 2, 3}},  // each shard once, in start-key order
           {{{"d", "b"}}, {}},
       })
    EXPECT_EQ(ids(m.find_overlapping_shards(c.ranges)), c.want)
        << (c.ranges.empty() ? "no ranges" : c.ranges[0].start_key + ".." + c.ranges[0].end_key);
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
  EXPECT_EQ(m.find(RangeBound::key("b"))->cache_allocation->reader_addrs, (std::vector<std::string>{"r", "q"}));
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

}  // namespace
}  // namespace nusk::meta::reader::shard_cache::metadata
