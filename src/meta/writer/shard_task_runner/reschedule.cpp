// The NeedReschedule task: the shard's record stays write-locked from the
// lookup to the end, across the store write and the notices to the workers.

#include <fmt/format.h>

#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_runner/dispatch.hpp"

namespace nusk::meta::writer::shard_task_runner {

awaitable<void> run_need_reschedule(ShardTaskRunnerCtx& ctx, shard_task::NeedRescheduleTask task) {
  const shard_task::ShardTaskHeader& h = task.header;
  Result<fts_index::ShardRef> shard = co_await ctx.mgr->get_shard(h.table_id, h.index_id, h.start_key);
  if (!shard) {
    NUSK_INFO(kTarget, "{}: failed to find shard, t_{}/i_{}/s_{}, start_key={}, e={}",
              ctx.router.ident("resche"), h.table_id, h.index_id, h.shard_id, h.start_key.log_form(),
              shard.error().message());
    std::move(task.ctx).report_err(std::move(shard).error());
    co_return;
  }
  rt::WriteGuard<shard_info::ShardInfo> rec = co_await (*shard)->write();
  Status st = co_await ctx.mgr->resche_shards(*rec);
  if (!st) {
    NUSK_WARN(kTarget, "{}: failed to reschedule, table_id={}, index_id={}, shard_id={}, start_key={}, e={}",
              ctx.router.ident("resche"), rec->table_id, rec->index_id, rec->shard_id,
              rec->range.start.log_form(), st.error().message());
  }
  rec.unlock();
  std::move(task.ctx).report_ok(rt::Unit{});
}

}  // namespace nusk::meta::writer::shard_task_runner
