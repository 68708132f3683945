// Index creation: the index row and its first shard, placed on a worker.
//
// A creation that stops after the index is registered (no worker, a failed
// shard write, placement or patrol) leaves a pending entry, and the next
// CreateIndex for the index picks it up where it stopped instead of answering
// "already created" for an index that has no working shard. An index without
// any shard (after a restart the pending entries are gone) is finished the
// same way, and so is an index whose row is stored already with the same
// description (left by an instance that could not make the first shard).
//
// A creation holds the index's turn (take_turn) from its registration to its
// answer, so a removal of the index runs wholly before or after it; the
// first shard is written under the index's change gate, and the store writes
// it only while the index row is stored and the index has no shard row.
// An index the map holds but whose rows another instance removed is taken
// out of memory and created anew.

#include <fmt/format.h>

#include <limits>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "components/nusk_grpc/json/schema_json.hpp"
#include "components/nusk_grpc/json/validate.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

using ::nusk::common::shard::HandleRange;

namespace {

grpc::CreateIndexResponse answer(int32_t status, std::string message) {
  grpc::CreateIndexResponse resp;
  resp.status = status;
  resp.error_message = std::move(message);
  return resp;
}

// "t" and the table id as an unsigned big-endian number with its top bit
// inverted, so that keys order table ids numerically.
std::string table_key(int64_t table_id) {
  uint64_t v = uint64_t(table_id) ^ (uint64_t(1) << 63);
  std::string key(9, '\0');
  key[0] = 't';
  for (int i = 0; i < 8; ++i) key[size_t(1 + i)] = char(uint8_t(v >> (56 - 8 * i)));
  return key;
}

}  // namespace

// The whole key space of the table. The largest table id has no successor
// key: its range ends where the "t" keys end.
HandleRange table_range(int64_t table_id) {
  std::string end =
      table_id == std::numeric_limits<int64_t>::max() ? std::string("u") : table_key(table_id + 1);
  return HandleRange::from_bytes(table_key(table_id), end);
}

awaitable<Result<grpc::CreateIndexResponse>> ShardTaskManager::on_msg_create_index(
    grpc::CreateIndexRequest req) {
  if (!req.table_info || !req.index_info)
    co_return answer(
        int32_t(grpc::ErrorCode::InvalidArguments),
        fmt::format("create_index: failed to create index, invalid request {:?}", debug_fmt::dbg(req)));
  grpc::TableInfo table_info = *req.table_info;
  grpc::IndexInfo index_info = *req.index_info;
  if (Status st = grpc::validate(table_info); !st) {
    NUSK_ERROR(kTarget, "create_index: TableInfo={:?}, failed to create index={}", debug_fmt::dbg(table_info),
               st.error().report());
    co_return answer(int32_t(grpc::ErrorCode::InvalidArguments),
                     "Failed to create index, err=" + st.error().message());
  }
  if (Status st = grpc::validate(index_info); !st) {
    NUSK_ERROR(kTarget, "create_index: IndexInfo={:?}, failed to create index={}", debug_fmt::dbg(index_info),
               st.error().report());
    co_return answer(int32_t(grpc::ErrorCode::InvalidArguments),
                     "Failed to create index, err=" + st.error().message());
  }
  // The index is stored under its own table id with the table's
  // description, and readers refuse the id 0: both must agree and be set.
  if (index_info.table_id != table_info.table_id || index_info.table_id == 0 || index_info.index_id == 0) {
    std::string why = index_info.table_id != table_info.table_id
                          ? fmt::format("index_info.table_id {} differs from table_info.table_id {}",
                                        index_info.table_id, table_info.table_id)
                          : fmt::format("table_id {} and index_id {} must not be 0", index_info.table_id,
                                        index_info.index_id);
    NUSK_ERROR(kTarget, "create_index: failed to create index={}", why);
    co_return answer(int32_t(grpc::ErrorCode::InvalidArguments), "Failed to create index, err=" + why);
  }
  const IndexKey key{index_info.table_id, index_info.index_id};
  NUSK_INFO(kTarget,
            "create_index: try start create index, table_id={} index_id={}, index_info={:?}, table_info={:?}",
            key.first, key.second, debug_fmt::dbg(index_info), debug_fmt::dbg(table_info));

  std::string bucket = config_.s3.bucket;
  std::string cdc_prefix =
      config_.s3.prefix + "/cdc/" + table_info.database_name + "/" + table_info.table_name;

  // A creation under way answers for this request too: it may still fail.
  // (A creation runs while it holds the index's turn, and claims its entry
  // only under it.)
  {
    std::optional<rt::OneshotReceiver<Result<grpc::CreateIndexResponse>>> outcome;
    {
      std::lock_guard lock(unfinished_.mu);
      auto it = unfinished_.creations.find(key);
      if (it != unfinished_.creations.end() && it->second.running) {
        auto [tx, rx] = rt::oneshot<Result<grpc::CreateIndexResponse>>();
        it->second.waiters->waiting.push_back(std::move(tx));
        outcome.emplace(std::move(rx));
      }
    }
    if (outcome) {
      NUSK_INFO(kTarget, "create_index: waiting for the creation under way, table_id={} index_id={}",
                key.first, key.second);
      std::optional<Result<grpc::CreateIndexResponse>> got = co_await outcome->recv();
      if (!got) co_return make_error("create_index: the creation under way ended without an answer");
      co_return std::move(*got);
    }
  }

  // Held to the end: a removal of the index waits for this creation, and
  // this creation for a removal under way.
  IndexTurn turn = co_await take_turn(key);

  FTSIndexRef index;
  bool existed = false;
  PendingCreation pending;
  {
    rt::WriteGuard<IndexMap> map = co_await indexes_->write();
    auto it = map->find(key);
    if (it != map->end()) {
      index = it->second;
      existed = true;
    } else {
      Status st = co_await store_->init_index(table_info, index_info, bucket, cdc_prefix);
      if (!st) {
        // The row may be there already: left by a creation that stopped
        // before its first shard (at an instance without the leader term,
        // say). With the same description that creation is finished here.
        Result<std::optional<store::RestoredIndex>> stored =
            co_await store_->read_index(key.first, key.second);
        if (!stored || !*stored) co_return std::unexpected(std::move(st).error());
        auto& [stored_index, stored_table, stored_bucket, stored_prefix] = **stored;
        if (json::to_json(stored_index) != json::to_json(index_info) ||
            json::to_json(stored_table) != json::to_json(table_info))
          co_return make_error(fmt::format(
              "create_index: the index table_id={} index_id={} is stored already with another description, "
              "index_info={:?}, table_info={:?}",
              key.first, key.second, debug_fmt::dbg(stored_index), debug_fmt::dbg(stored_table)));
        NUSK_INFO(kTarget,
                  "create_index: the index row is stored already, finishing its creation table_id={} "
                  "index_id={}",
                  key.first, key.second);
        bucket = stored_bucket;
        cdc_prefix = stored_prefix;
      }
      index =
          std::make_shared<fts_index::FTSIndex>(store_, time_, table_info, index_info, bucket, cdc_prefix);
      map->emplace(key, index);
      {
        std::lock_guard lock(unfinished_.mu);
        pending = PendingCreation{true, nullptr, false};
        unfinished_.creations[key] = pending;
      }
      metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(map->size()));
    }
  }

  if (existed) {
    bool resume = false;
    {
      std::lock_guard lock(unfinished_.mu);
      auto it = unfinished_.creations.find(key);
      if (it != unfinished_.creations.end()) {
        it->second.running = true;
        pending = it->second;
        resume = true;
      }
    }
    if (!resume) {
      size_t shards = co_await index->shard_count();
      if (shards > 0) {
        Result<bool> current = co_await still_stored(index);
        if (!current) co_return std::unexpected(std::move(current).error());
        if (!*current) {
          // Another instance removed the index (and may have created it
          // again): what the map holds of it has no rows any more. It goes,
          // and the index is created anew.
          NUSK_INFO(
              kTarget,
              "create_index: the store no longer holds the index's shards, creating it again table_id={} "
              "index_id={}",
              key.first, key.second);
          std::vector<std::pair<std::string, uint64_t>> to_send;
          co_await index->begin_removal();
          Status cleared = co_await remove_shards_of(index, to_send);
          std::optional<Error> unsent = co_await send_removals(key, std::move(to_send));
          co_await index->end_removal();
          if (!cleared) co_return std::unexpected(std::move(cleared).error());
          if (unsent) co_return std::unexpected(std::move(*unsent));
          shards = co_await index->shard_count();
        }
      }
      std::lock_guard lock(unfinished_.mu);
      if (shards == 0) {
        pending = PendingCreation{true, nullptr, false};
        unfinished_.creations[key] = pending;
        resume = true;
      }
    }
    if (!resume) {
      NUSK_INFO(kTarget, "create_index: the index is already bootstrapped table_id={} index_id={}", key.first,
                key.second);
      co_return answer(0, fmt::format("create_index: already created {:?}", debug_fmt::dbg(req)));
    }
    NUSK_INFO(kTarget, "create_index: finishing an unfinished creation, table_id={} index_id={}", key.first,
              key.second);
  }

  Result<grpc::CreateIndexResponse> resp =
      co_await run_create_index(req, std::move(index), std::move(pending));
  co_return resp;
}

awaitable<ShardTaskManager::IndexTurn> ShardTaskManager::take_turn(IndexKey key) {
  std::shared_ptr<rt::RwLock<int>> lock;
  {
    std::lock_guard guard(turns_.mu);
    std::weak_ptr<rt::RwLock<int>>& slot = turns_.locks[key];
    lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<rt::RwLock<int>>(0);
      slot = lock;
    }
    // The turns of indexes nobody works on any more.
    if (turns_.locks.size() > 64)
      std::erase_if(turns_.locks, [](const auto& kv) { return kv.second.expired(); });
  }
  rt::WriteGuard<int> held = co_await lock->write();
  co_return IndexTurn{std::move(lock), std::move(held)};
}

awaitable<Result<bool>> ShardTaskManager::still_stored(const FTSIndexRef& index) {
  std::optional<ShardRef> first = co_await index->first_shard();
  if (!first) co_return false;
  rt::ReadGuard<shard_info::ShardInfo> rec = co_await (*first)->read();
  std::string start = rec->range.start.to_bytes();
  rec.unlock();
  Result<std::optional<shard_info::ShardInfo>> row =
      co_await store_->read_shard(index->table_id(), index->index_id(), std::move(start));
  if (!row) co_return std::unexpected(std::move(row).error());
  co_return row->has_value();
}

awaitable<Result<grpc::CreateIndexResponse>> ShardTaskManager::run_create_index(
    const grpc::CreateIndexRequest& req, FTSIndexRef index, PendingCreation pending) {
  std::shared_ptr<CreationWaiters> waiters = pending.waiters;
  Result<grpc::CreateIndexResponse> resp =
      co_await finish_create_index(req, std::move(index), std::move(pending));
  // The entry is no longer running (kept or gone), so nobody joins the list
  // after this.
  std::vector<rt::OneshotSender<Result<grpc::CreateIndexResponse>>> waiting;
  {
    std::lock_guard lock(unfinished_.mu);
    waiting = std::move(waiters->waiting);
    waiters->waiting.clear();
  }
  for (auto& tx : waiting) tx.send(resp);
  co_return resp;
}

// Steps after registration; keeps what was reached in the pending entry when
// it stops early, and drops the entry once the shard is announced.
awaitable<Result<grpc::CreateIndexResponse>> ShardTaskManager::finish_create_index(
    const grpc::CreateIndexRequest& req, FTSIndexRef index, PendingCreation pending) {
  const IndexKey key{index->table_id(), index->index_id()};
  auto keep = [&](const PendingCreation& p) {
    std::lock_guard lock(unfinished_.mu);
    PendingCreation& slot = unfinished_.creations[key];
    slot = p;
    slot.running = false;
  };
  // Kept for a later try, and answered as such.
  auto no_worker = [&] {
    keep(pending);
    return answer(int32_t(grpc::ErrorCode::UnknownError),
                  fmt::format("create_index: failed to add shard, no available worker nodes={:?}",
                              debug_fmt::dbg(req)));
  };

  if (!pending.shard) {
    std::optional<std::string> addr = co_await workers_->select_worker_node_addr();
    if (!addr) co_return no_worker();
    HandleRange range = table_range(key.first);
    NUSK_DEBUG(kTarget,
               "create_index: add new shard on {:?}, table_id={} index_id={}, index_info={:?}, "
               "table_info={:?}, range={}",
               debug_fmt::dbg(*addr), key.first, key.second, debug_fmt::dbg(index->index_info()),
               debug_fmt::dbg(index->table_info()), range.log_form());
    std::string upload_prefix = config_.s3.prefix + "/frags";
    const ::nusk::common::shard::ShardManifest empty;
    Result<ShardRef> shard =
        co_await index->bootstrap_shard(range, 1, empty, *addr, config_.s3.bucket, upload_prefix);
    if (!shard && shard.error().code() == store::shard::Errc::no_index_row) {
      // The index row went (another instance removed the index) while this
      // one kept the index: it is written again, as for a new index.
      NUSK_INFO(kTarget, "create_index: the index row is gone, writing it again table_id={} index_id={}",
                key.first, key.second);
      Status st = co_await store_->init_index(index->table_info(), index->index_info(),
                                              index->cdc_s3_bucket(), index->cdc_s3_prefix());
      if (!st) {
        keep(pending);
        co_return std::unexpected(std::move(st).error());
      }
      shard = co_await index->bootstrap_shard(range, 1, empty, *addr, config_.s3.bucket, upload_prefix);
    }
    if (!shard) {
      keep(pending);
      co_return std::unexpected(std::move(shard).error());
    }
    shard_count_.fetch_add(1);
    pending.shard = std::move(*shard);
  }

  ShardRef shard = pending.shard;
  if (!pending.placed) {
    rt::WriteGuard<shard_info::ShardInfo> rec = co_await shard->write();
    ModifyCollector collector(*workers_);
    if (pending.tried) {
      // The worker the last try chose may have left: choose again, and move
      // the stored writer with the choice.
      std::optional<std::string> addr = co_await workers_->select_worker_node_addr();
      if (!addr) co_return no_worker();
      if (*addr != rec->writer) {
        shard_info::ShardInfoUpdate update;
        update.writer = *addr;
        update.shard_id = rec->shard_id;
        if (Status st = co_await update_held_shard("resche", *rec, update); !st) {
          keep(pending);
          co_return std::unexpected(std::move(st).error());
        }
        if (!rec->writer.empty()) collector.set_remove_shard(rec->writer, rec->shard_id);
        rec->apply_update(std::move(update));
      }
    }
    collector.set_add_shard(*rec, index, true);
    Status st = co_await std::move(collector).send_all();
    if (!st) {
      // Tracked meanwhile, so that the patrol gives it a worker even when
      // the creation is not asked for again.
      pending.tried = true;
      (void)patrol_->insert(rec->shard_id, index, rec->range.start, rec->stats);
      keep(pending);
      co_return std::unexpected(std::move(st).error());
    }
    pending.placed = true;
  }
  rt::ReadGuard<shard_info::ShardInfo> rec = co_await shard->read();
  if (Status st = patrol_->insert(rec->shard_id, index, rec->range.start, rec->stats); !st) {
    keep(pending);
    co_return std::unexpected(std::move(st).error());
  }
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::Add{index->event_index_info(), *rec}));
  metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(shard_count_.load()));
  rec.unlock();
  {
    std::lock_guard lock(unfinished_.mu);
    unfinished_.creations.erase(key);
  }
  co_return answer(0, std::string());
}

}  // namespace nusk::meta::writer::shard_task_mgr
