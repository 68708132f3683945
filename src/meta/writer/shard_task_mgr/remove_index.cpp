// Index removal: every shard out of the store, the map, the patrol and the
// workers, then the index row and the index.
//
// Each shard leaves memory right after its row leaves the store, so a failure
// leaves memory matching the store and a repeated removal goes on with what is
// left. The removal holds the index's turn throughout, so it waits for a
// creation of the index under way (whose first shard it then removes too) and
// for an earlier removal of it. Record locks are taken with no other lock held
// but the turn (the map is only locked briefly inside the index), and nothing
// but the turn is held while the worker node manager is awaited. The index row
// goes with every shard row the store still has of the index, also one the map
// never held (written by another instance). A delete answered "COMMIT
// outcome unknown" is read back at once and followed: a row found gone leaves
// memory as after the delete, so that the removal goes on and a repeat finds
// its effect.

#include <fmt/format.h>

#include "platform/mysql/error_codes.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

namespace {

// A row that changes under the removal this often in a row (another instance
// keeps writing it) ends the removal with an error.
constexpr int kRowChanges = 8;

}  // namespace

awaitable<Result<bool>> ShardTaskManager::row_gone_after_lost_answer(const shard_info::ShardInfo& rec,
                                                                     const Error& failed) {
  if (failed.code() != mysql::Errc::commit_outcome_unknown) co_return false;
  std::string start_key = rec.range.start.to_bytes();
  Result<std::optional<shard_info::ShardInfo>> row =
      co_await store_->read_shard(rec.table_id, rec.index_id, std::move(start_key));
  if (!row) {
    NUSK_WARN(kTarget, "drop_index: outcome unknown, can't read the row of shard_id={} back, e={}",
              rec.shard_id, row.error().chain());
    co_return std::unexpected(std::move(row).error());
  }
  co_return !*row || (*row)->shard_id != rec.shard_id;
}

awaitable<Result<bool>> ShardTaskManager::index_gone_after_lost_answer(const IndexKey& key,
                                                                       const Error& failed) {
  if (failed.code() != mysql::Errc::commit_outcome_unknown) co_return false;
  Result<std::optional<store::RestoredIndex>> index = co_await store_->read_index(key.first, key.second);
  if (!index) {
    NUSK_WARN(kTarget, "drop_index: outcome unknown, can't read the index row of ({}, {}) back, e={}",
              key.first, key.second, index.error().chain());
    co_return std::unexpected(std::move(index).error());
  }
  if (*index) co_return false;
  Result<std::vector<shard_info::ShardInfo>> rows = co_await store_->read_index_shards(key.first, key.second);
  if (!rows) {
    NUSK_WARN(kTarget, "drop_index: outcome unknown, can't read the shard rows of ({}, {}) back, e={}",
              key.first, key.second, rows.error().chain());
    co_return std::unexpected(std::move(rows).error());
  }
  co_return rows->empty();
}

awaitable<Status> ShardTaskManager::remove_shards_of(const Turn& turn, const FTSIndexRef& index,
                                                     std::vector<UnsentRemoval>& to_send) {
  const IndexKey key{index->table_id(), index->index_id()};
  std::vector<ShardRef> shards = co_await index->all_shards();
  int changes = 0;
  // A split or merge may replace records while this runs: a record no longer
  // in the map is skipped, and the map is read again until it is empty.
  while (!shards.empty()) {
    for (const ShardRef& shard : shards) {
      rt::ReadGuard<shard_info::ShardInfo> rec = co_await shard->read();
      std::optional<ShardRef> current = co_await index->get_shard(rec->range.start);
      if (!current || *current != shard) continue;
      Result<uint64_t> removed = co_await store_->remove_shard(*rec);
      if (!removed) {
        Result<bool> gone = co_await row_gone_after_lost_answer(*rec, removed.error());
        if (!gone || !*gone) co_return std::unexpected(std::move(removed).error());
        NUSK_WARN(kTarget, "drop_index: outcome unknown, the row of shard_id={} of ({}, {}) is gone, removed",
                  rec->shard_id, key.first, key.second);
        removed = 1;
      }
      if (*removed == 0) {
        // The row changed meanwhile (a commit whose answer was lost, another
        // instance) or is gone: read it again.
        std::string start_key = rec->range.start.to_bytes();
        Result<std::optional<shard_info::ShardInfo>> row =
            co_await store_->read_shard(rec->table_id, rec->index_id, std::move(start_key));
        if (!row) co_return std::unexpected(std::move(row).error());
        if (*row && (*row)->shard_id == rec->shard_id) {
          Result<uint64_t> again = co_await store_->remove_shard(**row);
          if (!again) co_return std::unexpected(std::move(again).error());
          if (*again == 0) {
            // Changed once more: the record stays, and the map is read again.
            if (++changes >= kRowChanges)
              co_return make_error(fmt::format(
                  "drop_index: the row of shard_id={} of ({}, {}) changed under the removal {} times",
                  rec->shard_id, key.first, key.second, changes));
            continue;
          }
        } else {
          NUSK_INFO(kTarget, "drop_index: shard_id={} of ({}, {}) has no row any more", rec->shard_id,
                    key.first, key.second);
        }
      }
      co_await index->remove_shard(rec->range.start);
      shard_count_.fetch_sub(1);
      publish_shard_count();
      // A creation left unfinished with this shard would place and announce
      // a shard that has no row.
      lifecycle_.shard_removed(turn, shard);
      if (!rec->writer.empty()) to_send.emplace_back(rec->writer, rec->shard_id);
      // The patrol's queue only refuses once the service stops; the row is
      // gone already, so the shard is not kept for it.
      if (Status pst = patrol_->remove(rec->shard_id); !pst)
        NUSK_WARN(kTarget, "drop_index: shard_id={} err={}", rec->shard_id, pst.error().chain());
      event_publisher_.publish(
          shard_event::ShardEvent(shard_event::ShardEvent::Remove{index->event_index_info(), rec->shard_id}));
    }
    shards = co_await index->all_shards();
  }
  co_return Status{};
}

awaitable<std::optional<Error>> ShardTaskManager::send_removals(const Turn& turn,
                                                                std::vector<UnsentRemoval> to_send) {
  // One removal task per worker; every worker is tried, the ones that fail
  // keep their shards for the next removal of this index.
  std::map<std::string, std::vector<worker_node_task::ModifyShardTaskRemove>> by_worker;
  for (auto& [addr, shard_id] : to_send)
    by_worker[addr].push_back(worker_node_task::ModifyShardTaskRemove{shard_id});
  std::vector<UnsentRemoval> undelivered;
  std::optional<Error> send_error;
  for (auto& [addr, removes] : by_worker) {
    std::vector<uint64_t> ids;
    for (const auto& r : removes) ids.push_back(r.shard_id);
    Status st = co_await workers_->send_modify_shard(addr, {}, std::move(removes));
    if (st) continue;
    Error e = std::move(st).error().context("addr=" + addr);
    NUSK_INFO(kTarget, "drop_index={}", e.report());
    for (uint64_t id : ids) undelivered.emplace_back(addr, id);
    if (!send_error) send_error = std::move(e);
  }
  lifecycle_.removals_unsent(turn, undelivered);
  co_return send_error;
}

awaitable<Status> ShardTaskManager::remove_index(int64_t table_id, int64_t index_id) {
  const IndexKey key{table_id, index_id};
  // Waits for the calls of the index that came before; held to the end.
  Turn turn = co_await lifecycle_.take_turn(key);
  Result<FTSIndexRef> found = co_await get_index(table_id, index_id);

  // Still to be sent: the removals of an earlier removal that a worker did
  // not take, then the shards removed now.
  std::vector<UnsentRemoval> to_send = lifecycle_.take_unsent_removals(turn);

  Status failed{};
  if (!found) {
    NUSK_INFO(kTarget, "drop_index: can't find index ({}, {})", table_id, index_id);
  } else {
    // From here no split or merge changes the index's shards, and no first
    // shard is written: the ones under way are done (their children mapped,
    // tracked and placed) and later ones are refused, so the shards read
    // below are all there are.
    co_await (*found)->begin_removal();
    size_t shards = co_await (*found)->shard_count();
    NUSK_INFO(kTarget, "drop_index: drop index ({}, {}), has {} shards", table_id, index_id, shards);
    failed = co_await remove_shards_of(turn, *found, to_send);
  }

  std::optional<Error> send_error = co_await send_removals(turn, std::move(to_send));
  // A removal that stops early leaves the index living on with what is left.
  if (!failed) {
    if (found) co_await (*found)->end_removal();
    co_return failed;
  }
  if (send_error) {
    if (found) co_await (*found)->end_removal();
    co_return std::unexpected(std::move(*send_error));
  }

  // With the index row go the rows the map did not hold: written by another
  // instance, or by a creation of this one whose answer was lost.
  Result<uint64_t> swept = co_await store_->drop_index(table_id, index_id);
  if (!swept) {
    Result<bool> gone = co_await index_gone_after_lost_answer(key, swept.error());
    if (!gone || !*gone) {
      if (found) co_await (*found)->end_removal();
      co_return std::unexpected(std::move(swept).error());
    }
    NUSK_WARN(kTarget, "drop_index: outcome unknown, the rows of ({}, {}) are gone, removed", table_id,
              index_id);
    swept = 0;
  }
  if (*swept > 0)
    NUSK_WARN(kTarget, "drop_index: deleted {} more shard rows of ({}, {}) that the map did not hold", *swept,
              table_id, index_id);
  {
    rt::WriteGuard<IndexMap> map = co_await indexes_->write();
    map->erase(key);
    metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(map->size()));
  }
  lifecycle_.creation_done(turn);
  co_return Status{};
}

}  // namespace nusk::meta::writer::shard_task_mgr
