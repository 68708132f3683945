#include "src/meta/reader/shard_cache/manager.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/runtime/runtime.hpp"

#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/reader/reader_testing.hpp"

namespace nusk::meta::reader::shard_cache::manager {
namespace {

using namespace std::chrono_literals;
using grpc::reader::WarmupShardResponse;
using testing::beat;
using testing::index_info;
using testing::shard;
using testing::World;

// Gauges are process-wide: each test compares against its own start.
struct Gauges {
  int64_t shards0 = metrics::READER_SHARD_COUNT_GAUGE->get();
  int64_t allocs0 = metrics::SHARD_CACHE_ALLOCATE_COUNTER->get();
  Delta now() const {
    return {metrics::READER_SHARD_COUNT_GAUGE->get() - shards0, metrics::SHARD_CACHE_ALLOCATE_COUNTER->get() - allocs0};
  }
};

struct Fixture {
  void event(ShardEvent e) { w.loop.run(processor->on_event(std::move(e))); }
  std::vector<uint64_t> shard_ids(int64_t t, int64_t i) {
    auto body = [&]() -> boost::asio::awaitable<std::vector<uint64_t>> {
      std::vector<uint64_t> out;
      auto map = co_await w.manager->mirror().read_index_metadata();
      if (auto it = map->find({t, i}); it != map->end())
        for (auto& [k, s] : it->second.shards()) out.push_back(s.shard_id);
      co_return out;
    };
    return w.loop.run(body());
  }
  std::optional<std::vector<grpc::ShardLocalCacheInfo>> query(int64_t t, int64_t i, int32_t limit = 0,
                                                              std::vector<grpc::KeyRange> ranges = {}) {
    grpc::GetShardLocalCacheRequest req{t, i, std::move(ranges), limit};
    return w.loop.run(w.manager->get_shard_local_cache(req, *w.pool));
  }
  void check_gauges() { EXPECT_EQ(g.now(), w.recount()); }

  Gauges g;
  World w;
  std::shared_ptr<CacheEventProcessor> processor = std::make_shared<CacheEventProcessor>(w.manager, w.pool);
};

TEST(ShardCacheManager, StrategyFromTheCacheSchedulingSection) {
  config::MetaServiceConfig c;
  EXPECT_EQ(ShardCacheManager::create(c, rt::TimeSource::system())->strategy().name(), "round_robin");
  c.cache_scheduling = config::CacheSchedulingConfig{"Random", 3, 5000};
  EXPECT_EQ(ShardCacheManager::create(c, rt::TimeSource::system())->strategy().name(), "random");
}

TEST(ShardEvents, FullSyncReplacesTheNamedIndexesOnlyAndSkipsUnknownRecords) {
  Fixture f;
  auto a = index_info(1, 1), b = index_info(1, 2);
  f.event(ShardEvent::FullSync{{a, b}, {shard(1, 1, 1, "", "m"), shard(1, 1, 2, "m", ""), shard(1, 2, 3, "", "")}});
  f.w.heartbeat(beat("r", {1, 3}));
  log::CaptureSink sink;
  // Names A only; a record of an index nobody names is skipped; two records
  // with one start key: the later stays.
  f.event(ShardEvent::FullSync{{a}, {shard(1, 1, 4, "", "x"), shard(1, 1, 5, "", ""), shard(9, 9, 6, "", "")}});
  EXPECT_EQ(f.shard_ids(1, 1), std::vector<uint64_t>{5});
  EXPECT_EQ(f.w.readers_of(1, 1, ""), std::vector<std::string>{});
  EXPECT_EQ(f.w.readers_of(1, 2, ""), std::vector<std::string>{"r"});
  EXPECT_EQ(sink.messages(kTarget),
            (std::vector<std::string>{"Full sync completed: initialized 1 indexes with 3 shards",
                                      "Successfully processed full sync event"}));
  f.check_gauges();  // the shard gauge counts what the mirror holds, not the records
}

TEST(ShardEvents, AddRemoveUpdateAppendAgainstTheMirror) {
  Fixture f;
  auto ix = index_info(1, 1);
  auto other = index_info(1, 1);
  other.index_info.index_name = "renamed";
  log::CaptureSink sink;
  f.event(ShardEvent::Add{ix, shard(1, 1, 1, "", "m")});  // creates the index
  f.event(ShardEvent::Add{other, shard(1, 1, 2, "m", "")});
  {
    auto snap = f.w.loop.run(f.w.manager->mirror().snapshot({1, 1}, {}));
    EXPECT_EQ(snap->desc->index_info.index_name, "i1");  // the stored descriptions stay
  }
  f.w.heartbeat(beat("r", {1, 2}));
  f.event(ShardEvent::Add{ix, shard(1, 1, 3, "m", "")});  // same start key: replaces shard 2 and its allocation
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(f.w.readers_of(1, 1, "m"), std::vector<std::string>{});
  f.check_gauges();

  f.event(ShardEvent::Update{ix, shard(1, 1, 1, "", "m", 2, 9)});  // keeps its allocation
  EXPECT_EQ(f.w.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  f.event(ShardEvent::Update{ix, shard(1, 1, 1, "a", "m")});  // another start: added beside
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{1, 1, 3}));
  f.event(ShardEvent::Update{index_info(7, 7), shard(7, 7, 1, "", "")});

  shard_info::ShardInfoAppendUpdate up;
  up.shard_id = 3;
  up.start_key = common::shard::RangeBound::key("m");
  up.new_seq = 42;
  f.event(ShardEvent::Append{ix, up});
  EXPECT_EQ(f.w.loop.run(f.w.manager->mirror().snapshot({1, 1}, {{"m", ""}}))->shards.at(0).seq, 42u);
  up.start_key = common::shard::RangeBound::key("zz");
  f.event(ShardEvent::Append{ix, up});

  f.event(ShardEvent::Remove{ix, 9});
  f.event(ShardEvent::Remove{ix, 1});  // the first by start key
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{1, 3}));
  f.check_gauges();

  auto lines = sink.messages(kTarget);
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("Successfully added shard 3 to index metadata"));
  EXPECT_TRUE(has("Successfully updated shard 1 metadata"));
  EXPECT_TRUE(has("Failed to process shard update event, err=Index metadata not found for cache key (7, 7)"));
  EXPECT_TRUE(has("Successfully updated shard append 3 metadata"));
  EXPECT_TRUE(has("Failed to process shard update event, err=Shard not found for cache key (1, 1)"));
  auto fail = std::find(lines.begin(), lines.end(), "Failed to remove shard 9 from index (1, 1): shard not found");
  ASSERT_NE(fail, lines.end());
  EXPECT_EQ(*(fail + 1), "Successfully processed shard remove event");
  EXPECT_TRUE(has("Successfully removed shard 1 from metadata and cache"));
}

TEST(SplitMerge, ASplitOfACachedShardIsPlacedAgainOneShardAfterTheOther) {
  Fixture f;
  auto ix = index_info(1, 1);
  f.event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "")}});
  f.w.heartbeat(beat("r", {1}));
  log::CaptureSink sink;
  f.event(ShardEvent::Split{ix, shard(1, 1, 1, "", ""), {shard(1, 1, 2, "", "m", 2), shard(1, 1, 3, "m", "", 2)}});
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{2, 3}));  // the first new shard takes the old key
  EXPECT_EQ(f.w.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  EXPECT_EQ(f.w.readers_of(1, 1, "m"), std::vector<std::string>{"r"});
  auto reqs = f.w.node("r").requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].shard->shard_id, 2u);
  EXPECT_EQ(reqs[1].shard->shard_id, 3u);
  EXPECT_TRUE(sink.contains(
      "Updated cache allocation after split: removed original shard 1, 2 new shards, allocation needed=true"));
  EXPECT_TRUE(sink.contains("Successfully processed shard split event: table_id=1, index_id=1, original_shard_id=1"));
  f.check_gauges();

  // A shard without allocation splits without placements.
  f.w.heartbeat(beat("r", {2}));  // r no longer holds shard 3
  f.event(ShardEvent::Split{ix, shard(1, 1, 3, "m", ""), {shard(1, 1, 4, "m", "p"), shard(1, 1, 5, "p", "t"),
                                                          shard(1, 1, 6, "t", "")}});
  EXPECT_EQ(f.w.node("r").requests().size(), 2u);
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{2, 4, 5, 6}));
  EXPECT_TRUE(sink.contains(
      "Updated cache allocation after split: removed original shard 3, 3 new shards, allocation needed=false"));
  f.check_gauges();
}

TEST(SplitMerge, WithoutActiveReadersTheNewShardsStayUnplaced) {
  Fixture f;
  auto ix = index_info(1, 1);
  f.event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "")}});
  f.w.heartbeat(beat("r", {1}));
  f.w.loop.advance(31s);  // r expires but is still registered and listed
  f.event(ShardEvent::Split{ix, shard(1, 1, 1, "", ""), {shard(1, 1, 2, "", "m"), shard(1, 1, 3, "m", "")}});
  EXPECT_EQ(f.w.readers_of(1, 1, ""), std::vector<std::string>{});
  EXPECT_EQ(f.w.readers_of(1, 1, "m"), std::vector<std::string>{});
  f.check_gauges();
}

TEST(SplitMerge, MergeOfPartlyCachedShardsPlacesTheNewShardOnce) {
  Fixture f;
  auto ix = index_info(1, 1);
  std::vector<ShardInfo> olds{shard(1, 1, 1, "", "f"), shard(1, 1, 2, "f", "p"), shard(1, 1, 3, "p", "")};
  f.event(ShardEvent::FullSync{{ix}, {olds.begin(), olds.end()}});
  f.w.heartbeat(beat("r", {1, 3}));
  log::CaptureSink sink;
  f.event(ShardEvent::Merge{ix, olds, shard(1, 1, 9, "", "", 3)});
  EXPECT_EQ(f.shard_ids(1, 1), std::vector<uint64_t>{9});
  EXPECT_EQ(f.w.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  EXPECT_EQ(f.w.node("r").requests().size(), 1u);
  EXPECT_TRUE(sink.contains("Updated cache allocation after merge: removed 3 old shards, added new shard 9, "
                            "allocation needed=true"));
  f.check_gauges();

  // Events for an index that is not mirrored change nothing.
  f.event(ShardEvent::Merge{index_info(5, 5), {shard(5, 5, 1, "", "")}, shard(5, 5, 2, "", "")});
  f.event(ShardEvent::Split{index_info(5, 5), shard(5, 5, 1, "", ""), {shard(5, 5, 2, "", "")}});
  EXPECT_TRUE(f.shard_ids(5, 5).empty());
  EXPECT_TRUE(sink.contains("Updated cache allocation after split: removed original shard 1, 1 new shards, "
                            "allocation needed=false"));
  f.check_gauges();
}

TEST(PlacementQuery, AllocatesOnDemandAndTheLimitOnlyShortensTheReply) {
  Fixture f;
  auto ix = index_info(1, 1);
  f.event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "b"), shard(1, 1, 2, "b", "c"), shard(1, 1, 3, "c", "d"),
                                      shard(1, 1, 4, "d", "e"), shard(1, 1, 5, "e", "")}});
  EXPECT_FALSE(f.query(0, 1));
  EXPECT_FALSE(f.query(1, 0));
  EXPECT_FALSE(f.query(1, 2));
  auto none = f.query(1, 1);  // no active reader: nothing placed, still an answer
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  f.w.heartbeat(beat("r", {}, "eng"));
  uint64_t miss0 = metrics::SHARD_CACHE_MISS_COUNTER->get(), hit0 = metrics::SHARD_CACHE_HIT_COUNTER->get();
  auto two = f.query(1, 1, 2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(0).shard, (grpc::ShardManifestHeader{1, "", "b", 1, 1}));
  EXPECT_EQ(two->at(1).shard->shard_id, 2u);
  EXPECT_EQ(two->at(0).sorvel_server_addrs, std::vector<std::string>{"eng"});
  EXPECT_EQ(f.w.node("r").requests().size(), 5u);  // all five were placed
  EXPECT_EQ(metrics::SHARD_CACHE_MISS_COUNTER->get(), miss0 + 5);
  f.check_gauges();

  auto all = f.query(1, 1, -1);
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(metrics::SHARD_CACHE_HIT_COUNTER->get(), hit0 + 5);
  EXPECT_EQ(f.w.node("r").requests().size(), 5u);
  auto ranged = f.query(1, 1, 0, {{"bb", "cc"}});
  ASSERT_EQ(ranged->size(), 2u);
  EXPECT_EQ(ranged->at(1).shard->shard_id, 3u);
}

TEST(PlacementQuery, InactiveReadersAreLeftOutOfTheAnswerButStayInTheMirror) {
  Fixture f;
  auto ix = index_info(1, 1);
  f.event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "m"), shard(1, 1, 2, "m", "")}});
  f.w.heartbeat(beat("old", {1, 2}, "e-old"));
  f.w.loop.advance(20s);
  f.w.heartbeat(beat("new", {1}, "e-new"));
  f.w.loop.advance(11s);  // old is expired, new is not
  log::CaptureSink sink;
  uint64_t miss0 = metrics::SHARD_CACHE_MISS_COUNTER->get();
  auto got = f.query(1, 1);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0).sorvel_server_addrs, std::vector<std::string>{"e-new"});
  EXPECT_EQ(got->at(1).sorvel_server_addrs, std::vector<std::string>{"e-new"});  // placed afresh on new
  EXPECT_TRUE(sink.contains("Removed inactive readers from shard 1 cache allocation"));
  EXPECT_EQ(metrics::SHARD_CACHE_MISS_COUNTER->get(), miss0);  // a replacement is a hit
  EXPECT_EQ(f.w.readers_of(1, 1, ""), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(f.w.readers_of(1, 1, "m"), std::vector<std::string>{"old"});
  f.check_gauges();
}

TEST(PlacementQuery, TwoQueriesRacingForOneShardKeepTheFirstStoredAndCountItOnce) {
  Fixture f;
  f.event(ShardEvent::FullSync{{index_info(1, 1)}, {shard(1, 1, 1, "", "")}});
  f.w.heartbeat(beat("a", {}, "ea"));
  f.w.heartbeat(beat("b", {}, "eb"));
  f.w.node("a").set_default(WarmupShardResponse{}, 1s);
  f.w.node("b").set_default(WarmupShardResponse{}, 2s);
  grpc::GetShardLocalCacheRequest req{1, 1, {}, 0};
  auto q1 = f.w.loop.spawn(f.w.manager->get_shard_local_cache(req, *f.w.pool));
  auto q2 = f.w.loop.spawn(f.w.manager->get_shard_local_cache(req, *f.w.pool));
  f.w.loop.advance(1s);
  f.w.loop.advance(1s);
  auto r1 = q1.get(), r2 = q2.get();
  ASSERT_EQ(r1->size(), 1u);
  ASSERT_EQ(r2->size(), 1u);
  EXPECT_NE(r1->at(0).sorvel_server_addrs, r2->at(0).sorvel_server_addrs);  // each its own
  EXPECT_EQ(f.w.readers_of(1, 1, "").size(), 1u);
  f.check_gauges();
}

// Every path that changes shards or allocations moves the gauges by what it
// changed: after any sequence they equal a recount of the mirror.
TEST(Gauges, FollowTheMirrorThroughARandomSequenceOfEvents) {
  Fixture f;
  std::mt19937 rng(7);
  auto ix1 = index_info(1, 1), ix2 = index_info(1, 2);
  uint64_t next_id = 100;
  int64_t peak = 0;
  std::vector<std::string> readers{"r1", "r2", "r3"};
  for (auto& r : readers) f.w.heartbeat(beat(r));
  auto pick_index = [&]() { return rng() % 2 ? ix1 : ix2; };
  auto mirrored = [&](const ShardEventIndexInfo& ix) {
    auto snap = f.w.loop.run(f.w.manager->mirror().snapshot({1, ix.index_info.index_id}, {}));
    std::vector<ShardInfo> out;
    if (!snap) return out;
    for (auto& s : snap->shards) {
      ShardInfo x = shard(1, ix.index_info.index_id, s.shard_id, s.range.start.to_bytes(), s.range.end.to_bytes());
      x.range = s.range;
      out.push_back(x);
    }
    return out;
  };
  for (int step = 0; step < 300; ++step) {
    auto ix = pick_index();
    int64_t i = ix.index_info.index_id;
    auto shards = mirrored(ix);
    switch (rng() % 9) {
      case 0:
        f.event(ShardEvent::FullSync{{ix}, {shard(1, i, next_id++, "", "k"), shard(1, i, next_id++, "k", "")}});
        break;
      case 1:
        f.event(ShardEvent::Add{ix, shard(1, i, next_id++, std::string(1, char('a' + rng() % 26)), "")});
        break;
      case 2:
        if (!shards.empty()) f.event(ShardEvent::Remove{ix, shards[rng() % shards.size()].shard_id});
        break;
      case 3:
        if (!shards.empty()) {
          auto old = shards[rng() % shards.size()];
          std::string mid = old.range.start.to_bytes() + "m";
          ShardInfo a = shard(1, i, next_id++, "", ""), b = shard(1, i, next_id++, "", "");
          a.range = {old.range.start, common::shard::RangeBound::key(mid)};
          b.range = {common::shard::RangeBound::key(mid), old.range.end};
          f.event(ShardEvent::Split{ix, old, {a, b}});
        }
        break;
      case 4:
        if (shards.size() >= 2) {
          size_t k = rng() % (shards.size() - 1);
          ShardInfo n = shard(1, i, next_id++, "", "");
          n.range = {shards[k].range.start, shards[k + 1].range.end};
          f.event(ShardEvent::Merge{ix, {shards[k], shards[k + 1]}, n});
        }
        break;
      case 5: {
        std::vector<uint64_t> ids;
        for (auto& s : shards)
          if (rng() % 2) ids.push_back(s.shard_id);
        ids.push_back(99999);
        f.w.heartbeat(beat(readers[rng() % readers.size()], ids));
        break;
      }
      case 6:
        f.query(1, i, static_cast<int32_t>(rng() % 3));
        break;
      case 7:
        f.w.loop.advance(std::chrono::seconds(rng() % 20));
        f.w.loop.run(f.w.pool->cleanup_expired_readers());
        for (auto& r : readers)
          if (rng() % 2) f.w.heartbeat(beat(r));
        break;
      case 8:
        if (!shards.empty()) f.event(ShardEvent::Update{ix, shards[rng() % shards.size()]});
        break;
    }
    Delta counted = f.w.recount();
    ASSERT_EQ(f.g.now(), counted) << "step " << step;
    peak = std::max(peak, counted.allocs);
  }
  EXPECT_GT(peak, 3);  // the sequence did place and drop allocations
}

// The processor behind the one subscription ("read_cache") follows the
// published events in order.
TEST(ShardEvents, TheSubscribedProcessorFollowsThePublishedEvents) {
  rt::Runtime runtime(2);
  config::MetaServiceConfig cfg;
  auto time = rt::TimeSource::system();
  auto manager = ShardCacheManager::create(cfg, time);
  auto pool = ReaderPool::create(cfg, manager, time, std::make_shared<nusk::testing::FakeReaderClientFactory>(time));
  writer::shard_event::ShardEventPublishMgr publisher;
  auto sub = writer::shard_event::ShardEventSubscriber<CacheEventProcessor>::create(
      runtime.executor(), "read_cache", std::make_shared<CacheEventProcessor>(manager, pool), publisher.subscribe());
  auto ix = index_info(1, 1);
  publisher.publish(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "m")}});
  publisher.publish(ShardEvent::Add{ix, shard(1, 1, 2, "m", "")});
  publisher.publish(ShardEvent::Remove{ix, 1});
  std::optional<metadata::IndexSnapshot> snap;
  for (int i = 0; i < 5000; ++i) {
    snap = rt::testing::run_sync(manager->mirror().snapshot({1, 1}, {}));
    if (snap && snap->shards.size() == 1 && snap->shards[0].shard_id == 2) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->shards.size(), 1u);
  EXPECT_EQ(snap->shards[0].shard_id, 2u);
}

}  // namespace
}  // namespace nusk::meta::reader::shard_cache::manager
