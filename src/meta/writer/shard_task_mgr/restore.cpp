// Start-up: the indexes and shards of the store back into memory, announced
// to the reader side, tracked by the patrol and scheduled on their workers.
//
// Three kinds of rows are handled beyond what the store is expected to hold:
// a shard without writer (a creation or split stopped before the shard got
// one) is given a worker like a new shard; a shard row whose index was
// dropped (a split or merge that raced with the removal) is logged and left
// alone; and rows of one index whose ranges overlap (two first shards of one
// index, written before creations and removals of an index were ordered, and
// what either became by splits) are settled once every row is in: the newer
// rows, the ones the service served, are kept, and each other one is logged
// as an error naming the kept row it overlaps and left in the store, out of
// memory. None keeps the service from starting.
//
// The same steps serve a won leader term (reload), after what the instance
// held has been taken out of memory.

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/thread/thread.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/node_addr.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

namespace {

// What the announcement and the workers get of the restored records (the
// full sync's entries, the per-worker lists) is built beside the loop that
// puts the records into the maps, which hands over each chunk's records in
// one step: the entries on one thread, the lists on another. Nobody else
// reaches a record before the map lock goes, so the read locks taken there
// are free and nothing changes the records meanwhile. Without threads the
// loop builds both itself.
class RestoreListing {
 public:
  struct Entry {
    FTSIndexRef index;
    ShardRef shard;
    // Scheduled on its writer (false: a shard without writer).
    bool placed = false;
  };
  using Chunk = std::shared_ptr<const std::vector<Entry>>;

  explicit RestoreListing(ModifyCollector& collector)
      : synced_lane_([this](const shard_info::ShardInfo& r, const Entry&) { synced_.emplace_back(r); }),
        lists_lane_([&collector](const shard_info::ShardInfo& r, const Entry& e) {
          if (e.placed) collector.set_add_shard(r, e.index, false);
        }) {}

  void add(std::vector<Entry> chunk) {
    Chunk shared = std::make_shared<const std::vector<Entry>>(std::move(chunk));
    synced_lane_.add(shared);
    lists_lane_.add(std::move(shared));
  }

  // Once every chunk is added: the full sync's entries, in row order; the
  // collector holds the lists.
  std::vector<shard_event::SyncedShard> finish() && {
    synced_lane_.join();
    lists_lane_.join();
    return std::move(synced_);
  }

 private:
  // One thread applying `fn` to every record of the chunks, in order.
  class Lane {
   public:
    using Fn = std::function<void(const shard_info::ShardInfo&, const Entry&)>;
    explicit Lane(Fn fn) : fn_(std::move(fn)) {
      auto started = thread::Builder().name("nusk-restore").spawn([this] { work(); });
      if (started) worker_ = std::move(*started);
    }
    ~Lane() { join(); }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    void add(Chunk chunk) {
      if (!worker_.joinable()) {
        apply(*chunk);
        return;
      }
      {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(chunk));
      }
      cv_.notify_one();
    }
    void join() {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      cv_.notify_one();
      if (worker_.joinable()) (void)worker_.join();
    }

   private:
    void work() {
      for (;;) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        Chunk chunk = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        apply(*chunk);
      }
    }
    void apply(const std::vector<Entry>& chunk) {
      for (const Entry& e : chunk) {
        std::optional<rt::ReadGuard<shard_info::ShardInfo>> rec = e.shard->try_read();
        // Free, as nobody else writes the record; a try that fails is tried again.
        while (!rec) {
          std::this_thread::yield();
          rec = e.shard->try_read();
        }
        fn_(**rec, e);
      }
    }

    Fn fn_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Chunk> queue_;
    bool closed_ = false;
    thread::JoinHandle worker_;
  };

  std::vector<shard_event::SyncedShard> synced_;
  Lane synced_lane_;
  Lane lists_lane_;
};

}  // namespace

awaitable<Status> ShardTaskManager::restore() {
  NUSK_INFO(kTarget, "Restoring from meta table");
  rt::WriteGuard<IndexMap> map = co_await indexes_->write();
  ModifyCollector collector(*workers_);
  Status st = co_await restore_locked(std::move(map), collector);
  co_return st;
}

awaitable<Status> ShardTaskManager::reload() {
  NUSK_INFO(kTarget, "reload: reading indexes and shards from the store again for a new leader term");
  // The creations and removals under way end first; those that arrive wait
  // until the map is the store's again. What an unfinished creation reached
  // is not the map's any more: the next CreateIndex finds what is stored.
  IndexLifecycle::Room room = co_await lifecycle_.take_room();
  lifecycle_.creations_reset(room);
  std::vector<FTSIndexRef> held;
  {
    rt::ReadGuard<IndexMap> map = co_await indexes_->read();
    held.reserve(map->size());
    for (const auto& [key, index] : *map) held.push_back(index);
  }
  // Every index held is retired as at its removal: the splits, merges and
  // first shards under way end first, and none starts on the old records.
  for (const FTSIndexRef& index : held) co_await index->begin_removal();
  // Each old record is held until the map is the store's: a task that found
  // it before (an append, say) and holds it ends its store write before the
  // store is read, and one waiting for it gets it after the reading and
  // finds it no longer the map's, so nothing is written on the old map once
  // the store is read. Emptied, the old index objects answer every lookup
  // as after a removal. The shards leave the patrol and the worker schedules
  // in the same task per worker that gives the workers the shards read now
  // (removals go first), so a shard stored still is never off its worker's
  // schedule.
  // The records live as long as their guards: leaving the map, they may
  // lose their last other holder.
  struct Retired {
    ShardRef record;
    rt::WriteGuard<shard_info::ShardInfo> guard;  // declared last: released first
  };
  std::vector<Retired> retired;
  ModifyCollector collector(*workers_);
  for (const FTSIndexRef& index : held) {
    std::vector<ShardRef> records = co_await index->all_shards();
    std::vector<RangeBound> starts;
    starts.reserve(records.size());
    for (ShardRef& r : records) {
      rt::WriteGuard<shard_info::ShardInfo> rec = co_await r->write();
      starts.push_back(rec->range.start);
      if (!rec->writer.empty()) collector.set_remove_shard(rec->writer, rec->shard_id);
      if (Status st = patrol_->remove(rec->shard_id); !st) co_return st;
      retired.push_back({std::move(r), std::move(rec)});
    }
    co_await index->replace_shards(std::move(starts), {});
  }
  // The removals no worker took go along; their shards are gone from the
  // store, and a shard read again is placed after them.
  for (const auto& [addr, shard_id] : lifecycle_.all_unsent_removals(room))
    collector.set_remove_shard(addr, shard_id);
  rt::WriteGuard<IndexMap> map = co_await indexes_->write();
  map->clear();
  shard_count_.store(0, std::memory_order_relaxed);
  Status st = co_await restore_locked(std::move(map), collector);
  if (st) lifecycle_.removals_sent(room);
  co_return st;
}

// What one restore gathers while it walks the shard rows.
struct ShardTaskManager::RestoreRun {
  explicit RestoreRun(ModifyCollector& collector) : collector(collector), listing(collector) {}

  struct Pending {
    ShardRef shard;
    std::string writer;
    shard_patrol_runner::ShardStatsCollectorTask::Insert tracked;
  };
  ModifyCollector& collector;
  // What the announcement and the workers get, built beside the walk.
  RestoreListing listing;
  TakenShards taken;
  // Rows come grouped by index as often as not: the last lookup is kept, and
  // a run of rows of one index goes into its shard map in one step.
  FTSIndexRef index;
  std::vector<Pending> run;
  // The rows refused for overlapping one already in, by index: settled once
  // every row is in.
  std::map<FTSIndexRef, std::vector<Pending>> overlapping;
  // The chunk's records for the listing.
  std::vector<RestoreListing::Entry> listed;
  size_t restored = 0;
  // The full sync's entries, once every row is in.
  std::vector<shard_event::SyncedShard> announced;
};

awaitable<Status> ShardTaskManager::restore_locked(rt::WriteGuard<IndexMap> map, ModifyCollector& collector) {
  Result<std::vector<store::RestoredIndex>> rows = co_await store_->restore_indexes();
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<shard_event::ShardEventIndexInfo> infos = place_restored_indexes(*map, *rows);

  // The records go into the maps chunk by chunk while the store still reads
  // the later rows. Announced once they are all in, before any worker is told.
  RestoreRun run(collector);
  IndexMap& placed = *map;
  store::shard::ShardChunkFn take = [this, &placed, &run](std::vector<shard_info::ShardInfo>& chunk) {
    return place_restored_chunk(placed, run, chunk);
  };
  if (Status st = co_await store_->restore_shard_chunks(take); !st) co_return st;
  run.announced = std::move(run.listing).finish();
  if (Status st = co_await settle_overlapping(run); !st) co_return st;
  NUSK_INFO(kTarget, "restore: restored {} indexes and {} shards", rows->size(), run.restored);

  if (Status st = co_await hand_out_restored(std::move(infos), run); !st) co_return st;
  map.unlock();

  // After the map lock: rescheduling waits on shard tasks, whose lookups
  // need the map.
  co_await reschedule_without_writer("restore", std::move(run.taken.without_writer));
  co_return Status{};
}

std::vector<shard_event::ShardEventIndexInfo> ShardTaskManager::place_restored_indexes(
    IndexMap& map, const std::vector<store::RestoredIndex>& rows) {
  std::vector<shard_event::ShardEventIndexInfo> infos;
  infos.reserve(rows.size());
  for (const auto& [index_info, table_info, bucket, prefix] : rows) infos.push_back({table_info, index_info});
  for (const auto& [index_info, table_info, bucket, prefix] : rows) {
    IndexKey key{index_info.table_id, index_info.index_id};
    if (map.contains(key)) {
      NUSK_ERROR(kTarget, "restore: meet duplicate index table_id={} index_id={}", key.first, key.second);
      continue;
    }
    map.emplace(key,
                std::make_shared<fts_index::FTSIndex>(store_, time_, table_info, index_info, bucket, prefix));
  }
  metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(rows.size()));
  return infos;
}

awaitable<Status> ShardTaskManager::place_restored_chunk(IndexMap& map, RestoreRun& run,
                                                         std::vector<shard_info::ShardInfo>& chunk) {
  run.listed.reserve(chunk.size());
  run.run.reserve(chunk.size());
  run.taken.tracked.reserve(chunk.size());
  for (shard_info::ShardInfo& s : chunk) {
    if (!run.index || run.index->table_id() != s.table_id || run.index->index_id() != s.index_id) {
      auto it = map.find({s.table_id, s.index_id});
      // Rows of dropped indexes are not announced: the reader side would
      // keep shards of an index nobody removes them from.
      if (it == map.end()) {
        NUSK_WARN(kTarget, "restore: skip shard of unknown index table_id={} index_id={} shard_id={}",
                  s.table_id, s.index_id, s.shard_id);
        continue;
      }
      co_await flush_restored_run(run);
      run.index = it->second;
    }
    // The row is read before it becomes the record: nobody else sees the
    // record before the map lock goes, and its own lock is not needed.
    // A writer stored under an earlier spelling of its address is the
    // node its heartbeats register now.
    s.writer = canonical_node_addr(s.writer);
    RestoreRun::Pending p{nullptr, s.writer, {s.shard_id, run.index, s.range.start, s.stats}};
    p.shard = std::make_shared<fts_index::ShardRecord>(std::move(s));
    run.run.push_back(std::move(p));
  }
  co_await flush_restored_run(run);
  run.listing.add(std::exchange(run.listed, {}));
  // A chunk's shards go to the patrol in one message: it wakes once for
  // them instead of for every shard.
  co_return run.taken.tracked.empty() ? Status{} : patrol_->insert_all(std::exchange(run.taken.tracked, {}));
}

awaitable<void> ShardTaskManager::flush_restored_run(RestoreRun& run) {
  if (run.run.empty()) co_return;
  std::vector<ShardRef> records;
  records.reserve(run.run.size());
  for (const RestoreRun::Pending& p : run.run) records.push_back(p.shard);
  // A row whose range overlaps one already there (two first shards of one
  // index, say) is held aside.
  std::vector<std::pair<ShardRef, ShardRef>> refused = co_await run.index->add_disjoint(std::move(records));
  std::unordered_set<const fts_index::ShardRecord*> out;
  for (const auto& [rec, other] : refused) out.insert(rec.get());
  for (RestoreRun::Pending& p : run.run) {
    if (out.contains(p.shard.get())) {
      run.overlapping[run.index].push_back(std::move(p));
      continue;
    }
    ++run.restored;
    const bool placed = take_in_shard(run.taken, run.index, p.shard, p.writer, std::move(p.tracked));
    run.listed.push_back({run.index, std::move(p.shard), placed});
  }
  run.run.clear();
}

awaitable<Status> ShardTaskManager::settle_overlapping(RestoreRun& run) {
  // Where rows of an index overlap (two first shards, left by creations
  // before they were ordered, and what either became by splits), the newer
  // rows are the ones served: each row, newest first (highest shard id), is
  // kept unless it overlaps a newer one kept. The rows left out stay in the
  // store, each logged with the kept row it overlaps.
  std::unordered_set<uint64_t> dropped;
  for (auto& [idx, refused] : run.overlapping) {
    struct Candidate {
      ShardRef rec;
      uint64_t shard_id;
      ::nusk::common::shard::HandleRange range;
      std::string writer;
      std::optional<RestoreRun::Pending> pending;  // none: in the map already
    };
    std::vector<Candidate> all;
    std::vector<ShardRef> held = co_await idx->all_shards();
    for (const ShardRef& r : held) {
      rt::ReadGuard<shard_info::ShardInfo> rec = co_await r->read();
      all.push_back({r, rec->shard_id, rec->range, rec->writer, std::nullopt});
    }
    for (RestoreRun::Pending& p : refused) {
      rt::ReadGuard<shard_info::ShardInfo> rec = co_await p.shard->read();
      all.push_back({p.shard, rec->shard_id, rec->range, rec->writer, std::move(p)});
    }
    std::sort(all.begin(), all.end(),
              [](const Candidate& a, const Candidate& b) { return a.shard_id > b.shard_id; });
    // The kept ranges by start, each with its candidate.
    std::map<RangeBound, const Candidate*> kept;
    auto overlapped = [&](const ::nusk::common::shard::HandleRange& r) -> const Candidate* {
      auto next = kept.lower_bound(r.start);
      if (next != kept.end() && !(r.end <= next->first)) return next->second;
      if (next != kept.begin() && r.start < std::prev(next)->second->range.end)
        return std::prev(next)->second;
      return nullptr;
    };
    std::vector<RestoreRun::Pending> kept_rows;
    for (Candidate& c : all) {
      const Candidate* newer = overlapped(c.range);
      if (!newer) {
        kept.emplace(c.range.start, &c);
        if (c.pending) kept_rows.push_back(std::move(*c.pending));
        continue;
      }
      NUSK_ERROR(kTarget,
                 "restore: overlapping shards of index table_id={} index_id={}: shard_id={} range={} and "
                 "shard_id={} range={}; shard_id={} is not restored and its row is kept",
                 idx->table_id(), idx->index_id(), newer->shard_id, newer->range.log_form(), c.shard_id,
                 c.range.log_form(), c.shard_id);
      if (c.pending) continue;
      // In the map already: it leaves it, and all that the restore gave it.
      co_await idx->remove_shard(c.range.start);
      --run.restored;
      shard_count_.fetch_sub(1, std::memory_order_relaxed);
      dropped.insert(c.shard_id);
      if (Status st = patrol_->remove(c.shard_id); !st) co_return st;
      if (!c.writer.empty()) run.collector.drop_add(c.writer, c.shard_id);
      std::erase_if(run.taken.without_writer, [&](const auto& e) { return e.second == c.rec; });
    }
    std::vector<ShardRef> records;
    for (const RestoreRun::Pending& p : kept_rows) records.push_back(p.shard);
    std::vector<std::pair<ShardRef, ShardRef>> refused_again = co_await idx->add_disjoint(std::move(records));
    if (!refused_again.empty()) co_return make_error("restore: a kept shard overlaps another kept one");
    for (RestoreRun::Pending& p : kept_rows) {
      ++run.restored;
      rt::ReadGuard<shard_info::ShardInfo> rec = co_await p.shard->read();
      run.announced.emplace_back(*rec);
      if (take_in_shard(run.taken, idx, p.shard, p.writer, std::move(p.tracked)))
        run.collector.set_add_shard(*rec, idx, false);
    }
    if (!run.taken.tracked.empty())
      if (Status st = patrol_->insert_all(std::exchange(run.taken.tracked, {})); !st) co_return st;
  }
  if (!dropped.empty())
    std::erase_if(run.announced,
                  [&](const shard_event::SyncedShard& e) { return dropped.contains(e.shard_id); });
  co_return Status{};
}

awaitable<Status> ShardTaskManager::hand_out_restored(std::vector<shard_event::ShardEventIndexInfo> infos,
                                                      RestoreRun& run) {
  // The worker nodes are created once every row is read, just before their
  // shards are sent: a node's down timeout runs from its creation, and a
  // read that took longer would see a worker that is gone removed before
  // its shards reach it.
  for (const std::string& writer : run.taken.writers) {
    Status st = co_await workers_->send_create_worker_node(writer);
    if (!st) co_return st;
  }
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::FullSync{std::move(infos), std::move(run.announced)}));
  if (Status st = co_await std::move(run.collector).send_all(); !st) co_return st;
  publish_shard_count();
  co_return Status{};
}

bool ShardTaskManager::take_in_shard(TakenShards& taken, const FTSIndexRef& index, ShardRef shard,
                                     const std::string& writer,
                                     shard_patrol_runner::ShardStatsCollectorTask::Insert tracked) {
  shard_count_.fetch_add(1, std::memory_order_relaxed);
  // A shard without writer is tracked too: the patrol reschedules it when
  // the reschedule finds no worker.
  taken.tracked.push_back(std::move(tracked));
  if (writer.empty()) {
    taken.without_writer.emplace_back(index, std::move(shard));
    return false;
  }
  // A worker node is created once per address: creating it again finds the
  // node and answers alike, and each creation is a round trip to the worker
  // manager's loop, too many for every shard of a large table.
  if (taken.created.insert(writer).second) taken.writers.push_back(writer);
  return true;
}

awaitable<void> ShardTaskManager::reschedule_without_writer(
    std::string_view who, std::vector<std::pair<FTSIndexRef, ShardRef>> shards) {
  for (auto& [index, shard] : shards) {
    rt::ReadGuard<shard_info::ShardInfo> rec = co_await shard->read();
    shard_task::ShardTaskHeader header{rec->table_id, rec->index_id, rec->range.start, rec->shard_id};
    rec.unlock();
    NUSK_WARN(kTarget, "{}: shard without writer, reschedule shard_id={}", who, header.shard_id);
    shard_task_sender_.send(ShardTask(
        shard_task::NeedRescheduleTask{shard_task::UnitCtx(time_, {}, "resche"), std::move(header), true}));
  }
}

}  // namespace nusk::meta::writer::shard_task_mgr
