// Moving a shard to another worker: only its writer changes.

#include <fmt/format.h>

#include <unordered_map>

#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

awaitable<Status> ShardTaskManager::resche_shards(shard_info::ShardInfo& shard) {
  Result<FTSIndexRef> index = co_await get_index(shard.table_id, shard.index_id);
  if (!index) {
    std::string msg = fmt::format("resche_shards: failed to find index, task=({}, {}, {})", shard.table_id,
                                  shard.index_id, shard.shard_id);
    NUSK_ERROR(kTarget, "{}", msg);
    co_return make_error(std::move(msg));
  }

  std::string old_writer = shard.writer;
  std::optional<std::string> selected = co_await workers_->select_worker_node_addr();
  std::string new_writer = selected.value_or("");

  // A shard without writer (left so by a creation or split that stopped
  // early) has nobody to drop it. When the new worker is the old one, both
  // go in one task and the worker applies the removal first, so the shard
  // stays on it.
  ModifyCollector collector(*workers_);
  if (!old_writer.empty()) collector.set_remove_shard(old_writer, shard.shard_id);
  if (!new_writer.empty()) {
    shard_info::ShardInfo placed = shard;
    placed.writer = new_writer;
    collector.set_add_shard(placed, *index, true);
  }

  shard_info::ShardInfoUpdate update;
  update.writer = new_writer;
  update.shard_id = shard.shard_id;
  Status st = co_await update_held_shard("resche", shard, update);
  if (!st) co_return st;
  shard.apply_update(std::move(update));

  if (new_writer.empty()) {
    metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"resche_failed"}).inc();
    NUSK_INFO(kTarget, "resche_shards: can't resche shard, t_{}/i_{}/s_{}, new_writer={}", shard.table_id,
              shard.index_id, shard.shard_id, shard.writer);
  } else {
    NUSK_INFO(kTarget, "resche_shards: rescheduled shard, t_{}/i_{}/s_{}, node: {}->{}", shard.table_id,
              shard.index_id, shard.shard_id, old_writer, new_writer);
    metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"resche_ok"}).inc();
  }
  // A shard left without writer stays tracked: the patrol counts it as
  // orphaned and asks again, as does the next worker to register.
  if (st = patrol_->insert(shard.shard_id, *index, shard.range.start, shard.stats); !st) co_return st;
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::Update{(*index)->event_index_info(), shard}));
  co_return co_await std::move(collector).send_all();
}

}  // namespace nusk::meta::writer::shard_task_mgr

namespace nusk::meta::writer::shard_task_mgr {

awaitable<size_t> ShardTaskManager::resche_orphans() {
  std::vector<FTSIndexRef> all;
  {
    rt::ReadGuard<IndexMap> map = co_await indexes_->read();
    all.reserve(map->size());
    for (const auto& [key, index] : *map) all.push_back(index);
  }
  // One registry lookup per writer address.
  std::unordered_map<std::string, bool> live;
  size_t sent = 0;
  for (const FTSIndexRef& index : all) {
    std::vector<ShardRef> shards = co_await index->all_shards();
    for (const ShardRef& shard : shards) {
      rt::ReadGuard<shard_info::ShardInfo> rec = co_await shard->read();
      std::string writer = rec->writer;
      shard_task::ShardTaskHeader header{rec->table_id, rec->index_id, rec->range.start, rec->shard_id};
      rec.unlock();
      auto it = live.find(writer);
      if (it == live.end()) {
        bool registered = co_await workers_->is_worker_registered(writer);
        it = live.emplace(writer, registered).first;
      }
      if (it->second) continue;
      shard_task::NeedRescheduleTask t{shard_task::UnitCtx(time_, std::nullopt, shard_task::label::kResche),
                                       std::move(header), true};
      if (!shard_task_sender_.send(ShardTask(std::move(t)))) co_return sent;
      ++sent;
    }
  }
  co_return sent;
}

}  // namespace nusk::meta::writer::shard_task_mgr
