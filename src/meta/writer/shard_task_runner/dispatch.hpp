#pragma once
// The execution of each shard task kind on its runner: one function per kind.

#include "src/meta/writer/shard_task_runner/shard_task_runner.hpp"

namespace nusk::meta::writer::shard_task_runner {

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
