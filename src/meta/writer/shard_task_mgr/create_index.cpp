// Index creation: the index row and its first shard, placed on a worker.
//
// Every CreateIndex takes the index's turn on arrival and holds it to its
// answer, so creations and removals of one index run one after the other in
// the order they came, and what a call finds is what the calls before it
// left. Its steps: register the index (the store, then the map), then make,
// place, track and announce the first shard, from where an earlier call
// stopped.
//
// A creation that stops after the index is registered (no worker, a failed
// shard write, placement or patrol) leaves a pending entry, and the next
// CreateIndex for the index picks it up where it stopped instead of answering
// "already created" for an index that has no working shard. An index without
// any shard (after a restart the pending entries are gone) is finished the
// same way, and so is an index whose row is stored already with the same
// description (left by an instance that could not make the first shard).
// A description other than the one stored or held is refused.
//
// The first shard is written under the index's change gate, and the store
// writes it only while the index row is stored and the index has no shard
// row. A write whose answer was lost may have committed, and the rows may
// have been written by another instance: on any failure of that write and on
// the refusal that the index has shard rows, the index's rows are read, and
// rows that cover the table's range once are taken in as the restore takes
// rows. An index the map holds but whose rows another instance removed is
// taken out of memory and created anew. No store call is made under the
// index map's lock: the turn orders the calls of one index, and lookups of
// other indexes do not wait for this one's store.

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "components/nusk_grpc/json/schema_json.hpp"
#include "components/nusk_grpc/json/validate.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/node_addr.hpp"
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

namespace {

// The answer to a request that is refused before anything is touched.
std::optional<grpc::CreateIndexResponse> refusal(const grpc::CreateIndexRequest& req) {
  if (!req.table_info || !req.index_info)
    return answer(
        int32_t(grpc::ErrorCode::InvalidArguments),
        fmt::format("create_index: failed to create index, invalid request {:?}", debug_fmt::dbg(req)));
  const grpc::TableInfo& table_info = *req.table_info;
  const grpc::IndexInfo& index_info = *req.index_info;
  if (Status st = grpc::validate(table_info); !st) {
    NUSK_ERROR(kTarget, "create_index: TableInfo={:?}, failed to create index={}", debug_fmt::dbg(table_info),
               st.error().report());
    return answer(int32_t(grpc::ErrorCode::InvalidArguments),
                  "Failed to create index, err=" + st.error().message());
  }
  if (Status st = grpc::validate(index_info); !st) {
    NUSK_ERROR(kTarget, "create_index: IndexInfo={:?}, failed to create index={}", debug_fmt::dbg(index_info),
               st.error().report());
    return answer(int32_t(grpc::ErrorCode::InvalidArguments),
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
    return answer(int32_t(grpc::ErrorCode::InvalidArguments), "Failed to create index, err=" + why);
  }
  return std::nullopt;
}

}  // namespace

awaitable<Result<grpc::CreateIndexResponse>> ShardTaskManager::on_msg_create_index(
    grpc::CreateIndexRequest req) {
  if (std::optional<grpc::CreateIndexResponse> refused = refusal(req)) co_return std::move(*refused);
  const grpc::TableInfo table_info = *req.table_info;
  const grpc::IndexInfo index_info = *req.index_info;
  const IndexKey key{index_info.table_id, index_info.index_id};
  NUSK_INFO(kTarget,
            "create_index: try start create index, table_id={} index_id={}, index_info={:?}, table_info={:?}",
            key.first, key.second, debug_fmt::dbg(index_info), debug_fmt::dbg(table_info));

  // Waits for the calls of the index that came before; held to the answer.
  Turn turn = co_await lifecycle_.take_turn(key);
  Result<std::optional<Registered>> registered = co_await register_index(turn, table_info, index_info);
  if (!registered) co_return std::unexpected(std::move(registered).error());
  if (!*registered) {
    NUSK_INFO(kTarget, "create_index: the index is already bootstrapped table_id={} index_id={}", key.first,
              key.second);
    co_return answer(0, fmt::format("create_index: already created {:?}", debug_fmt::dbg(req)));
  }
  Result<grpc::CreateIndexResponse> resp = co_await finish_create_index(
      turn, req, std::move((*registered)->index), std::move((*registered)->pending));
  co_return resp;
}

namespace {

// The descriptions an index is stored (or held) with against a request's.
Status same_description(const IndexKey& key, const grpc::IndexInfo& held_index,
                        const grpc::TableInfo& held_table, const grpc::IndexInfo& index_info,
                        const grpc::TableInfo& table_info) {
  if (json::to_json(held_index) == json::to_json(index_info) &&
      json::to_json(held_table) == json::to_json(table_info))
    return {};
  return make_error(fmt::format(
      "create_index: the index table_id={} index_id={} is stored already with another description, "
      "index_info={:?}, table_info={:?}",
      key.first, key.second, debug_fmt::dbg(held_index), debug_fmt::dbg(held_table)));
}

// Whether `rows` (in start-key order) cover `whole` exactly once: each starts
// where the one before ends, from the range's start to its end.
bool covers_once(const std::vector<shard_info::ShardInfo>& rows, const HandleRange& whole) {
  if (rows.empty()) return false;
  RangeBound at = whole.start;
  for (const shard_info::ShardInfo& r : rows) {
    if (!(r.range.start == at)) return false;
    at = r.range.end;
  }
  return at == whole.end;
}

std::string rows_form(const std::vector<shard_info::ShardInfo>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i)
    out += fmt::format("{}shard_id={} range={}", i ? ", " : "", rows[i].shard_id, rows[i].range.log_form());
  return out + "]";
}

}  // namespace

awaitable<Result<std::optional<ShardTaskManager::Registered>>> ShardTaskManager::register_index(
    const Turn& turn, const grpc::TableInfo& table_info, const grpc::IndexInfo& index_info) {
  const IndexKey key = turn.key();
  std::optional<FTSIndexRef> held;
  {
    rt::ReadGuard<IndexMap> map = co_await indexes_->read();
    auto it = map->find(key);
    if (it != map->end()) held = it->second;
  }
  if (!held) {
    Result<FTSIndexRef> stored = co_await store_index(key, table_info, index_info);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    rt::WriteGuard<IndexMap> map = co_await indexes_->write();
    // Put in meanwhile by something other than a creation (the restore): that
    // one is the index, and is taken as found.
    auto [it, inserted] = map->emplace(key, *stored);
    metrics::INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(int64_t(map->size()));
    if (inserted) {
      map.unlock();
      lifecycle_.creation_begun(turn);
      co_return Registered{std::move(*stored), PendingCreation{}};
    }
    held = it->second;
  }
  FTSIndexRef index = std::move(*held);
  if (Status st = same_description(key, index->index_info(), index->table_info(), index_info, table_info);
      !st)
    co_return std::unexpected(std::move(st).error());
  size_t shards = co_await index->shard_count();
  if (std::optional<PendingCreation> pending = lifecycle_.pending_creation(turn)) {
    // It goes on only while the index holds nothing but what it reached: the
    // shards put in since (the store read again for a won term) are the
    // index's own, and are looked at as below.
    const bool goes_on =
        pending->shard ? shards == 1 && co_await index->first_shard() == pending->shard : shards == 0;
    if (goes_on) {
      NUSK_INFO(kTarget, "create_index: finishing an unfinished creation, table_id={} index_id={}", key.first,
                key.second);
      co_return Registered{std::move(index), std::move(*pending)};
    }
    lifecycle_.creation_done(turn);
  }
  if (shards > 0) {
    Result<bool> current = co_await still_stored(index);
    if (!current) co_return std::unexpected(std::move(current).error());
    if (*current) co_return std::optional<Registered>{};
    // Another instance removed the index (and may have created it again):
    // what the map holds of it has no rows any more. It goes, and the index
    // is created anew.
    NUSK_INFO(kTarget,
              "create_index: the store no longer holds the index's shards, creating it again table_id={} "
              "index_id={}",
              key.first, key.second);
    std::vector<UnsentRemoval> to_send;
    co_await index->begin_removal();
    Status cleared = co_await remove_shards_of(turn, index, to_send);
    std::optional<Error> unsent = co_await send_removals(turn, std::move(to_send));
    co_await index->end_removal();
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
    if (unsent) co_return std::unexpected(std::move(*unsent));
    shards = co_await index->shard_count();
    if (shards > 0) co_return std::optional<Registered>{};
  }
  NUSK_INFO(kTarget, "create_index: finishing an unfinished creation, table_id={} index_id={}", key.first,
            key.second);
  lifecycle_.creation_begun(turn);
  co_return Registered{std::move(index), PendingCreation{}};
}

awaitable<Result<FTSIndexRef>> ShardTaskManager::store_index(IndexKey key, const grpc::TableInfo& table_info,
                                                             const grpc::IndexInfo& index_info) {
  std::string bucket = config_.s3.bucket;
  std::string cdc_prefix =
      config_.s3.prefix + "/cdc/" + table_info.database_name + "/" + table_info.table_name;
  Status st = co_await store_->init_index(table_info, index_info, bucket, cdc_prefix);
  if (!st) {
    // The row may be there already: left by a creation that stopped before
    // its first shard (at an instance without the leader term, say). With
    // the same description that creation is finished here.
    Result<std::optional<store::RestoredIndex>> stored = co_await store_->read_index(key.first, key.second);
    if (!stored || !*stored) co_return std::unexpected(std::move(st).error());
    auto& [stored_index, stored_table, stored_bucket, stored_prefix] = **stored;
    if (Status same = same_description(key, stored_index, stored_table, index_info, table_info); !same)
      co_return std::unexpected(std::move(same).error());
    NUSK_INFO(kTarget,
              "create_index: the index row is stored already, finishing its creation table_id={} index_id={}",
              key.first, key.second);
    bucket = stored_bucket;
    cdc_prefix = stored_prefix;
  }
  co_return std::make_shared<fts_index::FTSIndex>(store_, time_, table_info, index_info, bucket, cdc_prefix);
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

awaitable<Result<bool>> ShardTaskManager::take_in_stored_first_shards(const FTSIndexRef& index,
                                                                      const Error& failed) {
  const IndexKey key{index->table_id(), index->index_id()};
  Result<std::vector<shard_info::ShardInfo>> rows = co_await store_->read_index_shards(key.first, key.second);
  if (!rows) {
    NUSK_WARN(kTarget, "create_index: can't read the shard rows of table_id={} index_id={}, err={}",
              key.first, key.second, rows.error().chain());
    co_return std::unexpected(failed);
  }
  if (rows->empty()) co_return false;
  if (!covers_once(*rows, table_range(key.first))) {
    NUSK_ERROR(kTarget,
               "create_index: the shard rows of table_id={} index_id={} do not cover its range {} once: {}",
               key.first, key.second, table_range(key.first).log_form(), rows_form(*rows));
    co_return std::unexpected(failed);
  }
  NUSK_INFO(kTarget,
            "create_index: the store holds the first shards, taking them in table_id={} index_id={} {}",
            key.first, key.second, rows_form(*rows));
  std::vector<ShardRef> records;
  std::vector<std::string> writers;
  std::vector<shard_patrol_runner::ShardStatsCollectorTask::Insert> tracked;
  for (shard_info::ShardInfo& row : *rows) {
    // As at the restore: a writer stored under another spelling of its
    // address is the node its heartbeats register.
    row.writer = canonical_node_addr(row.writer);
    writers.push_back(row.writer);
    tracked.push_back({row.shard_id, index, row.range.start, row.stats});
    records.push_back(std::make_shared<fts_index::ShardRecord>(std::move(row)));
  }
  {
    // As the first shard's own write: a removal of the index would wait.
    std::optional<fts_index::FTSIndex::ChangeGuard> gate = co_await index->begin_change();
    if (!gate)
      co_return make_error(
          fmt::format("The index is being removed table_id={} index_id={}", key.first, key.second));
    std::vector<std::pair<ShardRef, ShardRef>> refused = co_await index->add_disjoint(records);
    if (!refused.empty())
      co_return make_error(
          fmt::format("create_index: the map of table_id={} index_id={} holds shards over the stored ones",
                      key.first, key.second));
  }
  TakenShards taken;
  ModifyCollector collector(*workers_);
  std::optional<Error> unplaced;
  std::vector<bool> has_writer(records.size());
  for (size_t i = 0; i < records.size(); ++i)
    has_writer[i] = take_in_shard(taken, index, records[i], writers[i], std::move(tracked[i]));
  std::unordered_set<std::string> unreachable;
  for (const std::string& writer : taken.writers) {
    Status st = co_await workers_->send_create_worker_node(writer);
    if (st) continue;
    unreachable.insert(writer);
    if (!unplaced) unplaced = std::move(st).error();
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (!has_writer[i]) continue;
    if (unreachable.contains(writers[i])) {
      // Its worker is out of reach: the shard is moved to another one.
      taken.without_writer.emplace_back(index, records[i]);
      continue;
    }
    rt::ReadGuard<shard_info::ShardInfo> rec = co_await records[i]->read();
    collector.set_add_shard(*rec, index, true);
  }
  if (Status st = patrol_->insert_all(std::move(taken.tracked)); !st)
    co_return std::unexpected(std::move(st).error());
  Status placed = co_await std::move(collector).send_all();
  if (!placed && !unplaced) unplaced = std::move(placed).error();
  // A single first shard not placed is placed and announced by the next
  // request, as one the creation wrote itself; several are announced now.
  const bool announce = !unplaced || records.size() > 1;
  for (const ShardRef& shard : records) {
    if (!announce) break;
    rt::ReadGuard<shard_info::ShardInfo> rec = co_await shard->read();
    event_publisher_.publish(
        shard_event::ShardEvent(shard_event::ShardEvent::Add{index->event_index_info(), *rec}));
  }
  publish_shard_count();
  co_await reschedule_without_writer("create_index", std::move(taken.without_writer));
  if (unplaced) co_return std::unexpected(std::move(*unplaced));
  co_return true;
}

// Steps after registration; keeps what was reached in the pending entry when
// it stops early, and drops the entry once the shard is announced.
awaitable<Result<grpc::CreateIndexResponse>> ShardTaskManager::finish_create_index(
    const Turn& turn, const grpc::CreateIndexRequest& req, FTSIndexRef index, PendingCreation pending) {
  const IndexKey key = turn.key();
  auto keep = [&](const PendingCreation& p) { lifecycle_.creation_stopped(turn, p); };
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
    if (!shard && shard.error().code() != store::shard::Errc::no_index_row) {
      // Committed all the same (an answer lost), or written by another
      // instance: the store's rows are followed.
      Result<bool> taken = co_await take_in_stored_first_shards(index, shard.error());
      if (taken && *taken) {
        lifecycle_.creation_done(turn);
        co_return answer(0, std::string());
      }
      if (!taken) {
        // Taken in but not placed: a single first shard is placed by the
        // next request; several are left to the patrol.
        std::vector<ShardRef> held = co_await index->all_shards();
        if (held.size() == 1) {
          pending.shard = held.front();
          pending.tried = true;
          keep(pending);
        } else if (held.empty()) {
          keep(pending);
        } else {
          lifecycle_.creation_done(turn);
        }
        co_return std::unexpected(std::move(taken).error());
      }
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
  publish_shard_count();
  rec.unlock();
  lifecycle_.creation_done(turn);
  co_return answer(0, std::string());
}

}  // namespace nusk::meta::writer::shard_task_mgr
