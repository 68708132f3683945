// The reader side's hot paths on one index of 10,000 shards, every shard
// cached on one active reader: a placement query over the whole index and
// over one shard (valid allocations, so no warm-up), and a heartbeat that
// reports 1,000 cached shards (the steady state: nothing to add or remove),
// also with the shards dealt over 100 indexes. And the query over the whole
// index with the shards dealt over 4,096 registered readers (the registry's
// cap): each listed reader is looked up among the active ones while the
// mirror's read lock is held (goal: at most 2 ms). And a full sync over a
// mirror of 10,000 and 100,000 shards that are all placed and all unchanged
// (the resync of a subscriber that fell behind): every placement is carried
// over to the new mirror.

#include <benchmark/benchmark.h>

#include "src/meta/reader/testing.hpp"

namespace nusk::meta::reader {
namespace {

using boost::asio::awaitable;
using testing::beat;
using testing::index_info;
using testing::shard;
using testing::ShardInfo;

constexpr size_t kShards = 10'000;
std::string key_of(size_t k) { return fmt::format("{:09}", k); }

// The shards are dealt out over `indexes` indexes of one table, each index
// cut into contiguous ranges.
struct Mirror {
  // Shard i is cached on reader i % readers.
  explicit Mirror(size_t indexes = 1, size_t readers = 1, size_t count = kShards) {
    log::set_filter("off");
    const size_t per = count / indexes;
    for (size_t i = 0; i < count; ++i) {
      const size_t k = i % per;
      shards.push_back(shard(1, int64_t(1 + i / per), i + 1, k == 0 ? "" : key_of(k * 10),
                             k + 1 == per ? "" : key_of((k + 1) * 10)));
    }
    for (size_t x = 0; x < indexes; ++x) infos.push_back(index_info(1, int64_t(1 + x)));
    w.loop.run(w.manager->handle_full_sync(infos, shards));
    std::vector<std::vector<uint64_t>> held(readers);
    for (size_t i = 1; i <= count; ++i) held[(i - 1) % readers].push_back(i);
    for (size_t r = 0; r < readers; ++r)
      w.heartbeat(beat(readers == 1 ? "r" : fmt::format("r{}", r), held[r]));
  }
  std::vector<writer::shard_event::SyncedShard> shards;
  std::vector<testing::ShardEventIndexInfo> infos;
  testing::World w;
};

awaitable<void> queries(benchmark::State& state, Mirror& m, grpc::GetShardLocalCacheRequest req,
                        size_t want) {
  for (auto _ : state) {
    auto got = co_await m.w.manager->get_shard_local_cache(req, *m.w.pool);
    if (!got || got->size() != want) state.SkipWithError("unexpected reply");
    benchmark::DoNotOptimize(got);
  }
}

void BM_PlacementQueryRangeOf10kCachedShards(benchmark::State& state) {
  Mirror m;
  m.w.loop.run(queries(state, m, {1, 1, {{"", ""}}, 0}, kShards));
}
BENCHMARK(BM_PlacementQueryRangeOf10kCachedShards)->Unit(benchmark::kMillisecond);

void BM_PlacementQueryRangeOf10kCachedShardsOn4096Readers(benchmark::State& state) {
  Mirror m(1, reader_pool::kMaxReaders);
  m.w.loop.run(queries(state, m, {1, 1, {{"", ""}}, 0}, kShards));
}
BENCHMARK(BM_PlacementQueryRangeOf10kCachedShardsOn4096Readers)->Unit(benchmark::kMillisecond);

void BM_PlacementQueryOneCachedShard(benchmark::State& state) {
  Mirror m;
  m.w.loop.run(queries(state, m, {1, 1, {{key_of(50'001), key_of(50'002)}}, 0}, 1));
}
BENCHMARK(BM_PlacementQueryOneCachedShard)->Unit(benchmark::kMicrosecond);

awaitable<void> heartbeats(benchmark::State& state, Mirror& m, grpc::ReaderNodeHeartbeatRequest req) {
  for (auto _ : state) {
    auto got = co_await m.w.pool->handle_heartbeat(req);
    if (!got || got->confirmed_shards.size() != 1000) state.SkipWithError("unexpected reply");
    benchmark::DoNotOptimize(got);
  }
}

// state.range(0): the number of indexes the 10,000 shards are dealt over.
void BM_ReaderHeartbeatReporting1000Shards(benchmark::State& state) {
  Mirror m(size_t(state.range(0)));
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 1000; ++i) ids.push_back(i * 7);
  auto req = beat("h", ids);
  m.w.heartbeat(req);  // steady state from here on
  m.w.loop.run(heartbeats(state, m, req));
}
BENCHMARK(BM_ReaderHeartbeatReporting1000Shards)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// state.range(0): the number of shards, all placed on one reader. A sync
// that let the placements go (counter `lost` above 0) is placed again
// outside the timing.
void BM_FullSyncOverPlacedMirror(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Mirror m(1, 1, n);
  std::vector<uint64_t> all;
  for (uint64_t i = 1; i <= n; ++i) all.push_back(i);
  const auto& last = m.shards.back();
  int64_t lost = 0;
  for (auto _ : state) {
    auto r = m.w.loop.run(m.w.manager->handle_full_sync(m.infos, m.shards));
    if (!r) state.SkipWithError("full sync failed");
    state.PauseTiming();
    if (!m.w.loop.run(
            m.w.manager->mirror().has_allocation({last.table_id, last.index_id}, last.range.start))) {
      ++lost;
      m.w.heartbeat(beat("r", all));
    }
    state.ResumeTiming();
  }
  state.counters["lost"] = double(lost);
}
BENCHMARK(BM_FullSyncOverPlacedMirror)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nusk::meta::reader

BENCHMARK_MAIN();
