// The NeedReschedule task: the shard's record stays write-locked from the
// lookup to the end, across the store write and the notices to the workers.

#include <fmt/format.h>

#include "src/meta/writer/shard_task_runner/dispatch.hpp"

namespace nusk::meta::writer::shard_task_runner {

awaitable<void> run_need_reschedule(ShardTaskRunnerCtx& ctx, shard_task::NeedRescheduleTask task) {
  const shard_task::ShardTaskHeader& h = task.header;
  // Only the leader moves a shard. Another instance's registry and map may
  // be older than the store (workers that beat only to the leader time out
  // here): a move from it would write the row and hand the shard to a worker
  // that the leader then tells to drop it.
  if (!co_await ctx.mgr->worker_node_mgr().leading()) {
    NUSK_INFO(kTarget, "{}: not the leader, the shard is left where it is, t_{}/i_{}/s_{}",
              ctx.router.ident(shard_task::label::kResche), h.table_id, h.index_id, h.shard_id);
    std::move(task.ctx).report_ok(rt::Unit{});
    co_return;
  }
  Result<std::pair<fts_index::FTSIndexRef, fts_index::ShardRef>> both =
      co_await ctx.mgr->get_index_and_shard(h.table_id, h.index_id, h.start_key);
  if (!both) {
    NUSK_INFO(kTarget, "{}: failed to find shard, t_{}/i_{}/s_{}, start_key={}, e={}",
              ctx.router.ident(shard_task::label::kResche), h.table_id, h.index_id, h.shard_id,
              h.start_key.log_form(), both.error().message());
    std::move(task.ctx).report_err(std::move(both).error());
    co_return;
  }
  // The task names one shard: the one that now starts at its key (a split
  // child, a merged shard) is not it.
  std::optional<uint64_t> shard_id = h.shard_id;
  LockedShard locked = co_await lock_found_shard(*both->first, h.start_key, both->second, shard_id);
  rt::WriteGuard<shard_info::ShardInfo>& rec = *locked.record;
  if (locked.state != LockedShard::State::kLocked) {
    NUSK_INFO(kTarget, "{}: shard replaced meanwhile, t_{}/i_{}/s_{}, start_key={}, now s_{}",
              ctx.router.ident(shard_task::label::kResche), h.table_id, h.index_id, h.shard_id,
              h.start_key.log_form(), rec->shard_id);
    rec.unlock();
    std::move(task.ctx).report_ok(rt::Unit{});
    co_return;
  }
  // A writer that is registered and has the shard on its schedule keeps it
  // (a shard off its writer's schedule is never heard of: it is moved).
  if (task.if_orphaned && !rec->writer.empty()) {
    std::string writer = rec->writer;
    bool live = co_await ctx.mgr->worker_node_mgr().holds_shard(writer, rec->shard_id);
    if (live) {
      NUSK_INFO(kTarget, "{}: writer holds the shard, left in place, t_{}/i_{}/s_{}, writer={}",
                ctx.router.ident(shard_task::label::kResche), h.table_id, h.index_id, h.shard_id,
                rec->writer);
      rec.unlock();
      std::move(task.ctx).report_ok(rt::Unit{});
      co_return;
    }
  }
  Status st = co_await ctx.mgr->resche_shards(*rec);
  if (!st) {
    NUSK_WARN(kTarget, "{}: failed to reschedule, table_id={}, index_id={}, shard_id={}, start_key={}, e={}",
              ctx.router.ident(shard_task::label::kResche), rec->table_id, rec->index_id, rec->shard_id,
              rec->range.start.log_form(), st.error().message());
  }
  rec.unlock();
  std::move(task.ctx).report_ok(rt::Unit{});
}

}  // namespace nusk::meta::writer::shard_task_runner

namespace nusk::meta::writer::shard_task_runner {

awaitable<void> run_resche_orphans(ShardTaskRunnerCtx& ctx, shard_task::RescheOrphansTask task) {
  if (task.queued) task.queued->store(false);
  size_t sent = co_await ctx.mgr->resche_orphans();
  if (sent != 0)
    NUSK_INFO(kTarget, "{}: rescheduling {} shards without a live writer",
              ctx.router.ident(shard_task::label::kResche), sent);
  std::move(task.ctx).report_ok(rt::Unit{});
}

}  // namespace nusk::meta::writer::shard_task_runner
