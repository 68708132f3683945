// Splits, merges, removals and overlap queries against one index at the same
// time, each keeping to the writer side's lock order (record locks in
// ascending start order, then the shard map). The test ends in bounded time
// and checks that nothing deadlocked and that the shards always cover the
// whole key space, none lost and none doubled.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <random>

#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::fts_index {
namespace {

using namespace std::chrono_literals;
using namespace writer::testing;

constexpr int64_t kKeys = 1'000'000;
constexpr uint64_t kDead = ~uint64_t(0);  // shard id of a record taken out of the map

std::string key_of(int64_t k) { return fmt::format("{:07}", k); }
int64_t start_int(const RangeBound& b) { return b.is_neg_inf() ? -1 : std::stoll(*b.key_bytes()); }
int64_t end_int(const RangeBound& b) { return b.is_pos_inf() ? kKeys : std::stoll(*b.key_bytes()); }

struct Shared {
  std::shared_ptr<FTSIndex> index;
  std::atomic<uint64_t> next_id{1000};
  std::atomic<int64_t> live{0};
  std::atomic<int> errors{0};
  std::atomic<bool> stop{false};
  std::atomic<int> splits{0}, merges{0}, removals{0}, queries{0};
};

void fail(Shared& s, const std::string& what) {
  if (s.errors++ < 5) ADD_FAILURE() << what;
}

// The one shard holding key k.
awaitable<ShardRef> shard_at(Shared& s, int64_t k) {
  std::vector<grpc::KeyRange> q{grpc::KeyRange{key_of(k), key_of(k + 1)}};
  std::vector<ShardRef> hit = co_await s.index->find_overlapping_shards(q);
  if (hit.size() != 1) fail(s, fmt::format("point query at {} found {} shards", k, hit.size()));
  co_return hit.empty() ? nullptr : hit.front();
}

// Write-locks `rec` and checks that it is still the map's record for its start.
awaitable<std::optional<rt::WriteGuard<ShardInfo>>> lock_live(Shared& s, const ShardRef& rec) {
  rt::WriteGuard<ShardInfo> g = co_await rec->write();
  if (g->shard_id == kDead) co_return std::nullopt;
  std::optional<ShardRef> now = co_await s.index->get_shard(g->range.start);
  if (!now || *now != rec) fail(s, "a live record is not in the map");
  co_return std::optional<rt::WriteGuard<ShardInfo>>(std::move(g));
}

// Lets the other workers of this thread run. A free lock is taken without a
// trip through the queue, so a loop whose locks are all free would hold its
// thread, and the workers that share it, for as long as it runs.
awaitable<void> next_turn() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

awaitable<void> splitter(Shared& s, uint32_t seed) {
  std::mt19937 rng(seed);
  while (!s.stop) {
    co_await next_turn();
    ShardRef rec = co_await shard_at(s, int64_t(rng() % kKeys));
    if (!rec) continue;
    std::optional<rt::WriteGuard<ShardInfo>> g = co_await lock_live(s, rec);
    if (!g) continue;
    int64_t lo = start_int((*g)->range.start), hi = end_int((*g)->range.end);
    if (hi - lo < 2) continue;
    RangeBound mid = RangeBound::key(key_of(lo + (hi - lo) / 2));
    ShardRef left = make_shard(s.next_id++, HandleRange{(*g)->range.start, mid});
    ShardRef right = make_shard(s.next_id++, HandleRange{mid, (*g)->range.end});
    std::vector<RangeBound> out{(*g)->range.start};
    std::vector<std::pair<RangeBound, ShardRef>> in{{(*g)->range.start, left}, {mid, right}};
    std::vector<ShardRef> removed = co_await s.index->replace_shards(std::move(out), std::move(in));
    if (removed.size() != 1 || removed[0] != rec) fail(s, "split took out the wrong record");
    (*g)->shard_id = kDead;
    ++s.live;
    ++s.splits;
  }
}

awaitable<void> merger(Shared& s, uint32_t seed) {
  std::mt19937 rng(seed);
  while (!s.stop) {
    co_await next_turn();
    ShardRef left = co_await shard_at(s, int64_t(rng() % kKeys));
    if (!left) continue;
    // Its right neighbour, found before any lock is held.
    rt::ReadGuard<ShardInfo> peek = co_await left->read();
    RangeBound end = peek->range.end;
    peek.unlock();
    if (end.is_pos_inf()) continue;
    ShardRef right = co_await shard_at(s, end_int(end));
    if (!right || right == left) continue;
    // Ascending start order: left, then right.
    std::optional<rt::WriteGuard<ShardInfo>> gl = co_await lock_live(s, left);
    if (!gl) continue;
    std::optional<rt::WriteGuard<ShardInfo>> gr = co_await lock_live(s, right);
    if (!gr || (*gl)->range.end != (*gr)->range.start) continue;
    ShardRef merged = make_shard(s.next_id++, HandleRange{(*gl)->range.start, (*gr)->range.end});
    std::vector<RangeBound> out{(*gl)->range.start, (*gr)->range.start};
    std::vector<std::pair<RangeBound, ShardRef>> in{{(*gl)->range.start, merged}};
    std::vector<ShardRef> removed = co_await s.index->replace_shards(std::move(out), std::move(in));
    if (removed.size() != 2) fail(s, "merge took out the wrong records");
    (*gl)->shard_id = kDead;
    (*gr)->shard_id = kDead;
    --s.live;
    ++s.merges;
  }
}

// Takes a shard out and puts a fresh record of the same range in (a removal
// and a placement, as a reschedule or a restore does).
awaitable<void> remover(Shared& s, uint32_t seed) {
  std::mt19937 rng(seed);
  while (!s.stop) {
    co_await next_turn();
    ShardRef rec = co_await shard_at(s, int64_t(rng() % kKeys));
    if (!rec) continue;
    std::optional<rt::WriteGuard<ShardInfo>> g = co_await lock_live(s, rec);
    if (!g) continue;
    ShardRef fresh = make_shard(s.next_id++, (*g)->range);
    std::vector<RangeBound> out{(*g)->range.start};
    std::vector<std::pair<RangeBound, ShardRef>> in{{(*g)->range.start, fresh}};
    std::vector<ShardRef> removed = co_await s.index->replace_shards(std::move(out), std::move(in));
    if (removed.size() != 1) fail(s, "removal took out the wrong record");
    (*g)->shard_id = kDead;
    ++s.removals;
  }
}

// The shards in a full listing cover the key space without gap or overlap.
awaitable<size_t> check_cover(Shared& s) {
  std::vector<ShardRef> all = co_await s.index->all_shards();
  RangeBound expect = RangeBound::neg_inf();
  for (const ShardRef& rec : all) {
    rt::ReadGuard<ShardInfo> g = co_await rec->read();
    if (g->range.start != expect) fail(s, "gap or overlap at " + g->range.start.log_form());
    expect = g->range.end;
  }
  if (!expect.is_pos_inf()) fail(s, "the last shard does not reach +inf");
  co_return all.size();
}

awaitable<void> querier(Shared& s, uint32_t seed) {
  std::mt19937 rng(seed);
  while (!s.stop) {
    co_await next_turn();
    int64_t a = int64_t(rng() % kKeys), b = int64_t(rng() % kKeys);
    if (a > b) std::swap(a, b);
    std::vector<grpc::KeyRange> q{grpc::KeyRange{key_of(a), key_of(b + 1)}};
    std::vector<ShardRef> hit = co_await s.index->find_overlapping_shards(q);
    if (hit.empty()) fail(s, "a range query found nothing");
    co_await check_cover(s);
    ++s.queries;
  }
}

TEST(FTSIndexConcurrency, SplitsMergesRemovalsAndQueries) {
  rt::Runtime runtime(4);
  Shared s;
  s.index = make_index(mem_store());
  std::vector<std::string> cuts;
  for (int64_t k = 1; k < 64; ++k) cuts.push_back(key_of(k * (kKeys / 64)));
  s.live = int64_t(cuts.size() + 1);
  runtime.block_on(fill_index(*s.index, cuts));

  using Worker = awaitable<void> (*)(Shared&, uint32_t);
  const Worker workers[] = {splitter, splitter, merger, merger, merger, remover, querier, querier};
  std::vector<std::future<void>> done;
  uint32_t seed = 1;
  for (Worker w : workers)
    done.push_back(boost::asio::co_spawn(runtime.executor(), w(s, seed++), boost::asio::use_future));
  // At least a second and a half, and until every kind of change has run
  // (a loaded machine may hold one back for a while).
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 30'000 && (s.splits == 0 || s.merges == 0 || s.removals == 0 || s.queries == 0); ++i)
    std::this_thread::sleep_for(1ms);
  s.stop = true;
  for (auto& f : done) {
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a worker did not finish: deadlock";
      std::abort();  // the coroutines cannot be torn down while they wait
    }
    f.get();
  }
  size_t n = runtime.block_on(check_cover(s));
  EXPECT_EQ(int64_t(n), s.live.load());
  EXPECT_EQ(s.errors.load(), 0);
  // Every kind of change really ran against the others.
  EXPECT_GT(s.splits.load(), 0);
  EXPECT_GT(s.merges.load(), 0);
  EXPECT_GT(s.removals.load(), 0);
  EXPECT_GT(s.queries.load(), 0);
}

}  // namespace
}  // namespace nusk::meta::writer::fts_index
