/*
 * Answers six kinds of shard task with an error instead of running them. Each function passes its
 * kind's name, the shard id and the task's reply handle to one shared template, which builds the
 * message and reports it. No shard is looked up, locked or changed on the way.
 */
#include "src/meta/writer/shard_task_runner/dispatch.hpp"

#include <fmt/format.h>

namespace nusk::meta::writer::shard_task_runner {

namespace {

// The answer of a kind whose handling is not built yet.
template <class Ctx>
void not_built(const ShardTaskRunnerCtx& ctx, std::string_view kind, uint64_t shard_id, Ctx reply) {
  std::string msg = fmt::format("{}: shard task {} is not built yet, shard_id={}", ctx.router.ident(), kind, shard_id);
  // Checked before the reply is moved away. Without a waiting caller, this warning is where the
  // message shows up.
  if (!reply.has_reply()) NUSK_WARN(kLogTarget, "{}", msg);
  std::move(reply).report_err(Error(std::move(msg)));
}

}  // namespace

awaitable<void> run_apply_compaction(ShardTaskRunnerCtx& ctx, shard_task::ApplyCompactionTask task) {
  not_built(ctx, "ApplyCompaction", task.header.shard_id, std::move(task.ctx));
  // Nothing is awaited, but the co_return is what makes this body a coroutine and so yields the
  // awaitable. The functions below rely on the same.
  co_return;
}

awaitable<void> run_append_delta(ShardTaskRunnerCtx& ctx, shard_task::AppendDeltaTask task) {
  not_built(ctx, "AppendDelta", task.header.shard_id, std::move(task.ctx));
  co_return;
}

awaitable<void> run_append_base(ShardTaskRunnerCtx& ctx, shard_task::AppendBaseTask task) {
  not_built(ctx, "AppendBase", task.header.shard_id, std::move(task.ctx));
  co_return;
}

awaitable<void> run_check_after_append(ShardTaskRunnerCtx& ctx, shard_task::CheckAfterAppendTask task) {
  not_built(ctx, "CheckAfterAppend", task.header.shard_id, std::move(task.ctx));
  co_return;
}

awaitable<void> run_abort_compaction(ShardTaskRunnerCtx& ctx, shard_task::AbortCompactionTask task) {
  not_built(ctx, "AbortCompaction", task.header.shard_id, std::move(task.ctx));
  co_return;
}

awaitable<void> run_manual_compaction(ShardTaskRunnerCtx& ctx, shard_task::ManualCompactionTask task) {
  not_built(ctx, "ManualCompaction", task.header.shard_id, std::move(task.ctx));
  co_return;
}

}  // namespace nusk::meta::writer::shard_task_runner
