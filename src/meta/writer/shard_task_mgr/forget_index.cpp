// An index removed at another instance leaves memory here too. Its rows are
// gone, so nothing is deleted but what this instance held in memory: the
// shards leave the map, the patrol and their workers' schedules, and their
// removal is published, as after a removal made here. Only the store's
// guarded shard deletes run (one per shard held, each missing its row or
// meeting one of another shard), never the sweep of the index's rows: a
// creation of the index at the other instance since then keeps its rows.

#include <fmt/format.h>

#include "platform/runtime/task.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

awaitable<Status> ShardTaskManager::forget_removed_index(int64_t table_id, int64_t index_id) {
  const IndexKey key{table_id, index_id};
  Turn turn = co_await lifecycle_.take_turn(key);
  Result<FTSIndexRef> found = co_await get_index(table_id, index_id);
  if (!found) co_return Status{};
  // Under the turn no removal or creation of this instance runs; the index
  // row is looked at once more, as another instance may have created the
  // index again since.
  Result<std::optional<store::RestoredIndex>> row = co_await store_->read_index(table_id, index_id);
  if (!row) co_return std::unexpected(std::move(row).error());
  if (*row) co_return Status{};
  NUSK_WARN(kTarget, "index ({}, {}) was removed at another instance: its shards leave memory", table_id,
            index_id);
  co_await (*found)->begin_removal();
  std::vector<UnsentRemoval> to_send;
  Status failed = co_await remove_shards_of(turn, *found, to_send);
  std::optional<Error> send_error = co_await send_removals(turn, std::move(to_send));
  if (!failed || send_error) {
    co_await (*found)->end_removal();
    if (!failed) co_return failed;
    co_return std::unexpected(std::move(*send_error));
  }
  {
    rt::WriteGuard<IndexMap> map = co_await indexes_->write();
    auto it = map->find(key);
    if (it != map->end() && it->second == *found) map->erase(it);
    metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(map->size()));
  }
  lifecycle_.creation_done(turn);
  co_return Status{};
}

namespace {

// A look per index at most this often: the heartbeats of every worker that
// lacks a shard of the index, and each patrol pass, would otherwise read the
// store for the index again and again.
constexpr rt::Duration kLookSpacing = std::chrono::seconds(10);
// Past this many entries the ones whose spacing has passed are dropped, so
// that the indexes looked at long ago do not stay.
constexpr size_t kLooksKept = 1024;

}  // namespace

void ShardTaskManager::look_whether_removed(int64_t table_id, int64_t index_id, RangeBound start) {
  IndexKey key{table_id, index_id};
  const rt::MonoTime now = time_->mono_now();
  {
    std::lock_guard lock(looking_mu_);
    if (looking_.size() > kLooksKept)
      std::erase_if(looking_, [now](const auto& entry) { return entry.second <= now; });
    // A look under way is marked by the time point that never comes.
    auto [it, fresh] = looking_.try_emplace(key, rt::MonoTime::max());
    if (!fresh && it->second > now) return;
    it->second = rt::MonoTime::max();
  }
  rt::spawn(ex_, look_once(shared_from_this(), key, std::move(start)));
}

awaitable<void> ShardTaskManager::look_once(std::shared_ptr<ShardTaskManager> self, IndexKey key,
                                            RangeBound start) {
  // Another instance's removal is followed by the one that leads: a standby
  // reads the store again when it wins the term.
  bool leading = true;
  if (self->leadership_) {
    Result<int64_t> term = co_await self->leadership_->leader_term();
    leading = term.has_value();
  }
  if (leading) {
    std::string start_key = start.to_bytes();
    mysql::Deadline deadline = self->store_->deadline();
    Result<std::optional<shard_info::ShardInfo>> row =
        co_await self->store_->read_shard(key.first, key.second, std::move(start_key), deadline);
    if (!row) {
      NUSK_WARN(kTarget, "can't look whether index ({}, {}) is still stored, e={}", key.first, key.second,
                row.error().chain());
    } else if (!*row) {
      Status st = co_await self->forget_removed_index(key.first, key.second);
      if (!st)
        NUSK_WARN(kTarget, "can't look whether index ({}, {}) is still stored, e={}", key.first, key.second,
                  st.error().chain());
    }
  }
  std::lock_guard lock(self->looking_mu_);
  self->looking_[key] = self->time_->mono_now() + kLookSpacing;
}

}  // namespace nusk::meta::writer::shard_task_mgr
