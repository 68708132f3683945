// Start-up: the indexes and shards of the store back into memory, announced
// to the reader side, tracked by the patrol and scheduled on their workers.
//
// Two kinds of rows are handled beyond what the store is expected to hold:
// a shard without writer (a creation or split stopped before the shard got
// one) is given a worker like a new shard, and a shard row whose index was
// dropped (a split or merge that raced with the removal) is logged and left
// alone, so that neither keeps the service from starting.

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <unordered_set>

#include "platform/thread/thread.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {
namespace {

// The announcement of the restore holds a copy of every record and the maps
// take the records themselves. The copies are made on a thread of their own
// ahead of the loop that moves the records into the maps, which waits only
// for a record not copied yet; without a thread they are made up front.
class RecordCopies {
 public:
  explicit RecordCopies(const std::vector<shard_info::ShardInfo>& from) : from_(from) {
    copies_.reserve(from.size());
    auto started = thread::Builder().name("nusk-restore").spawn([this] { copy_all(); });
    if (started) {
      worker_ = std::move(*started);
    } else {
      copy_all();
    }
  }
  ~RecordCopies() {
    stop_ = true;
    if (worker_.joinable()) (void)worker_.join();
  }
  RecordCopies(const RecordCopies&) = delete;
  RecordCopies& operator=(const RecordCopies&) = delete;

  // Returns once record `i` is copied, so that it may be moved.
  void wait_for(size_t i) const {
    for (size_t n = copied_.load(std::memory_order_acquire); n <= i;
         n = copied_.load(std::memory_order_acquire))
      copied_.wait(n, std::memory_order_acquire);
  }
  std::vector<shard_info::ShardInfo> take() && {
    if (worker_.joinable()) (void)worker_.join();
    return std::move(copies_);
  }

 private:
  void copy_all() {
    for (size_t i = 0; i < from_.size() && !stop_; ++i) {
      copies_.push_back(from_[i]);
      // The waiting loop is told in steps, not for every record.
      if ((i + 1) % 64 == 0 || i + 1 == from_.size()) {
        copied_.store(i + 1, std::memory_order_release);
        copied_.notify_one();
      }
    }
  }

  const std::vector<shard_info::ShardInfo>& from_;
  std::vector<shard_info::ShardInfo> copies_;
  std::atomic<size_t> copied_{0};
  std::atomic<bool> stop_{false};
  thread::JoinHandle worker_;
};

}  // namespace

awaitable<Status> ShardTaskManager::restore() {
  NUSK_INFO(kLogTarget, "Restoring from meta table");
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
      NUSK_ERROR(kLogTarget, "restore: meet duplicate index table_id={} index_id={}", key.first, key.second);
      continue;
    }
    map->emplace(
        key, std::make_shared<fts_index::FTSIndex>(store_, time_, table_info, index_info, bucket, prefix));
  }

  Result<std::vector<shard_info::ShardInfo>> shards = co_await store_->restore_shards();
  if (!shards) co_return std::unexpected(std::move(shards).error());

  // Rows of dropped indexes are not announced: the reader side would keep
  // shards of an index nobody removes them from. Filtered in place: the rows
  // are many, and a second vector of them costs as much as the first.
  std::vector<shard_info::ShardInfo>& kept = *shards;
  std::erase_if(kept, [&](const shard_info::ShardInfo& s) {
    if (map->contains({s.table_id, s.index_id})) return false;
    NUSK_WARN(kLogTarget, "restore: skip shard of unknown index table_id={} index_id={} shard_id={}",
              s.table_id, s.index_id, s.shard_id);
    return true;
  });
  // Announced once the records are in the maps, before any worker is told.
  RecordCopies announced(kept);
  NUSK_INFO(kLogTarget, "restore: restored {} indexes and {} shards", rows->size(), kept.size());
  metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(rows->size()));

  ModifyCollector collector(*workers_);
  std::vector<std::pair<FTSIndexRef, ShardRef>> without_writer;
  std::vector<std::pair<FTSIndexRef, ShardRef>> tracked;
  tracked.reserve(kept.size());
  // A worker node is created once per address: creating it again finds the
  // node and answers alike, and each creation is a round trip to the worker
  // manager's loop, too many for every shard of a large table.
  std::unordered_set<std::string> created;
  // Rows come grouped by index as often as not: the last lookup is kept.
  FTSIndexRef index;
  for (size_t i = 0; i < kept.size(); ++i) {
    shard_info::ShardInfo& s = kept[i];
    announced.wait_for(i);
    if (!index || index->table_id() != s.table_id || index->index_id() != s.index_id)
      index = map->at({s.table_id, s.index_id});
    auto shard = std::make_shared<fts_index::ShardRecord>(std::move(s));
    // Nobody else has the new record yet: the lock is free.
    std::optional<rt::ReadGuard<shard_info::ShardInfo>> rec = shard->try_read();
    if (!rec) rec.emplace(co_await shard->read());
    const shard_info::ShardInfo& r = **rec;
    co_await index->add_shard(r.range.start, shard);
    shard_count_.fetch_add(1);
    if (r.writer.empty()) {
      without_writer.emplace_back(index, shard);
      continue;
    }
    if (!created.contains(r.writer)) {
      Status st = co_await workers_->send_create_worker_node(r.writer);
      if (!st) co_return st;
      created.insert(r.writer);
    }
    collector.set_add_shard(r, index, false);
    tracked.emplace_back(index, shard);
  }
  // The patrol takes the shards in one burst: it drains what is queued at
  // once instead of waking for every shard.
  for (auto& [index, shard] : tracked) {
    std::optional<rt::ReadGuard<shard_info::ShardInfo>> rec = shard->try_read();
    if (!rec) rec.emplace(co_await shard->read());
    const shard_info::ShardInfo& r = **rec;
    if (Status st = patrol_->insert(r.shard_id, index, r.range.start, r.stats); !st) co_return st;
  }
  tracked.clear();
  event_publisher_.publish(shard_event::ShardEvent(
      shard_event::ShardEvent::FullSync{std::move(infos), std::move(announced).take()}));
  if (Status st = co_await std::move(collector).send_all(); !st) co_return st;
  metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(shard_count_.load()));
  map.unlock();

  // After the map lock: rescheduling waits on shard tasks, whose lookups
  // need the map.
  for (auto& [index, shard] : without_writer) {
    rt::ReadGuard<shard_info::ShardInfo> rec = co_await shard->read();
    shard_task::ShardTaskHeader header{rec->table_id, rec->index_id, rec->range.start, rec->shard_id};
    rec.unlock();
    NUSK_WARN(kLogTarget, "restore: shard without writer, reschedule shard_id={}", header.shard_id);
    shard_task_sender_.send(ShardTask(
        shard_task::NeedRescheduleTask{shard_task::UnitCtx(time_, {}, "resche"), std::move(header)}));
  }
  co_return Status{};
}

}  // namespace nusk::meta::writer::shard_task_mgr
