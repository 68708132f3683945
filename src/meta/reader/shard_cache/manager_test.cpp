/*
 * Drives the manager and its event processor with scripted events, heartbeats, queries and clock
 * steps, then checks the mirror, the log lines, the warm-up requests and the gauges. All tests but
 * the first build a World, which brings the manager, the reader pool, the event loop and the fake
 * reader nodes together. The tests advance the clock themselves, so a warm-up with a set delay can
 * be made to overlap a split, an expiry or another query at a known moment. Such overlaps are
 * started with spawn and collected with get; plain events and queries run to their end before the
 * next statement.
 */
#include "src/meta/reader/shard_cache/manager.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/reader/testing.hpp"

namespace nusk::meta::reader::shard_cache::manager {
namespace {

using namespace std::chrono_literals;
using grpc::reader::WarmupShardResponse;
using testing::beat;
using testing::index_info;
using testing::shard;
using testing::World;

TEST(ShardCacheManager, StrategyFromTheCacheSchedulingSection) {
  config::MetaServiceConfig c;
  EXPECT_EQ(ShardCacheManager::create(c, rt::TimeSource::system())->strategy().name(), "round_robin");
  // The configured name has a capital letter while the strategy reports a small one, so the lookup
  // has to accept both spellings.
  c.cache_scheduling = config::CacheSchedulingConfig{"Random", 3, 5000};
  EXPECT_EQ(ShardCacheManager::create(c, rt::TimeSource::system())->strategy().name(), "random");
}

TEST(ShardEvents, FullSyncReplacesTheWholeMirrorAndKeepsTheAllocationsOfUnchangedShards) {
  World f;
  auto a = index_info(1, 1), b = index_info(1, 2);
  f.event(ShardEvent::FullSync{{a, b},
                               {shard(1, 1, 1, "", "f"), shard(1, 1, 2, "f", "m"), shard(1, 1, 3, "m", "t"),
                                shard(1, 1, 4, "t", ""), shard(1, 2, 5, "", "")}});
  // One heartbeat puts r on all five shards, so a reader missing later was lost in the second
  // sync.
  f.heartbeat(beat("r", {1, 2, 3, 4, 5}));
  log::CaptureSink sink;
  // B was dropped meanwhile; of A, shard 1 is unchanged but for its seq,
  // shard 2 has a new epoch, shard 3 a new end, shard 4's key holds another
  // shard; a record of an index the sync does not name is skipped; two
  // records with one start key: the later stays.
  f.event(ShardEvent::FullSync{
      {a},
      {shard(1, 1, 1, "", "f", 1, 7), shard(1, 1, 2, "f", "m", 2), shard(1, 1, 3, "m", "u"),
       shard(1, 1, 9, "t", ""), shard(1, 1, 8, "t", ""), shard(9, 9, 6, "", "")}});
  // Shards 9 and 8 both start at "t", and the later record, 8, is the one left.
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{1, 2, 3, 8}));
  // The sequence number went to 7, but id, epoch and range are the same, which counts as
  // unchanged.
  EXPECT_EQ(f.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  // This and the next two lines cover one difference each: epoch 2 for 1, end "u" for "t", and id
  // 8 for 4. Any of them costs the shard its allocation.
  EXPECT_EQ(f.readers_of(1, 1, "f"), std::vector<std::string>{});
  EXPECT_EQ(f.readers_of(1, 1, "m"), std::vector<std::string>{});
  EXPECT_EQ(f.readers_of(1, 1, "t"), std::vector<std::string>{});
  // The marker tells an index that is gone from one that is there without readers, which would
  // give an empty list.
  EXPECT_EQ(f.readers_of(1, 2, ""), std::vector<std::string>{"<no index>"});
  // Six is the number of records, with the overwritten shard 9 and the skipped one of index 9
  // included; the mirror holds four shards.
  EXPECT_EQ(sink.messages(kTarget),
            (std::vector<std::string>{"Full sync completed: initialized 1 indexes with 6 shards",
                                      "Successfully processed full sync event"}));
  f.check_gauges();  // the gauges count what the mirror holds, not the records

  // The dropped index answers no placements and confirms none of its shards.
  EXPECT_FALSE(f.query(1, 2));
  // The reader still claims shard 5 of the dropped index. Shard 1 is confirmed with the new
  // sequence number 7, and shard 5 comes back as stale.
  auto hb = f.heartbeat(beat("r", {1, 5}));
  ASSERT_EQ(hb.confirmed_shards.size(), 1u);
  EXPECT_EQ(hb.confirmed_shards[0], (grpc::ShardManifestHeader{1, "", "f", 1, 7}));
  ASSERT_EQ(hb.stale_shards.size(), 1u);
  EXPECT_EQ(hb.stale_shards[0].shard_id, 5u);
  f.check_gauges();
}

// The real subscription: a processor held up by warm-ups inside a split falls
// more than 128 events behind, resubscribes and gets a full sync; the mirror
// then is what the writer side holds, an index dropped during the lag is
// gone, and the shards that did not change keep their placements.
TEST(ShardEvents, AResyncAfterALagLeavesTheMirrorAsTheWriterSideHoldsIt) {
  config::MetaServiceConfig cfg;
  cfg.cache_scheduling = config::CacheSchedulingConfig{"round_robin", 3, 60000};
  World w(cfg);
  auto a = index_info(1, 1), b = index_info(1, 2);
  std::vector<ShardInfo> truth{shard(1, 1, 1, "", "m"), shard(1, 1, 2, "m", "")};
  std::vector<ShardEventIndexInfo> truth_indexes{a};
  writer::shard_event::ShardEventPublishMgr publisher;
  // Reads truth and truth_indexes by reference when it is called, so a resync gets the writer
  // side's state of that moment and not the state at subscription.
  auto source = [&]() -> boost::asio::awaitable<std::optional<ShardEvent>> {
    std::vector<writer::shard_event::SyncedShard> synced(truth.begin(), truth.end());
    co_return ShardEvent(ShardEvent::FullSync{truth_indexes, std::move(synced)});
  };
  publisher.set_full_sync_source(source);
  // Subscribed before the first publish, so that the initial full sync reaches the processor.
  auto sub = writer::shard_event::ShardEventSubscriber<CacheEventProcessor>::create(
      w.loop.executor(), "read_cache", std::make_shared<CacheEventProcessor>(w.manager, w.pool),
      publisher.subscribe());
  publisher.publish(ShardEvent::FullSync{{a, b}, {truth[0], truth[1], shard(1, 2, 3, "", "")}});
  w.loop.settle();
  w.heartbeat(beat("r", {1, 2, 3}));
  ASSERT_EQ(w.readers_of(1, 2, ""), std::vector<std::string>{"r"});

  // Shard 2 splits; its placements take 200 ms each while appends flow and
  // index B is dropped.
  w.node("r").set_default(WarmupShardResponse{}, 200ms);
  std::vector<ShardInfo> children{shard(1, 1, 4, "m", "t", 2), shard(1, 1, 5, "t", "", 2)};
  publisher.publish(ShardEvent::Split{a, truth[1], children});
  // Lets the processor enter the split and stop at its first warm-up. Two children at 200 ms each
  // keep it there for 400 ms, and what is published next piles up behind it.
  w.loop.settle();
  truth = {truth[0], children[0], children[1]};
  // 200 appends and the removal below make 201 waiting events, well over the 128 a subscriber may
  // fall behind.
  for (uint64_t i = 0; i < 200; ++i) {
    shard_info::ShardInfoAppendUpdate up;
    up.shard_id = 1;
    up.start_key = common::shard::RangeBound::neg_inf();
    // The same value goes into the event and into truth. The last one is 2 + 199 = 201, and the
    // mirror must show it even though the processor missed appends on the way.
    up.new_seq = truth[0].seq = 2 + i;
    publisher.publish(ShardEvent::Append{a, up});
  }
  // The removal names one shard only. That the index itself vanishes comes from the resync,
  // because truth_indexes lists just A.
  publisher.publish(ShardEvent::Remove{b, 3});
  log::CaptureSink sink;
  // Long enough for both warm-ups and for the resync after them.
  w.loop.advance(1s);
  EXPECT_TRUE(sink.contains("lagged behind by"));

  auto snap = w.loop.run(w.manager->mirror().snapshot({1, 1}, {}));
  ASSERT_TRUE(snap);
  // A hard stop on a wrong size, since the loop below indexes the snapshot by the positions of
  // truth.
  ASSERT_EQ(snap->shards.size(), truth.size());
  for (size_t i = 0; i < truth.size(); ++i) {
    EXPECT_EQ(snap->shards[i].shard_id, truth[i].shard_id);
    EXPECT_EQ(snap->shards[i].range, truth[i].range);
    EXPECT_EQ(snap->shards[i].seq, truth[i].seq);
  }
  EXPECT_FALSE(w.loop.run(w.manager->mirror().snapshot({1, 2}, {})));
  EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{"r"});  // unchanged: kept
  w.check_gauges();
  sub.reset();
}

TEST(ShardEvents, AddRemoveUpdateAppendAgainstTheMirror) {
  World f;
  auto ix = index_info(1, 1);
  // Same ids but another name, to see which description the mirror keeps when a second add brings
  // a different one.
  auto other = index_info(1, 1);
  other.index_info.index_name = "renamed";
  log::CaptureSink sink;
  f.event(ShardEvent::Add{ix, shard(1, 1, 1, "", "m")});  // creates the index
  f.event(ShardEvent::Add{other, shard(1, 1, 2, "m", "")});
  {
    auto snap = f.loop.run(f.manager->mirror().snapshot({1, 1}, {}));
    EXPECT_EQ(snap->desc->index_info.index_name, "i1");  // the stored descriptions stay
  }
  f.heartbeat(beat("r", {1, 2}));
  f.event(
      ShardEvent::Add{ix, shard(1, 1, 3, "m", "")});  // same start key: replaces shard 2 and its allocation
  // Shard 3 took the place of shard 2, so the shard count is unchanged and the one reader entry is
  // gone.
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(f.readers_of(1, 1, "m"), std::vector<std::string>{});
  f.check_gauges();

  // Epoch and sequence number both change here, yet the reader stays. An update with the same id
  // and start key is gentler than a full sync, where a new epoch drops the allocation.
  f.event(ShardEvent::Update{ix, shard(1, 1, 1, "", "m", 2, 9)});  // keeps its allocation
  EXPECT_EQ(f.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  // The mirror is ordered by start key and not by id, so id 1 is now there twice, at "" and at
  // "a", followed by shard 3 at "m".
  f.event(ShardEvent::Update{ix, shard(1, 1, 1, "a", "m")});  // another start: added beside
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{1, 1, 3}));
  // An update does not create an index; the failure shows up only in the log, checked below.
  f.event(ShardEvent::Update{index_info(7, 7), shard(7, 7, 1, "", "")});

  shard_info::ShardInfoAppendUpdate up;
  up.shard_id = 3;
  up.start_key = common::shard::RangeBound::key("m");
  up.new_seq = 42;
  f.event(ShardEvent::Append{ix, up});
  EXPECT_EQ(f.loop.run(f.manager->mirror().snapshot({1, 1}, {{"m", ""}}))->shards.at(0).seq, 42u);
  // The key "zz" lies inside shard 3, which runs from "m" to the end, but an append has to name
  // the exact start key and so finds nothing.
  up.start_key = common::shard::RangeBound::key("zz");
  f.event(ShardEvent::Append{ix, up});

  f.event(ShardEvent::Remove{ix, 9});
  // Two shards carry id 1 at this point. The one at "" goes and the one at "a" stays, so the list
  // still begins with 1.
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
  auto fail =
      std::find(lines.begin(), lines.end(), "Failed to remove shard 9 from index (1, 1): shard not found");
  ASSERT_NE(fail, lines.end());
  // The processor reports success right after the handler's failure line, because removing a shard
  // that is not there is not an error.
  EXPECT_EQ(*(fail + 1), "Successfully processed shard remove event");
  EXPECT_TRUE(has("Successfully removed shard 1 from metadata and cache"));
}

TEST(SplitMerge, ASplitOfACachedShardIsPlacedAgainOneShardAfterTheOther) {
  World f;
  auto ix = index_info(1, 1);
  f.event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "")}});
  f.heartbeat(beat("r", {1}));
  log::CaptureSink sink;
  f.event(ShardEvent::Split{
      ix, shard(1, 1, 1, "", ""), {shard(1, 1, 2, "", "m", 2), shard(1, 1, 3, "m", "", 2)}});
  // The old shard and the first child share the start key "", so this also shows that the old one
  // is erased before the children are put.
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{2, 3}));  // the first new shard takes the old key
  EXPECT_EQ(f.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  EXPECT_EQ(f.readers_of(1, 1, "m"), std::vector<std::string>{"r"});
  // The node records its requests in order: shard 2 was warmed first, then shard 3.
  auto reqs = f.node("r").requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].shard->shard_id, 2u);
  EXPECT_EQ(reqs[1].shard->shard_id, 3u);
  EXPECT_TRUE(
      sink.contains("Updated cache allocation after split: removed original shard 1, 2 new shards, "
                    "allocation needed=true"));
  EXPECT_TRUE(
      sink.contains("Successfully processed shard split event: table_id=1, index_id=1, original_shard_id=1"));
  f.check_gauges();

  // A shard without allocation splits without placements.
  f.heartbeat(beat("r", {2}));  // r no longer holds shard 3
  f.event(ShardEvent::Split{ix,
                            shard(1, 1, 3, "m", ""),
                            {shard(1, 1, 4, "m", "p"), shard(1, 1, 5, "p", "t"), shard(1, 1, 6, "t", "")}});
  // Still the two requests of the first split. Shard 3 had lost its reader, so its three children
  // were stored without any warm-up.
  EXPECT_EQ(f.node("r").requests().size(), 2u);
  EXPECT_EQ(f.shard_ids(1, 1), (std::vector<uint64_t>{2, 4, 5, 6}));
  EXPECT_TRUE(
      sink.contains("Updated cache allocation after split: removed original shard 3, 3 new shards, "
                    "allocation needed=false"));
  f.check_gauges();
}

TEST(SplitMerge, WithoutActiveReadersTheNewShardsStayUnplaced) {
  World f;
  auto ix = index_info(1, 1);
  f.event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "")}});
  f.heartbeat(beat("r", {1}));
  f.loop.advance(31s);  // r expires but is still registered and listed
  // The mirror still lists r, so the split does want placements; it finds no active reader and
  // must store the children anyway.
  f.event(ShardEvent::Split{ix, shard(1, 1, 1, "", ""), {shard(1, 1, 2, "", "m"), shard(1, 1, 3, "m", "")}});
  EXPECT_EQ(f.readers_of(1, 1, ""), std::vector<std::string>{});
  EXPECT_EQ(f.readers_of(1, 1, "m"), std::vector<std::string>{});
  f.check_gauges();
}

TEST(SplitMerge, MergeOfPartlyCachedShardsPlacesTheNewShardOnce) {
  World f;
  auto ix = index_info(1, 1);
  std::vector<ShardInfo> olds{shard(1, 1, 1, "", "f"), shard(1, 1, 2, "f", "p"), shard(1, 1, 3, "p", "")};
  f.event(ShardEvent::FullSync{{ix}, {olds.begin(), olds.end()}});
  // Shard 2 is left out on purpose: two of the three old shards are cached when they merge.
  f.heartbeat(beat("r", {1, 3}));
  log::CaptureSink sink;
  f.event(ShardEvent::Merge{ix, olds, shard(1, 1, 9, "", "", 3)});
  EXPECT_EQ(f.shard_ids(1, 1), std::vector<uint64_t>{9});
  EXPECT_EQ(f.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  // One new shard means one warm-up, however many of the old shards were cached.
  EXPECT_EQ(f.node("r").requests().size(), 1u);
  EXPECT_TRUE(
      sink.contains("Updated cache allocation after merge: removed 3 old shards, added new shard 9, "
                    "allocation needed=true"));
  f.check_gauges();

  // Events for an index that is not mirrored change nothing.
  f.event(ShardEvent::Merge{index_info(5, 5), {shard(5, 5, 1, "", "")}, shard(5, 5, 2, "", "")});
  f.event(ShardEvent::Split{index_info(5, 5), shard(5, 5, 1, "", ""), {shard(5, 5, 2, "", "")}});
  // Unlike an add, a split or a merge does not create an index that the mirror does not know.
  EXPECT_TRUE(f.shard_ids(5, 5).empty());
  EXPECT_TRUE(
      sink.contains("Updated cache allocation after split: removed original shard 1, 1 new shards, "
                    "allocation needed=false"));
  f.check_gauges();
}

// A reader that the cleanup removes while the warm-ups of a split or merge run
// stays out of the new shards' allocations: the cleanup that strips it is
// past, and nothing would strip it again.
TEST(SplitMerge, PlacementsOnAReaderRemovedDuringTheWarmupsAreNotStored) {
  config::MetaServiceConfig cfg;
  cfg.cache_scheduling = config::CacheSchedulingConfig{"round_robin", 3, 60000};
  auto ix = index_info(1, 1);
  {
    SCOPED_TRACE("split");
    World w(cfg);
    w.event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "")}});
    w.heartbeat(beat("a", {1}));
    w.heartbeat(beat("b", {1}));
    // Each reader needs 20 s, and the children are warmed one after the other, so the split is
    // still busy when the cleanup runs.
    w.node("a").set_default(WarmupShardResponse{}, 20s);
    w.node("b").set_default(WarmupShardResponse{}, 20s);
    // One placement on each reader, one after the other (0 s to 20 s, 20 s
    // to 40 s); only b keeps beating.
    auto split = w.loop.spawn(w.processor->on_event(ShardEvent::Split{
        ix, shard(1, 1, 1, "", ""), {shard(1, 1, 2, "", "m", 2), shard(1, 1, 3, "m", "", 2)}}));
    w.loop.advance(20s);
    w.heartbeat(beat("b", {1}));
    // The clock stands at 35 s. Reader a last reported at 0 s and is removed; b reported at 20 s,
    // is 15 s old and stays.
    w.loop.advance(15s);
    w.loop.run(w.pool->cleanup_expired_readers());
    EXPECT_FALSE(w.loop.run(w.pool->is_reader_active("a")));
    // Reaches 40 s, when the second warm-up ends and the children are stored.
    w.loop.advance(5s);
    split.get();
    EXPECT_EQ(w.node("a").requests().size() + w.node("b").requests().size(), 2u);
    std::vector<std::string> first = w.readers_of(1, 1, ""), second = w.readers_of(1, 1, "m");
    // Which child went to which reader is left open. What counts is that one placement is left and
    // that it is on b.
    EXPECT_EQ(first.size() + second.size(), 1u);
    EXPECT_EQ(first.empty() ? second : first, std::vector<std::string>{"b"});
    w.check_gauges();
  }
  {
    SCOPED_TRACE("merge");
    World w(cfg);
    std::vector<ShardInfo> olds{shard(1, 1, 1, "", "m"), shard(1, 1, 2, "m", "")};
    w.event(ShardEvent::FullSync{{ix}, {olds.begin(), olds.end()}});
    w.heartbeat(beat("r", {1, 2}));
    // The warm-up lasts until 40 s, and r does not report again after 0 s, so the cleanup at 35 s
    // falls in the middle of it.
    w.node("r").set_default(WarmupShardResponse{}, 40s);
    auto merge = w.loop.spawn(w.processor->on_event(ShardEvent::Merge{ix, olds, shard(1, 1, 9, "", "", 2)}));
    w.loop.advance(35s);
    w.loop.run(w.pool->cleanup_expired_readers());
    w.loop.advance(5s);
    merge.get();
    EXPECT_EQ(w.node("r").requests().size(), 1u);
    // The merge is carried out even though its only placement is dropped; the new shard just
    // starts without a reader.
    EXPECT_EQ(w.shard_ids(1, 1), std::vector<uint64_t>{9});
    EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{});
    w.check_gauges();
  }
}

TEST(PlacementQuery, AllocatesOnDemandAndTheLimitOnlyShortensTheReply) {
  World f;
  auto ix = index_info(1, 1);
  f.event(ShardEvent::FullSync{{ix},
                               {shard(1, 1, 1, "", "b"), shard(1, 1, 2, "b", "c"), shard(1, 1, 3, "c", "d"),
                                shard(1, 1, 4, "d", "e"), shard(1, 1, 5, "e", "")}});
  // A zero table id, a zero index id and an unknown index all give no answer, which is not the
  // same as the empty answer below.
  EXPECT_FALSE(f.query(0, 1));
  EXPECT_FALSE(f.query(1, 0));
  EXPECT_FALSE(f.query(1, 2));
  auto none = f.query(1, 1);  // no active reader: nothing placed, still an answer
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  f.heartbeat(beat("r", {}, "eng"));
  // Earlier tests in the same process have moved these counters too, so only differences from here
  // on are compared.
  uint64_t miss0 = metrics::SHARD_CACHE_MISS_COUNTER->get(), hit0 = metrics::SHARD_CACHE_HIT_COUNTER->get();
  auto two = f.query(1, 1, 2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(0).shard, (grpc::ShardManifestHeader{1, "", "b", 1, 1}));
  EXPECT_EQ(two->at(1).shard->shard_id, 2u);
  EXPECT_EQ(two->at(0).sorvel_server_addrs, std::vector<std::string>{"eng"});
  EXPECT_EQ(f.node("r").requests().size(), 5u);  // all five were placed
  // All five placements count as misses, although the reply was cut to two entries.
  EXPECT_EQ(metrics::SHARD_CACHE_MISS_COUNTER->get(), miss0 + 5);
  f.check_gauges();

  // A negative limit does not shorten the reply, and neither does the 0 used further down.
  auto all = f.query(1, 1, -1);
  EXPECT_EQ(all->size(), 5u);
  // The first query added no hits, as its five ready entries were all made by itself. The second
  // found five ready and made none.
  EXPECT_EQ(metrics::SHARD_CACHE_HIT_COUNTER->get(), hit0 + 5);
  EXPECT_EQ(f.node("r").requests().size(), 5u);
  // The range from "bb" to "cc" touches shard 2, from "b" to "c", and shard 3, from "c" to "d". A
  // shard is included when the range covers just a part of it.
  auto ranged = f.query(1, 1, 0, {{"bb", "cc"}});
  ASSERT_EQ(ranged->size(), 2u);
  EXPECT_EQ(ranged->at(1).shard->shard_id, 3u);
}

TEST(PlacementQuery, InactiveReadersAreLeftOutOfTheAnswerButStayInTheMirror) {
  World f;
  auto ix = index_info(1, 1);
  f.event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "m"), shard(1, 1, 2, "m", "")}});
  f.heartbeat(beat("old", {1, 2}, "e-old"));
  f.loop.advance(20s);
  // Reports shard 1 only, which leaves shard 2 with the reader that is about to expire.
  f.heartbeat(beat("new", {1}, "e-new"));
  // At 31 s the old reader has been silent for 31 s and the new one for 11 s.
  f.loop.advance(11s);  // old is expired, new is not
  log::CaptureSink sink;
  uint64_t miss0 = metrics::SHARD_CACHE_MISS_COUNTER->get();
  auto got = f.query(1, 1);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0).sorvel_server_addrs, std::vector<std::string>{"e-new"});
  EXPECT_EQ(got->at(1).sorvel_server_addrs, std::vector<std::string>{"e-new"});  // placed afresh on new
  EXPECT_TRUE(sink.contains("Removed inactive readers from shard 1 cache allocation"));
  EXPECT_EQ(metrics::SHARD_CACHE_MISS_COUNTER->get(), miss0);  // a replacement is a hit
  // The query filtered old out of its answer without touching the mirror; taking it out there is
  // the work of the cleanup.
  EXPECT_EQ(f.readers_of(1, 1, ""), (std::vector<std::string>{"old", "new"}));
  // The fresh placement on new went into the answer but was not written back, so the allocation
  // gauge does not move either.
  EXPECT_EQ(f.readers_of(1, 1, "m"), std::vector<std::string>{"old"});
  f.check_gauges();
}

// A placement is written back only onto the shard it was made for (same id
// and epoch) and only while its reader is registered.
TEST(PlacementQuery, AWriteBackThatNoLongerFitsIsNotStored) {
  config::MetaServiceConfig cfg;
  cfg.cache_scheduling = config::CacheSchedulingConfig{"round_robin", 3, 60000};
  World w(cfg);
  CacheEventProcessor processor(w.manager, w.pool);
  auto ix = index_info(1, 1);
  w.loop.run(processor.on_event(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "")}}));
  w.heartbeat(beat("r"));
  w.node("r").set_default(WarmupShardResponse{}, 1s);
  // Table 1, index 1, no key ranges and no limit: the whole index is asked for.
  grpc::GetShardLocalCacheRequest req{1, 1, {}, 0};

  // A split replaces the shard while it warms; the child starts at its key.
  auto q = w.loop.spawn(w.manager->get_shard_local_cache(req, *w.pool));
  // Runs the query up to its warm-up without moving the clock, so the split below is sure to come
  // in between.
  w.loop.settle();
  // Shard 1 has no stored allocation yet, so the split needs no warm-up of its own and finishes at
  // once.
  w.loop.run(processor.on_event(ShardEvent::Split{
      ix, shard(1, 1, 1, "", ""), {shard(1, 1, 2, "", "m", 2), shard(1, 1, 3, "m", "", 2)}}));
  w.loop.advance(1s);
  auto got = q.get();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).shard->shard_id, 1u);  // what the query read
  // The key "" now belongs to shard 2 with epoch 2, while the placement was made for shard 1 with
  // epoch 1.
  EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{});
  w.check_gauges();

  // An update with a new epoch at the same key: likewise.
  q = w.loop.spawn(w.manager->get_shard_local_cache(req, *w.pool));
  w.loop.settle();
  // The id stays 2 and the epoch goes from 2 to 3, so here the epoch alone must stop the
  // write-back.
  w.loop.run(processor.on_event(ShardEvent::Update{ix, shard(1, 1, 2, "", "m", 3)}));
  // Two shards are being warmed at 1 s each, and 2 s is enough even if one waits for the other.
  w.loop.advance(2s);
  EXPECT_EQ(q.get()->size(), 2u);
  EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{});
  EXPECT_EQ(w.readers_of(1, 1, "m"), std::vector<std::string>{"r"});  // unchanged meanwhile: stored
  w.check_gauges();

  // The cleanup removes the reader while it warms.
  w.node("r").set_default(WarmupShardResponse{}, 40s);
  q = w.loop.spawn(w.manager->get_shard_local_cache(req, *w.pool));
  // Shard 2 is the one without a reader and is warming for 40 s. The reader has not reported since
  // the start of the test, so the cleanup at 35 s removes it.
  w.loop.advance(35s);
  w.loop.run(w.pool->cleanup_expired_readers());
  EXPECT_FALSE(w.loop.run(w.pool->is_reader_active("r")));
  EXPECT_EQ(w.readers_of(1, 1, "m"), std::vector<std::string>{});  // stripped
  w.loop.advance(5s);
  // Shard 3 was ready when the query made its plan and shard 2 was warmed for it, so the reply has
  // both although the reader is gone from the mirror.
  EXPECT_EQ(q.get()->size(), 2u);  // answered, not stored
  EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{});
  w.check_gauges();
}

TEST(PlacementQuery, TwoQueriesRacingForOneShardKeepTheFirstStoredAndCountItOnce) {
  World f;
  f.event(ShardEvent::FullSync{{index_info(1, 1)}, {shard(1, 1, 1, "", "")}});
  f.heartbeat(beat("a", {}, "ea"));
  f.heartbeat(beat("b", {}, "eb"));
  // The different delays fix the order: the placement on a is ready at 1 s and the one on b at 2
  // s, so the two write-backs cannot coincide.
  f.node("a").set_default(WarmupShardResponse{}, 1s);
  f.node("b").set_default(WarmupShardResponse{}, 2s);
  grpc::GetShardLocalCacheRequest req{1, 1, {}, 0};
  auto q1 = f.loop.spawn(f.manager->get_shard_local_cache(req, *f.pool));
  // Started before the first query has stored anything, so it too finds the shard unplaced and
  // warms it on its own.
  auto q2 = f.loop.spawn(f.manager->get_shard_local_cache(req, *f.pool));
  f.loop.advance(1s);
  f.loop.advance(1s);
  auto r1 = q1.get(), r2 = q2.get();
  ASSERT_EQ(r1->size(), 1u);
  ASSERT_EQ(r2->size(), 1u);
  // The loser answers with the placement it made itself and not with the one that was stored.
  EXPECT_NE(r1->at(0).sorvel_server_addrs, r2->at(0).sorvel_server_addrs);  // each its own
  // If the second write-back were added to the first, there would be two readers here.
  EXPECT_EQ(f.readers_of(1, 1, "").size(), 1u);
  f.check_gauges();
}

// Every path that changes shards or allocations moves the gauges by what it
// changed: after any sequence they equal a recount of the mirror.
TEST(Gauges, FollowTheMirrorThroughARandomSequenceOfEvents) {
  World f;
  // A fixed seed makes the sequence the same on each run, so a failing step can be repeated.
  std::mt19937 rng(7);
  auto ix1 = index_info(1, 1), ix2 = index_info(1, 2);
  uint64_t next_id = 100;
  int64_t peak = 0;
  std::vector<std::string> readers{"r1", "r2", "r3"};
  for (auto& r : readers) f.heartbeat(beat(r));
  auto pick_index = [&]() { return rng() % 2 ? ix1 : ix2; };
  // Reads the shards back from the mirror, so that the events below refer to shards that exist at
  // that step. An index that is not mirrored gives an empty list, and the cases that need a shard
  // then do nothing.
  auto mirrored = [&](const ShardEventIndexInfo& ix) {
    auto snap = f.loop.run(f.manager->mirror().snapshot({1, ix.index_info.index_id}, {}));
    std::vector<ShardInfo> out;
    if (!snap) return out;
    for (auto& s : snap->shards) {
      ShardInfo x =
          shard(1, ix.index_info.index_id, s.shard_id, s.range.start.to_bytes(), s.range.end.to_bytes());
      // The range is taken over as it is, so the bounds need not survive the way through bytes.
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
        // Names one index only, so the other one is dropped with its shards and allocations, and
        // the gauges must follow.
        f.event(
            ShardEvent::FullSync{{ix}, {shard(1, i, next_id++, "", "k"), shard(1, i, next_id++, "k", "")}});
        break;
      case 1:
        // A random letter as start sometimes meets a start key already in use, so both a plain add
        // and a replacement occur.
        f.event(ShardEvent::Add{ix, shard(1, i, next_id++, std::string(1, char('a' + rng() % 26)), "")});
        break;
      case 2:
        if (!shards.empty()) f.event(ShardEvent::Remove{ix, shards[rng() % shards.size()].shard_id});
        break;
      case 3:
        if (!shards.empty()) {
          auto old = shards[rng() % shards.size()];
          // A start of "k" gives "km", which sorts after it, so the first child takes the old key
          // and the second gets one of its own.
          std::string mid = old.range.start.to_bytes() + "m";
          ShardInfo a = shard(1, i, next_id++, "", ""), b = shard(1, i, next_id++, "", "");
          a.range = {old.range.start, common::shard::RangeBound::key(mid)};
          b.range = {common::shard::RangeBound::key(mid), old.range.end};
          f.event(ShardEvent::Split{ix, old, {a, b}});
        }
        break;
      case 4:
        // Two shards are needed for a pair, and with one or none the modulus below would be zero
        // or wrap around.
        if (shards.size() >= 2) {
          // With four shards k is 0 to 2, so k + 1 is a valid position and the two merged shards
          // are neighbours.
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
        // An id that no shard has: ids start at 100 and grow by at most two a step, so 300 steps
        // stay at or below 700.
        ids.push_back(99999);
        f.heartbeat(beat(readers[rng() % readers.size()], ids));
        break;
      }
      case 6:
        // Limits of 0, 1 and 2 must not change what is stored, only what is returned.
        f.query(1, i, static_cast<int32_t>(rng() % 3));
        break;
      case 7:
        // Up to 19 s a step, so a reader expires after staying silent over several of them, and
        // about half of the readers report again after the cleanup.
        f.loop.advance(std::chrono::seconds(rng() % 20));
        f.loop.run(f.pool->cleanup_expired_readers());
        for (auto& r : readers)
          if (rng() % 2) f.heartbeat(beat(r));
        break;
      case 8:
        if (!shards.empty()) f.event(ShardEvent::Update{ix, shards[rng() % shards.size()]});
        break;
    }
    Delta counted = f.recount();
    // Checked after every step, so a wrong Delta is caught at the event that caused it and cannot
    // be evened out by a later one.
    ASSERT_EQ(f.gauges.now(), counted) << "step " << step;
    // Remembers the highest number of reader entries, because a run that never placed anything
    // would pass the comparison above with zeros.
    peak = std::max(peak, counted.allocs);
  }
  EXPECT_GT(peak, 3);  // the sequence did place and drop allocations
}

// The processor behind the one subscription ("read_cache") follows the
// published events in order.
TEST(ShardEvents, TheSubscribedProcessorFollowsThePublishedEvents) {
  World w;
  writer::shard_event::ShardEventPublishMgr publisher;
  auto sub = writer::shard_event::ShardEventSubscriber<CacheEventProcessor>::create(
      w.loop.executor(), "read_cache", w.processor, publisher.subscribe());
  auto ix = index_info(1, 1);
  publisher.publish(ShardEvent::FullSync{{ix}, {shard(1, 1, 1, "", "m")}});
  publisher.publish(ShardEvent::Add{ix, shard(1, 1, 2, "m", "")});
  publisher.publish(ShardEvent::Remove{ix, 1});
  w.loop.settle();
  // The result depends on the order. A removal handled before the sync would leave shard 1 in
  // place, and an add handled before it would lose shard 2.
  EXPECT_EQ(w.shard_ids(1, 1), std::vector<uint64_t>{2});
}

}  // namespace
}  // namespace nusk::meta::reader::shard_cache::manager
