// The store update of a shard held under its write lock, and the look at the
// row after a failed one; and the events of the changes made in place (an
// append, a compaction applied or aborted), which the runners announce
// through the manager like every other shard event.
//
// A store call that runs past its deadline is answered as failed although
// the server may commit it. Left at the old sequence number, the record
// would guard every later update with a row that is gone, and every one
// would fail until the service restarts: so after a failed update the row is
// read again and the record follows it. The caller still answers the failure;
// its sender sends again, and a repeat of what the shard now holds changes
// nothing.
//
// The update and the read of its row are one call with one deadline (the
// caller's, e.g. an append's from when a runner took it, or else the
// store's deadline from the start): a database that stops
// answering has the caller answered by then, with the update's outcome
// unknown when the row could not be read in time. The record is then left
// as it is, and the next update of the shard, guarded by the old sequence
// number, fails should the row have moved: its own read-back then brings
// the record up to the row.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/task.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/store/shard.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

using shard_info::ShardInfo;
using shard_info::ShardInfoUpdate;

namespace {

awaitable<void> forget_if_removed(std::shared_ptr<ShardTaskManager> mgr, int64_t table_id, int64_t index_id) {
  Status st = co_await mgr->forget_removed_index(table_id, index_id);
  if (!st)
    NUSK_WARN(kTarget, "can't look whether index ({}, {}) is still stored, e={}", table_id, index_id,
              st.error().chain());
}

}  // namespace

std::optional<rt::MonoTime> ShardTaskManager::deadline() const { return store_->deadline(); }

awaitable<Status> ShardTaskManager::update_held_shard(std::string label, ShardInfo& shard,
                                                      const ShardInfoUpdate& update,
                                                      std::optional<rt::MonoTime> deadline) {
  if (!deadline) deadline = store_->deadline();
  std::string store_label = label;
  ShardInfoUpdate store_update = update;
  Status stored =
      co_await store_->update_shard(std::move(store_label), shard, std::move(store_update), deadline);
  if (stored) co_return stored;

  std::string start_key = shard.range.start.to_bytes();
  Result<std::optional<ShardInfo>> row =
      co_await store_->read_shard(shard.table_id, shard.index_id, std::move(start_key), deadline);
  if (!row) {
    NUSK_WARN(kTarget, "{}: failed update, can't read the row back, shard_id={}, record left at seq={}, e={}",
              label, shard.shard_id, shard.seq, row.error().chain());
    co_return stored;
  }
  // A split, merge or removal since the record was taken is not repaired
  // here: the record is no longer the row's.
  if (!*row || (*row)->shard_id != shard.shard_id || (*row)->epoch != shard.epoch) {
    NUSK_WARN(kTarget,
              "{}: failed update, the row is another shard, shard_id={}, epoch={}, row={}, record left as is",
              label, shard.shard_id, shard.epoch,
              *row ? fmt::format("shard_id={} epoch={}", (*row)->shard_id, (*row)->epoch) : "none");
    // No row where the shard starts: the index may have been removed at
    // another instance. Looked at beside this call, which holds the record
    // that the removal's work takes.
    if (!*row) {
      auto ex = co_await boost::asio::this_coro::executor;
      rt::spawn(ex, forget_if_removed(shared_from_this(), shard.table_id, shard.index_id));
    }
    co_return stored;
  }
  ShardInfo& found = **row;
  ShardInfoUpdate follow;
  follow.shard_id = shard.shard_id;
  follow.seq = found.seq;
  follow.manifest = std::move(found.manifest);
  follow.progress = std::move(found.progress);
  follow.writer = found.writer;
  // The update failed indeed: the row is as the record has it.
  if (!store::shard::update_changes(shard, follow)) co_return stored;
  // Running compactions live in memory only; the row never holds them.
  follow.progress->compaction_state = std::move(shard.progress.compaction_state);
  uint64_t seq_before = shard.seq;
  std::string writer_before = shard.writer;
  shard.apply_update(std::move(follow));
  NUSK_WARN(kTarget, "{}: failed update was committed, the record follows the row, shard_id={}, seq: {}->{}",
            label, shard.shard_id, seq_before, shard.seq);

  Result<FTSIndexRef> index = co_await get_index(shard.table_id, shard.index_id);
  if (!index) {
    NUSK_WARN(kTarget, "{}: can't announce the followed row, shard_id={}, e={}", label, shard.shard_id,
              index.error().chain());
    co_return stored;
  }
  // The followers learn the whole record (fragments, sequence number) as
  // after a compaction.
  publish_update(**index, shard);
  // A committed move to another worker: the workers follow it as after a
  // reschedule, or the old writer would keep building the shard.
  if (shard.writer != writer_before) {
    ModifyCollector collector(*workers_);
    if (!writer_before.empty()) collector.set_remove_shard(writer_before, shard.shard_id);
    if (!shard.writer.empty()) collector.set_add_shard(shard, *index, true);
    Status sent = co_await std::move(collector).send_all();
    if (!sent)
      NUSK_WARN(kTarget, "{}: workers did not take the followed writer, shard_id={}, node: {}->{}, e={}",
                label, shard.shard_id, writer_before, shard.writer, sent.error().chain());
  }
  co_return stored;
}

void ShardTaskManager::publish_append(const fts_index::FTSIndex& index,
                                      shard_info::ShardInfoAppendUpdate append) {
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::Append{index.event_index_info(), std::move(append)}));
}

void ShardTaskManager::publish_update(const fts_index::FTSIndex& index, const ShardInfo& shard) {
  event_publisher_.publish(
      shard_event::ShardEvent(shard_event::ShardEvent::Update{index.event_index_info(), shard}));
}

}  // namespace nusk::meta::writer::shard_task_mgr
