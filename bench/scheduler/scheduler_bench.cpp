// Shard scheduling: overlap queries on a large index, a task's trip through
// the runner and back, the memory of queued tasks, and a patrol pass.
// Allocations are counted by replacing the global operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <new>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace nusk::meta::writer {
namespace {

using namespace testing;
using boost::asio::awaitable;
using shard_task::ShardTask;

std::string key_of(uint64_t k) { return fmt::format("{:09}", k); }

// An index of `n` shards cut at key_of(i * 10).
std::shared_ptr<FTSIndex> big_index(size_t n) {
  auto index = make_index(mem_store());
  std::vector<std::string> cuts;
  for (size_t i = 1; i < n; ++i) cuts.push_back(key_of(i * 10));
  rt::testing::TestLoop loop;
  loop.run(fill_index(*index, cuts));
  return index;
}

void BM_OverlapQueryOneShardHit(benchmark::State& state) {
  auto index = big_index(size_t(state.range(0)));
  boost::asio::io_context io;
  // Spread over the whole index, so the walk down the map misses the caches.
  std::vector<std::vector<grpc::KeyRange>> queries;
  for (uint64_t i = 0; i < 4096; ++i) {
    uint64_t k = (i * 7919) % uint64_t(state.range(0)) * 10 + 3;
    queries.push_back({grpc::KeyRange{key_of(k), key_of(k + 1)}});
  }
  auto body = [&]() -> awaitable<void> {
    uint64_t i = 0;
    for (auto _ : state) {
      std::vector<ShardRef> hit = co_await index->find_overlapping_shards(queries[i++ % queries.size()]);
      benchmark::DoNotOptimize(hit);
    }
  };
  auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  fut.get();
}
BENCHMARK(BM_OverlapQueryOneShardHit)->Arg(1'000)->Arg(100'000);

// Hits of k shards: the cost grows with k, not with the index.
void BM_OverlapQueryKShards(benchmark::State& state) {
  auto index = big_index(100'000);
  boost::asio::io_context io;
  uint64_t k = uint64_t(state.range(0));
  std::vector<grpc::KeyRange> q{grpc::KeyRange{key_of(500'000), key_of(500'000 + k * 10)}};
  auto body = [&]() -> awaitable<void> {
    for (auto _ : state) {
      std::vector<ShardRef> hit = co_await index->find_overlapping_shards(q);
      benchmark::DoNotOptimize(hit);
    }
  };
  auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  fut.get();
}
BENCHMARK(BM_OverlapQueryKShards)->Arg(1)->Arg(10)->Arg(100);

// From send to the runner and the answer back, on an idle runner. Args: local
// runners, io threads (1: sender and runners share the thread, so the figure
// is the machinery alone; 2: the runners sit on the other thread and each hop
// adds the wake-up of a sleeping thread).
// The task looks up a shard of an index that does not exist and answers the
// error: the least a task does. Its warning line is the task's own work (some
// 2 µs of formatting and a write), not the trip's, so logging is off here.
void BM_TaskRoundTrip(benchmark::State& state) {
  log::set_filter("off");
  rt::Runtime runtime(size_t(state.range(1)));
  config::MetaServiceConfig cfg;
  cfg.shard.shard_scheduler_runner_cnt = uint64_t(state.range(0));
  auto [tx, rx] = rt::unbounded_channel<ShardTask>();
  auto time = rt::TimeSource::system();
  auto mgr = shard_task_mgr::ShardTaskManager::create(
      runtime.executor(0), mem_store(), std::make_shared<FakeWorkerNodeMgr>(), cfg, tx, std::move(rx), time);
  auto body = [&]() -> awaitable<void> {
    for (auto _ : state) {
      auto [ctx, reply] = shard_task::UnitCtx::with_reply(time);
      tx.send(ShardTask(shard_task::CheckAfterAppendTask{std::move(ctx), {1, 2, {}, 7}}));
      std::optional<Result<rt::Unit>> got = co_await reply.recv();
      benchmark::DoNotOptimize(got);
    }
  };
  auto fut = boost::asio::co_spawn(runtime.executor(runtime.size() - 1), body(), boost::asio::use_future);
  fut.get();
  mgr->stop();
  while (!mgr->stopped()) std::this_thread::yield();
  log::set_filter("info");
}
BENCHMARK(BM_TaskRoundTrip)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Args({1, 2})->UseRealTime();

// Bytes per queued task beyond its own payload allocation.
void BM_QueuedTaskMemory(benchmark::State& state) {
  auto time = rt::TimeSource::system();
  const size_t n = 1'000'000;
  for (auto _ : state) {
    auto [tx, rx] = rt::unbounded_channel<ShardTask>();
    uint64_t before = g_bytes.load();
    for (size_t i = 0; i < n; ++i)
      tx.send(ShardTask(shard_task::CheckAfterAppendTask{
          shard_task::UnitCtx(time, std::nullopt, "after_append"), {1, 2, {}, i}}));
    uint64_t bytes = g_bytes.load() - before;
    state.counters["bytes_per_task"] = double(bytes) / double(n);
    state.counters["payload_bytes"] = double(sizeof(shard_task::CheckAfterAppendTask));
    state.counters["slot_bytes"] = double(sizeof(ShardTask));
  }
}
BENCHMARK(BM_QueuedTaskMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A check pass over idle shards (big, warm, heard from): no candidate.
void BM_PatrolPass(benchmark::State& state) {
  auto time = rt::TimeSource::system();
  auto index = make_index(mem_store());
  shard_patrol_runner::PatrolTable table;
  const uint64_t now = common::unix_ms(time->wall_now());
  for (uint64_t i = 0; i < uint64_t(state.range(0)); ++i) {
    common::ShardStats s(time);
    s.size() = 4ull << 30;
    s.last_heartbeat_ms() = now;
    table.emplace(i, shard_patrol_runner::PatrolEntry{index, RangeBound::key(key_of(i)), s});
  }
  auto [tx, rx] = rt::unbounded_channel<ShardTask>();
  config::ShardConfig cfg;
  uint64_t allocs = 0, passes = 0;
  for (auto _ : state) {
    uint64_t before = g_allocs.load();
    auto r = shard_patrol_runner::patrol_pass(0, cfg, table, now, tx, time);
    allocs += g_allocs.load() - before;
    ++passes;
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_pass"] = double(allocs) / double(passes);
}
BENCHMARK(BM_PatrolPass)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nusk::meta::writer

BENCHMARK_MAIN();
