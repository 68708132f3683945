// Start-up: the indexes and shards of the store back into memory, announced
// to the reader side, tracked by the patrol and scheduled on their workers.
//
// Three kinds of rows are handled beyond what the store is expected to hold:
// a shard without writer (a creation or split stopped before the shard got
// one) is given a worker like a new shard; a shard row whose index was
// dropped (a split or merge that raced with the removal) is logged and left
// alone; and a row whose range overlaps one of its index already restored
// (two first shards of one index, written before creations and removals of
// an index were ordered) is logged as an error naming both and left in the
// store, out of memory. None keeps the service from starting.

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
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

  Result<std::vector<store::RestoredIndex>> rows = co_await store_->restore_indexes();
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<shard_event::ShardEventIndexInfo> infos;
  infos.reserve(rows->size());
  for (const auto& [index_info, table_info, bucket, prefix] : *rows)
    infos.push_back({table_info, index_info});
  for (auto& [index_info, table_info, bucket, prefix] : *rows) {
    IndexKey key{index_info.table_id, index_info.index_id};
    if (map->contains(key)) {
      NUSK_ERROR(kTarget, "restore: meet duplicate index table_id={} index_id={}", key.first, key.second);
      continue;
    }
    map->emplace(
        key, std::make_shared<fts_index::FTSIndex>(store_, time_, table_info, index_info, bucket, prefix));
  }

  metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(rows->size()));

  // The records go into the maps chunk by chunk while the store still reads
  // the later rows. Announced once they are all in, before any worker is told.
  ModifyCollector collector(*workers_);
  RestoreListing listing(collector);
  TakenShards taken;
  // Rows come grouped by index as often as not: the last lookup is kept, and
  // a run of rows of one index goes into its shard map in one step.
  FTSIndexRef index;
  struct Pending {
    ShardRef shard;
    std::string writer;
    shard_patrol_runner::ShardStatsCollectorTask::Insert tracked;
  };
  std::vector<Pending> run;
  // A chunk's shards for the patrol (taken.tracked) go to it in one
  // message: it wakes once for them instead of for every shard.
  std::vector<RestoreListing::Entry> listed;
  size_t restored = 0;
  // The run goes into its index's map; a row whose range overlaps one
  // already there (two first shards of one index, say) stays out of memory
  // and in the store, for the operator.
  auto flush = [&]() -> awaitable<Status> {
    if (run.empty()) co_return Status{};
    std::vector<ShardRef> records;
    records.reserve(run.size());
    for (const Pending& p : run) records.push_back(p.shard);
    std::vector<std::pair<ShardRef, ShardRef>> refused = co_await index->add_disjoint(std::move(records));
    std::unordered_set<const fts_index::ShardRecord*> out;
    for (const auto& [rec, other] : refused) {
      out.insert(rec.get());
      rt::ReadGuard<shard_info::ShardInfo> a = co_await rec->read();
      rt::ReadGuard<shard_info::ShardInfo> b = co_await other->read();
      NUSK_ERROR(kTarget,
                 "restore: overlapping shards of index table_id={} index_id={}: shard_id={} range={} and "
                 "shard_id={} range={}; shard_id={} is not restored and its row is kept",
                 a->table_id, a->index_id, b->shard_id, b->range.log_form(), a->shard_id, a->range.log_form(),
                 a->shard_id);
    }
    for (Pending& p : run) {
      if (out.contains(p.shard.get())) continue;
      ++restored;
      const bool placed = take_in_shard(taken, index, p.shard, p.writer, std::move(p.tracked));
      listed.push_back({index, std::move(p.shard), placed});
    }
    run.clear();
    co_return Status{};
  };
  auto place = [&](std::vector<shard_info::ShardInfo>& chunk) -> awaitable<Status> {
    listed.reserve(chunk.size());
    run.reserve(chunk.size());
    taken.tracked.reserve(chunk.size());
    for (shard_info::ShardInfo& s : chunk) {
      if (!index || index->table_id() != s.table_id || index->index_id() != s.index_id) {
        auto it = map->find({s.table_id, s.index_id});
        // Rows of dropped indexes are not announced: the reader side would
        // keep shards of an index nobody removes them from.
        if (it == map->end()) {
          NUSK_WARN(kTarget, "restore: skip shard of unknown index table_id={} index_id={} shard_id={}",
                    s.table_id, s.index_id, s.shard_id);
          continue;
        }
        if (Status st = co_await flush(); !st) co_return st;
        index = it->second;
      }
      // The row is read before it becomes the record: nobody else sees the
      // record before the map lock goes, and its own lock is not needed.
      // A writer stored under an earlier spelling of its address is the
      // node its heartbeats register now.
      s.writer = canonical_node_addr(s.writer);
      Pending p{nullptr, s.writer, {s.shard_id, index, s.range.start, s.stats}};
      p.shard = std::make_shared<fts_index::ShardRecord>(std::move(s));
      run.push_back(std::move(p));
    }
    if (Status st = co_await flush(); !st) co_return st;
    listing.add(std::exchange(listed, {}));
    co_return taken.tracked.empty() ? Status{} : patrol_->insert_all(std::exchange(taken.tracked, {}));
  };
  if (Status st = co_await store_->restore_shard_chunks(place); !st) co_return st;
  NUSK_INFO(kTarget, "restore: restored {} indexes and {} shards", rows->size(), restored);
  std::vector<shard_event::SyncedShard> announced = std::move(listing).finish();

  // The worker nodes are created once every row is read, just before their
  // shards are sent: a node's down timeout runs from its creation, and a
  // read that took longer would see a worker that is gone removed before
  // its shards reach it.
  for (const std::string& writer : taken.writers) {
    Status st = co_await workers_->send_create_worker_node(writer);
    if (!st) co_return st;
  }
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::FullSync{std::move(infos), std::move(announced)}));
  if (Status st = co_await std::move(collector).send_all(); !st) co_return st;
  metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(shard_count_.load()));
  map.unlock();

  // After the map lock: rescheduling waits on shard tasks, whose lookups
  // need the map.
  co_await reschedule_without_writer("restore", std::move(taken.without_writer));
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
