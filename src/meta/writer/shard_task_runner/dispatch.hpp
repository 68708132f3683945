#pragma once
// The execution of each shard task kind on its runner: one function per kind.
// A runner reaches the manager only through RunnerHost (ctx.mgr).

#include "src/meta/writer/shard_task_runner/host.hpp"
#include "src/meta/writer/shard_task_runner/shard_task_runner.hpp"

namespace nusk::meta::writer::shard_task_runner {

// A task's shard record, write-locked, and whether it is still the one the
// task names.
struct LockedShard {
  enum class State {
    kLocked,    // the record is held and current
    kNotFound,  // the index holds no record under the start key
    kReplaced,  // a split, merge or removal replaced the record (or another
                // shard id starts there) while the task waited for the lock
    kExpired,   // the deadline came before the lock: the record is not held
  };
  State state = State::kNotFound;
  // Set unless kNotFound; a kReplaced record is seen by nobody else and is
  // only read for the answer. The handle outlives its guard. No record when
  // kExpired.
  std::optional<fts_index::ShardRef> ref;
  std::optional<rt::WriteGuard<shard_info::ShardInfo>> record;
};

// Write-locks `found`, the record `index` held under `start`, then checks
// that the map still holds it and, with `shard_id`, that it is that shard.
awaitable<LockedShard> lock_found_shard(const fts_index::FTSIndex& index, shard_task::RangeBound start,
                                        fts_index::ShardRef found, std::optional<uint64_t> shard_id);
// Looks `start` up in `index`, then as lock_found_shard.
awaitable<LockedShard> lock_shard(const fts_index::FTSIndex& index, shard_task::RangeBound start,
                                  std::optional<uint64_t> shard_id);
// As lock_shard, but with `deadline` the wait for the lock ends by it
// (kExpired): an append waits for its shard no longer than its deadline.
awaitable<LockedShard> lock_shard_until(const fts_index::FTSIndex& index, shard_task::RangeBound start,
                                        std::optional<uint64_t> shard_id, rt::TimeRef time,
                                        std::optional<rt::MonoTime> deadline);
// The answer of an append whose deadline came before it reached the store.
Error not_written_in_time();

awaitable<void> run_apply_compaction(ShardTaskRunnerCtx& ctx, shard_task::ApplyCompactionTask task);
awaitable<void> run_append_delta(ShardTaskRunnerCtx& ctx, shard_task::AppendDeltaTask task);
// Delta appends of one shard (same index and start key), in queue order,
// committed in one row update; each is answered as if it ran alone.
awaitable<void> run_append_deltas(ShardTaskRunnerCtx& ctx, std::vector<shard_task::AppendDeltaTask> tasks);
awaitable<void> run_append_base(ShardTaskRunnerCtx& ctx, shard_task::AppendBaseTask task);
awaitable<void> run_check_after_append(ShardTaskRunnerCtx& ctx, shard_task::CheckAfterAppendTask task);
awaitable<void> run_need_reschedule(ShardTaskRunnerCtx& ctx, shard_task::NeedRescheduleTask task);
awaitable<void> run_abort_compaction(ShardTaskRunnerCtx& ctx, shard_task::AbortCompactionTask task);
awaitable<void> run_merge(ShardTaskRunnerCtx& ctx, shard_task::MergeTask task);
awaitable<void> run_manual_compaction(ShardTaskRunnerCtx& ctx, shard_task::ManualCompactionTask task);
awaitable<void> run_resche_orphans(ShardTaskRunnerCtx& ctx, shard_task::RescheOrphansTask task);

}  // namespace nusk::meta::writer::shard_task_runner
