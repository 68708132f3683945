// The Merge task, run in the left shard's lane of its runner: the left
// record is write-locked, then its right neighbour (records always in key
// order), for the whole course. The right shard's tasks run in their own
// lane, maybe on the same runner: its write lock keeps the merge from
// starting while one of them (an append, or the split check that follows
// it) still works on the record, and keeps them out until the merge ends;
// they then find their shard gone.

#include <fmt/format.h>

#include "src/meta/writer/shard_task_runner/dispatch.hpp"

namespace nusk::meta::writer::shard_task_runner {

awaitable<void> run_merge(ShardTaskRunnerCtx& ctx, shard_task::MergeTask task) {
  auto done = [&task] { std::move(task.ctx).report_ok(rt::Unit{}); };
  if (!task.index) {
    done();
    co_return;
  }
  const int64_t table_id = task.index->table_id();
  const int64_t index_id = task.index->index_id();
  Result<fts_index::ShardRef> left = co_await ctx.mgr->get_shard(table_id, index_id, task.start_key);
  if (!left) {
    done();
    co_return;
  }
  rt::WriteGuard<shard_info::ShardInfo> lrec = co_await (*left)->write();
  if (lrec->shard_id != task.shard_id) {
    done();
    co_return;
  }
  Result<std::pair<fts_index::FTSIndexRef, fts_index::ShardRef>> right =
      co_await ctx.mgr->get_index_and_shard(table_id, index_id, lrec->range.end);
  if (!right || right->second == *left) {
    done();
    co_return;
  }
  // A split or merge of the right shard may have replaced its record while
  // this merge waited for it: it then ends as when there is no right shard.
  LockedShard rlocked =
      co_await lock_found_shard(*right->first, lrec->range.end, right->second, std::nullopt);
  if (rlocked.state != LockedShard::State::kLocked) {
    done();
    co_return;
  }
  rt::WriteGuard<shard_info::ShardInfo>& rrec = *rlocked.record;
  const uint64_t bound = ctx.mgr->config().shard.merge_size_bound_bytes();
  const uint64_t sum = lrec->get_total_estimated_bytes() + rrec->get_total_estimated_bytes();
  // A running compaction belongs to its shard id, which the merge retires:
  // wait for both shards to finish theirs (the patrol asks again later).
  if (sum > bound || !lrec->progress.compaction_state.empty() || !rrec->progress.compaction_state.empty()) {
    done();
    co_return;
  }
  // The merged shard goes to a live worker: the left writer, else the right
  // one, else the next in rotation. With none the shards stay apart (a
  // merged shard without writer would be cold at once and never placed).
  std::string writer = lrec->writer;
  bool live = co_await ctx.mgr->worker_node_mgr().is_worker_registered(writer);
  if (!live) {
    writer = rrec->writer;
    live = co_await ctx.mgr->worker_node_mgr().is_worker_registered(writer);
  }
  if (!live) {
    std::optional<std::string> chosen = co_await ctx.mgr->worker_node_mgr().select_worker_node_addr();
    if (!chosen) {
      done();
      co_return;
    }
    writer = std::move(*chosen);
  }
  std::vector<shard_info::ShardInfo> olds{*lrec, *rrec};
  Status st = co_await ctx.mgr->merge_shards(std::move(olds), std::move(writer));
  if (!st) NUSK_WARN(kTarget, "{}: error={}", ctx.router.ident("merge"), st.error().message());
  rrec.unlock();
  lrec.unlock();
  done();
}

}  // namespace nusk::meta::writer::shard_task_runner
