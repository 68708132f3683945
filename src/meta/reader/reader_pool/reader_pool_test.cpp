#include "src/meta/reader/reader_pool/reader_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/reader/testing.hpp"

namespace nusk::meta::reader::reader_pool {
namespace {

using namespace std::chrono_literals;
using testing::beat;
using testing::index_info;
using testing::shard;
using testing::World;

config::MetaServiceConfig with_ttl(uint64_t ttl, uint64_t cleanup = 10) {
  config::MetaServiceConfig c;
  c.reader_pool = config::ReaderPoolConfig{ttl, cleanup, "round_robin"};
  return c;
}

TEST(ReaderRecord, ExpiresAfterMoreThanTtlWholeSecondsOnTheMonotonicClock) {
  struct Case {
    uint64_t ttl;
    rt::Duration age;
    bool expired;
  };
  for (const Case& c :
       std::vector<Case>{{30, 30900ms, false}, {30, 31s, true}, {0, 999ms, false}, {0, 1s, true}}) {
    auto time = std::make_shared<rt::ManualTime>();
    ReaderNodeMeta r("a", "e", {}, time, nullptr);
    time->advance(c.age);
    EXPECT_EQ(r.is_expired(c.ttl), c.expired) << c.ttl << " " << c.age.count();
  }
  // Setting the wall clock back (or forward) by an hour expires nobody.
  auto time = std::make_shared<rt::ManualTime>();
  ReaderNodeMeta r("a", "e", {}, time, nullptr);
  time->set_wall(time->wall_now() - 1h);
  EXPECT_FALSE(r.is_expired(30));
  time->set_wall(time->wall_now() + 2h);
  EXPECT_FALSE(r.is_expired(30));
  EXPECT_EQ(ReaderNodeMeta::url_of("h:1"), "http://h:1");
  EXPECT_EQ(ReaderNodeMeta::url_of("http://h:1"), "http://h:1");
  EXPECT_EQ(ReaderNodeMeta::url_of("HTTP://h:1"), "http://HTTP://h:1");
}

TEST(ReaderPool, DefaultsWithoutSectionAndHeartbeatsKeepAReaderActive) {
  World w;
  EXPECT_EQ(w.pool->ttl_seconds(), 30u);
  EXPECT_EQ(w.pool->cleanup_interval_seconds(), 10u);
  log::CaptureSink sink;
  w.heartbeat(beat("r1"));
  EXPECT_EQ(metrics::SHARD_CACHE_READER_COUNT_GAUGE->get(), 1);
  EXPECT_TRUE(sink.contains("Reader node registered, addr=r1"));
  w.heartbeat(beat("http://r1"));  // another key
  EXPECT_EQ(metrics::SHARD_CACHE_READER_COUNT_GAUGE->get(), 2);
  w.loop.advance(29s);
  w.heartbeat(beat("r1"));
  w.loop.advance(2s);  // "http://r1" is 31 s old, r1 2 s
  EXPECT_TRUE(w.loop.run(w.pool->is_reader_active("r1")));
  EXPECT_FALSE(w.loop.run(w.pool->is_reader_active("http://r1")));
  EXPECT_FALSE(w.loop.run(w.pool->is_reader_active("nobody")));
  EXPECT_EQ(w.loop.run(w.pool->get_active_readers()).size(), 1u);
}

// The set of active readers that queries share is taken anew when a reader
// joins or comes back and when the first of them expires.
TEST(ReaderPool, TheSharedActiveSetFollowsRegistrationsAndExpiry) {
  World w(with_ttl(30));
  auto active = [&]() {
    auto set = w.loop.run(w.pool->active_addrs());
    return std::set<std::string>(set->begin(), set->end());
  };
  w.heartbeat(beat("a"));
  EXPECT_EQ(active(), (std::set<std::string>{"a"}));
  w.heartbeat(beat("b"));
  EXPECT_EQ(active(), (std::set<std::string>{"a", "b"}));
  w.loop.advance(20s);
  w.heartbeat(beat("b"));
  EXPECT_EQ(active(), (std::set<std::string>{"a", "b"}));
  w.loop.advance(10s);
  EXPECT_EQ(active(), (std::set<std::string>{"a", "b"}));  // a is 30 s old
  w.loop.advance(1s);
  EXPECT_EQ(active(), (std::set<std::string>{"b"}));
  w.heartbeat(beat("a"));  // back before the cleanup removed it
  EXPECT_EQ(active(), (std::set<std::string>{"a", "b"}));
  w.loop.advance(21s);  // b is 32 s old
  EXPECT_EQ(active(), (std::set<std::string>{"a"}));
  w.loop.run(w.pool->cleanup_expired_readers());
  w.heartbeat(beat("b"));  // registers anew
  EXPECT_EQ(active(), (std::set<std::string>{"a", "b"}));
}

TEST(ReaderPool, CleanupRemovesExpiredReadersWithTheirAllocations) {
  World w(with_ttl(30, 10));
  auto ix = index_info(1, 1);
  w.loop.run(w.manager->handle_full_sync(
      {ix}, {shard(1, 1, 1, "", "b"), shard(1, 1, 2, "b", "d"), shard(1, 1, 3, "d", "")}));
  w.heartbeat(beat("gone", {1, 2, 3}));
  w.heartbeat(beat("idle"));
  w.heartbeat(beat("stays", {2}));
  int64_t allocs = metrics::SHARD_CACHE_ALLOCATE_COUNTER->get();
  w.pool->start(w.loop.executor());
  log::CaptureSink sink;
  w.loop.advance(15s);
  w.heartbeat(beat("stays", {2}));
  w.loop.advance(15s);  // 30 s: not yet
  EXPECT_EQ(sink.messages(kTarget), std::vector<std::string>{});
  w.loop.advance(10s);  // the pass at 40 s sees 40 s of silence
  EXPECT_EQ(sink.messages(kTarget),
            std::vector<std::string>{"Removed 2 expired reader nodes and 3 cache allocations"});
  EXPECT_EQ(sink.messages(shard_cache::metadata::kTarget),
            std::vector<std::string>{"Removed 3 cache allocations for expired reader gone"});
  EXPECT_EQ(metrics::SHARD_CACHE_ALLOCATE_COUNTER->get(), allocs - 3);
  EXPECT_EQ(metrics::SHARD_CACHE_READER_COUNT_GAUGE->get(), 1);
  EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{});
  EXPECT_EQ(w.readers_of(1, 1, "b"), std::vector<std::string>{"stays"});
  EXPECT_EQ(w.recount().allocs, 1);
  // A removed reader registers anew with its next heartbeat.
  w.heartbeat(beat("gone", {3}));
  EXPECT_EQ(w.readers_of(1, 1, "d"), std::vector<std::string>{"gone"});
}

TEST(ReaderPool, HeartbeatBetweenScanAndRemovalKeepsTheReader) {
  World w(with_ttl(5));
  w.loop.run(w.manager->handle_full_sync({index_info(1, 1)}, {shard(1, 1, 1, "", "")}));
  w.heartbeat(beat("r", {1}));
  w.loop.advance(6s);
  auto expired = w.loop.run(w.pool->find_expired_readers());
  EXPECT_EQ(expired, std::vector<std::string>{"r"});
  w.heartbeat(beat("r", {1}));
  EXPECT_EQ(w.loop.run(w.pool->remove_expired_readers(expired)), 0u);
  EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  EXPECT_TRUE(w.loop.run(w.pool->is_reader_active("r")));
}

// The cleanup erases a reader and strips its allocations as one step: a
// heartbeat that comes while the cleanup waits for the mirror keeps what it
// reconciles (before, the heartbeat could re-register the reader and add its
// allocations between the erase and the strip, and the strip took them).
TEST(ReaderPool, AHeartbeatDuringACleanupKeepsWhatItReconciles) {
  World w(with_ttl(5));
  w.loop.run(
      w.manager->handle_full_sync({index_info(1, 1)}, {shard(1, 1, 1, "", "m"), shard(1, 1, 2, "m", "")}));
  w.heartbeat(beat("a", {1}));
  w.heartbeat(beat("r", {2}));
  w.loop.advance(6s);
  auto expired = w.loop.run(w.pool->find_expired_readers());
  ASSERT_EQ(expired.size(), 2u);
  std::sort(expired.begin(), expired.end());  // a is stripped first
  // A reader of the mirror holds its lock until told to let go.
  auto [release, released] = rt::oneshot<int>();
  auto hold = [&, rx = std::move(released)]() mutable -> boost::asio::awaitable<void> {
    auto guard = co_await w.manager->mirror().read_index_metadata();
    co_await rx.recv();
  };
  auto held = w.loop.spawn(hold());
  w.loop.settle();
  auto removal = w.loop.spawn(w.pool->remove_expired_readers(expired));
  w.loop.settle();
  auto again = beat("r", {1, 2});
  auto hb = w.loop.spawn(w.pool->handle_heartbeat(again));
  w.loop.settle();
  release.send(1);
  w.loop.settle();
  held.get();
  EXPECT_EQ(removal.get(), 1u);  // a; r came back in time
  ASSERT_TRUE(hb.get());
  EXPECT_TRUE(w.loop.run(w.pool->is_reader_active("r")));
  EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{"r"});
  EXPECT_EQ(w.readers_of(1, 1, "m"), std::vector<std::string>{"r"});
  EXPECT_EQ(w.recount().allocs, 2);
}

TEST(ReaderPool, HeartbeatReconcilesAndAnswersConfirmedAndStaleShards) {
  World w;
  log::CaptureSink sink;
  auto missing = beat("r");
  missing.status.reset();
  auto refused = w.loop.run(w.pool->handle_heartbeat(missing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Missing reader node status");
  EXPECT_FALSE(w.loop.run(w.pool->is_reader_active("r")));

  // Without indexes every reported id is stale, carrying only its id.
  auto r0 = w.heartbeat(beat("r", {3, 7, 7}));
  EXPECT_TRUE(r0.confirmed_shards.empty());
  ASSERT_EQ(r0.stale_shards.size(), 2u);
  EXPECT_EQ(r0.stale_shards[0], (grpc::ShardManifestHeader{3, "", "", 0, 0}));
  EXPECT_TRUE(sink.contains("Found 2 stale shards for reader r: [3, 7]"));
  // A reader reporting a hundred thousand ids gets one line of their first
  // ones and the count of the rest.
  {
    std::vector<uint64_t> many(100000);
    for (uint64_t i = 0; i < many.size(); ++i) many[i] = i + 100;
    EXPECT_EQ(w.heartbeat(beat("r", many)).stale_shards.size(), many.size());
    std::string first;
    for (uint64_t i = 0; i < 32; ++i) first += fmt::format("{}, ", i + 100);
    EXPECT_TRUE(
        sink.contains(fmt::format("Found 100000 stale shards for reader r: [{}... 99968 more]", first)));
    for (const std::string& line : sink.messages()) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  }

  w.loop.run(w.manager->handle_full_sync(
      {index_info(1, 1), index_info(1, 2)},
      {shard(1, 1, 1, "", "m", 2, 5), shard(1, 1, 2, "m", ""), shard(1, 2, 3, "", "")}));
  int64_t allocs = metrics::SHARD_CACHE_ALLOCATE_COUNTER->get();
  auto r1 = w.heartbeat(beat("r", {1, 1, 1, 3, 42}, "e-old"));
  std::set<uint64_t> confirmed;
  for (auto& h : r1.confirmed_shards) confirmed.insert(h.shard_id);
  EXPECT_EQ(confirmed, (std::set<uint64_t>{1, 3}));
  for (auto& h : r1.confirmed_shards) {
    if (h.shard_id == 1) {
      EXPECT_EQ(h, (grpc::ShardManifestHeader{1, "", "m", 2, 5}));
    }
  }
  ASSERT_EQ(r1.stale_shards.size(), 1u);
  EXPECT_EQ(r1.stale_shards[0].shard_id, 42u);
  EXPECT_EQ(metrics::SHARD_CACHE_ALLOCATE_COUNTER->get(), allocs + 2);

  // A new engine address: the registry keeps the first, allocations joined
  // now record the one reported.
  auto r2 = w.heartbeat(beat("r", {2}, "e-new"));
  auto active = w.loop.run(w.pool->get_active_readers());
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]->sorvel_server_addr(), "engine-r");  // from its first heartbeat
  EXPECT_EQ(w.readers_of(1, 1, ""), std::vector<std::string>{});
  EXPECT_EQ(w.readers_of(1, 1, "m"), std::vector<std::string>{"r"});
  EXPECT_EQ(metrics::SHARD_CACHE_ALLOCATE_COUNTER->get(), allocs + 1);
  EXPECT_EQ(w.recount().allocs, 1);

  // Shards found at one heartbeat are looked for where they were first: one
  // that is gone is stale, one now held by another index is found there.
  w.loop.run(w.manager->handle_full_sync({index_info(1, 1), index_info(1, 2)},
                                         {shard(1, 1, 1, "", "m"), shard(1, 1, 3, "m", "")}));
  auto r3 = w.heartbeat(beat("r", {1, 2, 3}, "e-new"));
  confirmed.clear();
  for (auto& h : r3.confirmed_shards) confirmed.insert(h.shard_id);
  EXPECT_EQ(confirmed, (std::set<uint64_t>{1, 3}));
  ASSERT_EQ(r3.stale_shards.size(), 1u);
  EXPECT_EQ(r3.stale_shards[0].shard_id, 2u);
  EXPECT_EQ(w.readers_of(1, 1, "m"), std::vector<std::string>{"r"});
  EXPECT_EQ(w.recount().allocs, 2);
}

TEST(ReaderPool, TheRegistryIsBoundedAndRefusesNewReadersWithOneWarningEach) {
  World w;
  for (size_t i = 0; i < kMaxReaders; ++i) w.heartbeat(beat("r" + std::to_string(i)));
  log::CaptureSink sink;
  for (int i = 0; i < 2; ++i) {
    // A refusal answered as such: the handler adds no error line of its own.
    auto r = w.loop.run(w.pool->handle_heartbeat(beat("extra")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->error_message, "Reader registry is full (4096 readers)");
    EXPECT_TRUE(r->confirmed_shards.empty());
  }
  EXPECT_EQ(sink.records().size(), 2u);
  EXPECT_EQ(
      sink.messages(kTarget),
      std::vector<std::string>(2, "Reader registry is full (4096 readers), heartbeat refused, addr=extra"));
  EXPECT_FALSE(w.loop.run(w.pool->is_reader_active("extra")));
  EXPECT_TRUE(w.loop.run(w.pool->handle_heartbeat(beat("r0"))));  // known readers go on
}

}  // namespace
}  // namespace nusk::meta::reader::reader_pool
