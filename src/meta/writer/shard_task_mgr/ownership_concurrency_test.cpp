// The shard task manager's real paths against each other on a threaded
// runtime: delta appends (whose checks split the shards), merges,
// reschedules, index removals (two of one index at once) and the creations
// and removals of one index against each other (some first shard writes
// losing their answer after the commit), over the in-memory store.
// Afterwards no row of a removed index remains, the shards of every other
// index cover its key space once, in memory and in the store alike, and
// every acknowledged append is in exactly the shard it named.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "platform/mysql/error_codes.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::shard_task_mgr {
namespace {

using namespace std::chrono_literals;
using namespace writer::testing;
using shard_info::ShardInfo;
using shard_task::ShardTask;
using shard_task::ShardTaskHeader;

constexpr int64_t kTables[] = {5, 6, 7};
constexpr int64_t kDropped = 7;
// Created and dropped over and over while the others run; its shards are
// appended to, merged and rescheduled too.
constexpr int64_t kChurned = 8;
constexpr int64_t kMoved[] = {5, 6, 7, 8};
constexpr uint32_t kKeys = 100'000;

std::string key_in(int64_t table_id, uint32_t k) {
  return table_range(table_id).start.to_bytes() + fmt::format("{:06}", k);
}

struct Acked {
  int64_t table_id;
  std::string path;
  uint64_t named;     // the shard the append was sent for
  uint64_t answered;  // the shard the answer names
};

struct Drive {
  std::shared_ptr<ShardTaskManager> mgr;
  std::shared_ptr<store::MemMetaStore> store;
  rt::TimeRef time;
  std::mutex mu;
  std::vector<Acked> acked;
  std::set<std::string> refused;
  std::atomic<int> merges{0}, resches{0}, appends{0}, churns{0};
  // Creations whose first shard write lost its answer, and creations not
  // answered 0.
  std::atomic<int> lost{0}, failed_creations{0};
  std::atomic<int> appenders{0};  // appenders still running
  std::atomic<uint64_t> next_path{0};
};

// The shard holding key k of the table's index, with its header; none once
// the index is gone.
awaitable<std::optional<std::pair<FTSIndexRef, ShardTaskHeader>>> shard_at(Drive& r, int64_t table_id,
                                                                           const std::string& key) {
  Result<FTSIndexRef> index = co_await r.mgr->get_index(table_id, 1);
  if (!index) co_return std::nullopt;
  std::string after = key + '\0';
  std::vector<grpc::KeyRange> q{grpc::KeyRange{key, after}};
  std::vector<ShardRef> hit = co_await (*index)->find_overlapping_shards(q);
  if (hit.size() != 1) co_return std::nullopt;
  rt::ReadGuard<ShardInfo> rec = co_await hit[0]->read();
  ShardTaskHeader h{rec->table_id, rec->index_id, rec->range.start, rec->shard_id};
  co_return std::make_pair(*index, std::move(h));
}

awaitable<void> appender(Drive& r, uint32_t seed, int rounds) {
  struct Leaving {
    std::atomic<int>& running;
    ~Leaving() { --running; }
  } leaving{r.appenders};
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds; ++i) {
    int64_t table_id = kMoved[rng() % std::size(kMoved)];
    std::string key = key_in(table_id, rng() % kKeys);
    auto found = co_await shard_at(r, table_id, key);
    if (!found) continue;
    auto& [index, h] = *found;
    std::string path = fmt::format("d{}", r.next_path++);
    grpc::AppendDeltaFragMetaRequest req;
    req.table_id = h.table_id;
    req.index_id = h.index_id;
    req.shard_id = h.shard_id;
    req.frag_metas = {frag_over(path, key, key, key, 20 + rng() % 180)};
    auto [ctx, rx] = shard_task::AppendCtx::with_reply(r.time, shard_task::label::kAppendDelta);
    if (!r.mgr->shard_task_sender().send(
            ShardTask(shard_task::AppendDeltaTask{std::move(ctx), std::move(req), h, index})))
      co_return;
    std::optional<Result<shard_task::AppendReply>> got = co_await rx.recv();
    ++r.appends;
    std::lock_guard lock(r.mu);
    if (got && *got && (*got)->first.status == 0 && (*got)->second) {
      r.acked.push_back({table_id, path, h.shard_id, (*got)->second->shard_id});
    } else {
      r.refused.insert(path);
    }
  }
}

// Merges and reschedules of random shards, each waited for. A merge passes
// only for two small neighbours, which the appends' uneven splits leave now
// and then: a mover goes on (within a bound) as long as appends run, since
// one through its rounds before the first splits would have merged nothing.
awaitable<void> mover(Drive& r, uint32_t seed, int rounds) {
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds || (r.appenders.load() > 0 && i < 10 * rounds); ++i) {
    int64_t table_id = kMoved[rng() % std::size(kMoved)];
    auto found = co_await shard_at(r, table_id, key_in(table_id, rng() % kKeys));
    if (!found) continue;
    auto& [index, h] = *found;
    auto [ctx, rx] = shard_task::UnitCtx::with_reply(r.time);
    bool merge = rng() % 2 == 0;
    bool sent =
        merge ? r.mgr->shard_task_sender().send(
                    ShardTask(shard_task::MergeTask{std::move(ctx), h.start_key, index, h.shard_id}))
              : r.mgr->shard_task_sender().send(ShardTask(shard_task::NeedRescheduleTask{std::move(ctx), h}));
    if (!sent) co_return;
    std::optional<Result<rt::Unit>> got = co_await rx.recv();
    (void)got;
    ++(merge ? r.merges : r.resches);
  }
}

// CreateIndex and DropIndex of kChurned, one after the other at random; now
// and then the next first shard write commits and loses its answer.
awaitable<void> churner(Drive& r, uint32_t seed, int rounds) {
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds; ++i) {
    if (rng() % 2 == 0) {
      if (rng() % 3 == 0) {
        r.store->commit_then_fail_next(
            store::StoreOp::init_first_shard,
            Error("COMMIT outcome unknown: Lost connection", mysql::Errc::commit_outcome_unknown));
        ++r.lost;
      }
      Result<grpc::CreateIndexResponse> created =
          co_await r.mgr->on_msg_create_index(create_index_request(kChurned));
      if (!created || created->status != 0) ++r.failed_creations;
    } else {
      Status st = co_await r.mgr->remove_index(kChurned, 1);
      (void)st;
    }
    ++r.churns;
  }
}

TEST(OwnershipConcurrency, AppendsSplitsMergesReschedulesAndARemoval) {
  MgrFixture f(2);  // real threads: the drivers and the runners run in parallel
  config::MetaServiceConfig cfg;
  cfg.shard.shard_scheduler_runner_cnt = 2;
  cfg.shard.max_size = config::ReadableSize{1000};  // splits from 750 bytes, merges up to 600
  cfg.shard.auto_compaction = false;                // a running compaction would hold splits and merges back
  cfg.s3.bucket = "b";
  cfg.s3.prefix = "p";
  f.start(cfg);
  f.workers->registered = {"w1", "w2", "w3"};
  for (int64_t t : kMoved) {
    Result<grpc::CreateIndexResponse> created = f.run(f.mgr->on_msg_create_index(create_index_request(t)));
    ASSERT_TRUE(created && created->status == 0);
  }
  Drive r;
  r.mgr = f.mgr;
  r.store = f.store;
  r.time = f.time;

  std::vector<std::future<void>> done;
  r.appenders = 4;
  for (uint32_t seed = 1; seed <= 4; ++seed)
    done.push_back(boost::asio::co_spawn(f.executor(), appender(r, seed, 120), boost::asio::use_future));
  for (uint32_t seed = 11; seed <= 13; ++seed)
    done.push_back(boost::asio::co_spawn(f.executor(), mover(r, seed, 100), boost::asio::use_future));
  for (uint32_t seed = 21; seed <= 22; ++seed)
    done.push_back(boost::asio::co_spawn(f.executor(), churner(r, seed, 40), boost::asio::use_future));
  // One index is dropped once the appends are well under way.
  ASSERT_TRUE(f.settle_until([&] { return r.appends.load() >= 60; }));
  auto drop = [](std::shared_ptr<ShardTaskManager> m) -> awaitable<Status> {
    Status st = co_await m->remove_index(kDropped, 1);
    co_return st;
  };
  // Twice at once: a client's retry after its deadline.
  std::future<Status> dropped = boost::asio::co_spawn(f.executor(), drop(f.mgr), boost::asio::use_future);
  std::future<Status> again = boost::asio::co_spawn(f.executor(), drop(f.mgr), boost::asio::use_future);
  for (auto& d : done) {
    if (d.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "a driver did not finish: deadlock";
      std::abort();  // the coroutines cannot be torn down while they wait
    }
    d.get();
  }
  for (std::future<Status>* d : {&dropped, &again}) {
    ASSERT_EQ(d->wait_for(120s), std::future_status::ready);
    Status st = d->get();
    EXPECT_TRUE(st) << st.error().message();
  }
  // What is queued (checks after appends, their splits) runs to its end.
  f.mgr->stop();
  ASSERT_TRUE(f.settle_until([&] { return f.mgr->stopped(); }));

  std::vector<ShardInfo> rows = f.run(f.store->restore_shards()).value();
  std::map<int64_t, std::map<uint64_t, const ShardInfo*>> stored;
  for (const ShardInfo& row : rows) stored[row.table_id][row.shard_id] = &row;
  EXPECT_FALSE(stored.contains(kDropped)) << "rows of the removed index remain";
  EXPECT_FALSE(f.run(f.mgr->get_index(kDropped, 1)));
  std::vector<store::RestoredIndex> index_rows = f.run(f.store->restore_indexes()).value();
  auto index_row = [&](int64_t t) {
    return std::any_of(index_rows.begin(), index_rows.end(),
                       [&](const store::RestoredIndex& i) { return std::get<0>(i).table_id == t; });
  };
  EXPECT_FALSE(index_row(kDropped));
  // The churned index ends created or dropped, never in between.
  const bool churned_live = bool(f.run(f.mgr->get_index(kChurned, 1)));
  if (!churned_live) {
    EXPECT_FALSE(stored.contains(kChurned)) << "rows of the removed index remain";
    EXPECT_FALSE(index_row(kChurned));
  }

  size_t splits = 0;
  for (int64_t t : kMoved) {
    if (t == kDropped || (t == kChurned && !churned_live)) continue;
    SCOPED_TRACE(t);
    EXPECT_TRUE(index_row(t));
    FTSIndexRef index = f.run(f.mgr->get_index(t, 1)).value();
    std::vector<ShardRef> shards = f.run(index->all_shards());
    splits += shards.size() - 1;
    const ::nusk::common::shard::HandleRange whole = table_range(t);
    RangeBound expect = whole.start;
    std::set<uint64_t> mapped;
    std::map<std::string, int> holders;  // fragment path -> shards holding it
    for (const ShardRef& s : shards) {
      ShardInfo rec = f.read(s);
      EXPECT_EQ(rec.range.start, expect) << "gap or overlap";
      expect = rec.range.end;
      EXPECT_TRUE(mapped.insert(rec.shard_id).second) << "doubled shard " << rec.shard_id;
      EXPECT_TRUE(rec.writer == "w1" || rec.writer == "w2" || rec.writer == "w3") << rec.writer;
      auto row = stored[t].find(rec.shard_id);
      ASSERT_NE(row, stored[t].end()) << "shard " << rec.shard_id << " has no row";
      EXPECT_EQ(row->second->manifest.fragments.size(), rec.manifest.fragments.size());
      for (const auto& e : row->second->manifest.fragments) ++holders[e.f.frag_path];
    }
    EXPECT_EQ(expect, whole.end);
    EXPECT_EQ(mapped.size(), stored[t].size()) << "a stored shard is not in the map";
    // The churned index's appends may have gone with one of its removals.
    if (t == kChurned) continue;
    std::lock_guard lock(r.mu);
    for (const Acked& a : r.acked) {
      if (a.table_id != t) continue;
      EXPECT_EQ(a.answered, a.named) << a.path;
      EXPECT_EQ(holders[a.path], 1) << a.path;
    }
    for (const std::string& p : r.refused) EXPECT_EQ(holders.count(p), 0u) << p;
  }
  size_t merged = 0, moved = 0;
  for (const std::string& m : f.sink.messages(kTarget)) {
    merged += m.starts_with("merge_shards: merged");
    moved += m.starts_with("resche_shards: rescheduled");
  }
  std::cout << "shards split " << splits << ", merged " << merged << ", rescheduled " << moved
            << ", appends acked " << r.acked.size() << " refused " << r.refused.size() << ", index "
            << kChurned << " created or dropped " << r.churns.load() << " times, "
            << (churned_live ? "created" : "dropped") << " at the end" << std::endl;
  // Every kind of change really ran against the others.
  EXPECT_GT(splits, 0u);
  EXPECT_GT(merged, 0u);
  EXPECT_GT(moved, 0u);
  EXPECT_GT(r.acked.size(), 0u);
  EXPECT_GT(r.lost.load(), 0);
  // A lost answer is followed by the store: every creation answered 0.
  EXPECT_EQ(r.failed_creations.load(), 0);
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_mgr
