// The end of a compaction (applied or aborted) and the operator's manual
// compaction.

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/writer/shard_task_runner/dispatch.hpp"

namespace nusk::meta::writer::shard_task_runner {

namespace {

using ::nusk::common::shard::RangeBound;
using shard_info::ShardInfo;
using shard_task::ShardTaskHeader;

// Counts come back in the order base, L1, L0. run_apply_compaction subtracts the task's lvls from
// them index by index, so this order has to stay in step with lvls. They are signed so that a
// level that shrank gives a negative difference.
std::array<int64_t, 3> level_sizes(const ::nusk::common::shard::ShardManifest& m) {
  return {int64_t(m.base_count()), int64_t(m.l1_count()), int64_t(m.l0_count())};
}

// Whether the shard the compaction was for already holds its outputs in place
// of its inputs: the finish was committed, and its answer lost.
bool already_applied(const ShardInfo& shard, const shard_task::ApplyCompactionTask& task) {
  // With no inputs the loop below would find nothing left over and prove nothing, so an empty list
  // counts as not applied.
  if (shard.shard_id != task.key.shard_id || task.state.input_frags.empty()) return false;
  // The views borrow the paths of the manifest's fragments, so the manifest must not change while
  // this set is in use.
  std::unordered_set<std::string_view> held;
  held.reserve(shard.manifest.fragments.size());
  for (const auto& e : shard.manifest.fragments) held.insert(e.f.frag_path);
  // One input still present is enough to say no. With inputs a, b and output c, a manifest of c, d
  // passes, while a, c fails here and d alone fails in the next loop.
  for (const auto& in : task.state.input_frags)
    if (held.contains(in.f.frag_path)) return false;
  for (const grpc::FragMeta& out : task.outputs)
    if (!held.contains(out.frag_path)) return false;
  return true;
}

}  // namespace

// Works out the manifest change under the shard's write lock, stores it, and only then applies it
// in memory, publishes it and answers. The split check comes last, with the lock still held.
awaitable<void> run_apply_compaction(ShardTaskRunnerCtx& ctx, shard_task::ApplyCompactionTask task) {
  RangeBound start = RangeBound::from_start_bytes(task.header.start_key);
  std::optional<fts_index::ShardRef> found = co_await task.index->get_shard(start);
  if (!found) {
    NUSK_INFO(kTarget, "{}: can't find shard={:?}", ctx.router.ident("compaction_apply"),
              debug_fmt::dbg(task.key));
    grpc::FinishCompactFragResponse resp;
    // A missing shard is reported as a status inside a successful reply, not through report_err as
    // the later failures are.
    resp.status = int32_t(grpc::ErrorCode::ShardNotFound);
    std::move(task.ctx).report_ok(resp);
    co_return;
  }
  rt::WriteGuard<ShardInfo> shard = co_await (*found)->write();
  Result<shard_info::ShardInfoUpdate> update =
      shard->process_apply_compaction(task.key, task.state, task.outputs);
  if (!update) {
    // A rejected update is an error unless the manifest shows that this same compaction has
    // already taken effect.
    if (!already_applied(*shard, task)) {
      std::move(task.ctx).report_err(std::move(update).error());
      co_return;
    }
    // The worker repeats a finish whose commit stands: it is done. Ending
    // the running compaction here, not when the heartbeats give up on it,
    // frees the shard for splits and merges now.
    if (shard->progress.compaction_state.erase(task.key) != 0) {
      // Counted only if the erase removed an entry, so a further repeat of the same finish is
      // answered ok without raising the counters again.
      shard->stats.compaction_finish().fetch_add(1);
      shard->stats.on_write(shard->manifest.fragments);
      metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"compaction_finish"}).inc();
    }
    NUSK_INFO(kTarget, "apply_compaction: already applied, compaction={}, shard_id={}, seq={}, running={}",
              task.state.to_short_string(), shard->shard_id, shard->seq,
              shard->progress.compaction_state.size());
    std::move(task.ctx).report_ok(grpc::FinishCompactFragResponse{});
    co_await ShardTaskRunner::handle_split(ctx, *shard, true);
    co_return;
  }
  // Taken before apply_update, so the differences show how the levels moved apart from this
  // compaction's own result. Base, L1, L0 of 4, 2, 7 now against lvls of 4, 2, 5 gives 0, 0, 2.
  std::array<int64_t, 3> now_sizes = level_sizes(shard->manifest);
  std::vector<int64_t> level_diffs;
  for (size_t i = 0; i < 3; ++i) level_diffs.push_back(now_sizes[i] - int64_t(task.state.lvls[i]));

  // The store write goes first: if it fails, the task ends before apply_update, and memory does
  // not run ahead of the stored row.
  Status stored = co_await ctx.mgr->update_held_shard("commit_compact", *shard, *update);
  if (!stored) {
    std::move(task.ctx).report_err(std::move(stored).error());
    co_return;
  }
  // The old totals have to be read before apply_update, which also consumes the update.
  uint64_t size_before = shard->get_total_estimated_bytes();
  uint64_t rows_before = shard->get_total_estimated_rows();
  shard->apply_update(std::move(*update));
  uint64_t size_after = shard->get_total_estimated_bytes();
  uint64_t rows_after = shard->get_total_estimated_rows();
  shard->stats.compaction_finish().fetch_add(1);
  shard->stats.on_write(shard->manifest.fragments);

  rt::WallTime now = ctx.mgr->time()->wall_now();
  // Wall time can step backwards, so a start time at or after now gives 0 instead of a negative
  // duration.
  double elapsed =
      now > task.state.start_time ? std::chrono::duration<double>(now - task.state.start_time).count() : 0.0;
  // The outputs are moved away here, so task.outputs must not be read below. The same now serves
  // the description and the speed, which keeps the two consistent.
  compaction::AppliedCompactionState applied{task.state, std::move(task.outputs)};
  NUSK_INFO(
      kTarget,
      "apply_compaction: finished compaction={}, shard_id={}, elapsed={} s, shard_levels={}, desc: ({}), "
      "level_diffs={:?}, shard_size={}->{}, shard_rows={}->{}",
      task.state.to_short_string(), shard->shard_id, elapsed, shard->manifest.describe_level(),
      applied.describe_compaction(now), debug_fmt::dbg(level_diffs), size_before, size_after, rows_before,
      rows_after);
  metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"compaction_finish"}).inc();
  ctx.mgr->publish_update(*task.index, *shard);
  std::move(task.ctx).report_ok(grpc::FinishCompactFragResponse{});

  double speed = applied.compute_compaction_speed(now);
  // Scales the append rate by 1024 before comparing, so 2048 becomes 2.0. The result only decides
  // whether the line below is logged.
  double append = shard->stats.bps() / 1024.0;
  if (append > speed)
    NUSK_INFO(kTarget, "{}: append heavier than compaction", ctx.router.ident("compaction_apply"));
  // Under this write lock, with the threshold lowered by the append factor.
  co_await ShardTaskRunner::handle_split(ctx, *shard, true);
}

awaitable<void> run_abort_compaction(ShardTaskRunnerCtx& ctx, shard_task::AbortCompactionTask task) {
  // This refers into task and is read until the end. Moving task.ctx out for the reply leaves the
  // header intact.
  const ShardTaskHeader& h = task.header;
  Result<std::pair<fts_index::FTSIndexRef, fts_index::ShardRef>> both =
      co_await ctx.mgr->get_index_and_shard(h.table_id, h.index_id, h.start_key);
  if (!both) {
    NUSK_WARN(kTarget, "{} failed to find shard, t_{}/i_{}/s_{}, start_key={}, e={}",
              ctx.router.ident("compact_abort"), h.table_id, h.index_id, h.shard_id, h.start_key,
              both.error().chain());
    std::move(task.ctx).report_err(std::move(both).error());
    co_return;
  }
  rt::WriteGuard<ShardInfo> shard = co_await both->second->write();
  // An unknown key is only logged and the task still answers ok, so repeating an abort does no
  // harm. Counters and publishing are tied to an entry really being removed.
  if (shard->progress.compaction_state.erase(task.key) == 0) {
    NUSK_WARN(
        kTarget,
        "abort_compaction: failed to find compaction, t_{}/i_{}/s_{}, start_key={}, compaction_key={:?}",
        h.table_id, h.index_id, h.shard_id, h.start_key, debug_fmt::dbg(task.key));
  } else {
    shard->stats.compaction_abort().fetch_add(1);
    metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"compaction_abort"}).inc();
    ctx.mgr->publish_update(*both->first, *shard);
    NUSK_INFO(
        kTarget,
        "abort_compaction: compaction aborted, t_{}/i_{}/s_{}, start_key={}, compaction_key={:?}, len={}",
        h.table_id, h.index_id, h.shard_id, h.start_key, debug_fmt::dbg(task.key),
        shard->progress.compaction_state.size());
  }
  std::move(task.ctx).report_ok(rt::Unit{});
}

// Each outcome, failures included, goes back through report_ok as an error code, so the caller has
// to look at the code to learn whether it worked.
awaitable<void> run_manual_compaction(ShardTaskRunnerCtx& ctx, shard_task::ManualCompactionTask task) {
  const ShardTaskHeader& h = task.header;
  Result<std::pair<fts_index::FTSIndexRef, fts_index::ShardRef>> both =
      co_await ctx.mgr->get_index_and_shard(h.table_id, h.index_id, h.start_key);
  if (!both) {
    NUSK_INFO(kTarget, "manual_compaction: can't find shard, maybe is already dismissed, request={:?}, e={}",
              debug_fmt::dbg(h), both.error().chain());
    std::move(task.ctx).report_ok(grpc::ErrorCode::ShardNotFound);
    co_return;
  }
  // The request names one shard.
  std::optional<uint64_t> shard_id = h.shard_id;
  // The shard can be replaced between the lookup and getting the lock, so the record is checked
  // again once locked.
  LockedShard locked = co_await lock_found_shard(*both->first, h.start_key, both->second, shard_id);
  if (locked.state != LockedShard::State::kLocked) {
    NUSK_INFO(kTarget, "manual_compaction: can't find shard, maybe is already dismissed, request={:?}, e={}",
              debug_fmt::dbg(h), "shard replaced meanwhile");
    std::move(task.ctx).report_ok(grpc::ErrorCode::ShardNotFound);
    co_return;
  }
  // Refers to the guard inside locked, which therefore has to live as long as shard is used.
  rt::WriteGuard<ShardInfo>& shard = *locked.record;
  // Starts as success and stays so when the chosen level is empty: the request is answered Success
  // with nothing scheduled.
  Status outcome{};
  // The answer names what failed: the limit clears once a running
  // compaction ends (try again), a failed store write or hand-off does not.
  grpc::ErrorCode failed = grpc::ErrorCode::UnknownError;
  if (!ctx.mgr->config().shard.compaction_allowed(shard->progress.compaction_state.size())) {
    outcome = make_error("can't schedule compaction");
    failed = grpc::ErrorCode::TryAgain;
  } else {
    // Level 0 takes the L0 fragments and any other value takes L1. The list is a clone, so it can
    // be moved into the call while the manifest keeps its own.
    std::vector<::nusk::common::shard::SplittableFrag> input =
        task.level == 0 ? shard->manifest.l0_cloned() : shard->manifest.l1_cloned();
    if (!input.empty()) {
      std::vector<shard_info::CompactionState> scheduled;
      // A failure here leaves failed at UnknownError, unlike the limit above, which asks the
      // caller to try again.
      outcome = co_await ctx.mgr->schedule_compaction_if_not_overlapped(*shard, std::move(input), scheduled);
    }
  }
  if (outcome) {
    NUSK_INFO(kTarget, "manual_compaction: succeed, request={:?}", debug_fmt::dbg(h));
    std::move(task.ctx).report_ok(grpc::ErrorCode::Success);
  } else {
    NUSK_INFO(kTarget, "manual_compaction: failed, request={:?}, e={}", debug_fmt::dbg(h),
              outcome.error().chain());
    std::move(task.ctx).report_ok(failed);
  }
}

}  // namespace nusk::meta::writer::shard_task_runner
