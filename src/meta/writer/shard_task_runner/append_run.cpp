// Fragment appends and the check that follows each committed append.
//
// Once the store has committed an append, the task answers success whatever
// happens afterwards: an error would make the worker send the same fragments
// again and the shard would hold them twice.
//
// An append's store work ends by the database deadline counted from when a
// runner took it (the time in its shard's queue counts): a database that
// stops answering has the worker answered by then, with the commit's
// outcome unknown when it may have been stored. The worker then sends the
// same fragments again, and those the shard holds by then are recognised.
// An append still waiting for its shard at the deadline (queued behind a
// split or merge, or for the record's lock) is answered "not written" then:
// it never reached the store, and the worker sends it again.

#include <fmt/format.h>

#include <unordered_set>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/compiled.hpp"
#include "platform/log/log.hpp"
#include "src/meta/writer/shard_task_runner/dispatch.hpp"

namespace nusk::meta::writer::shard_task_runner {

namespace {

using shard_info::ShardInfo;
using shard_info::ShardInfoAppendUpdate;
using shard_info::ShardInfoUpdate;
using shard_task::AppendReply;
using shard_task::ShardTaskHeader;

AppendReply refused(int32_t status) {
  grpc::AppendFragMetaResponse resp;
  resp.status = status;
  return {resp, nullptr};
}

AppendReply committed(uint64_t shard_id) {
  auto u = std::make_unique<ShardInfoUpdate>();
  u->shard_id = shard_id;
  return {grpc::AppendFragMetaResponse{}, std::move(u)};
}

Error commit_error(const ShardInfo& shard, const Error& e) {
  return Error(fmt::format("append_frag_meta: can't commit append, shard={:?}, e={}", debug_fmt::dbg(shard),
                           e.chain()));
}

// Queues the follow-up check; a closed queue only loses the check.
void queue_check_after_append(ShardTaskRunnerCtx& ctx, const ShardInfo& shard, std::string_view what) {
  shard_task::CheckAfterAppendTask check{
      shard_task::UnitCtx(ctx.mgr->time(), std::nullopt, shard_task::label::kAfterAppend),
      ShardTaskHeader{shard.table_id, shard.index_id, shard.range.start, shard.shard_id}};
  if (!ctx.mgr->shard_task_sender().send(ShardTask(std::move(check))))
    NUSK_INFO(kTarget, "{}: register CheckAfterAppend failure SendError {{ .. }}", what);
}

ShardInfoAppendUpdate append_record(const ShardInfo& shard, std::vector<grpc::FragMeta> frags) {
  ShardInfoAppendUpdate a;
  a.shard_id = shard.shard_id;
  a.start_key = shard.range.start;
  a.frags = std::move(frags);
  a.new_seq = shard.seq;
  a.is_base = false;
  return a;
}

}  // namespace

awaitable<void> run_append_delta(ShardTaskRunnerCtx& ctx, shard_task::AppendDeltaTask task) {
  std::vector<shard_task::AppendDeltaTask> one;
  one.push_back(std::move(task));
  co_await run_append_deltas(ctx, std::move(one));
}

namespace {

// Answers the appends whose deadline has come (they never reached the
// store) and keeps the others; the earliest deadline of those kept.
std::optional<rt::MonoTime> drop_expired(ShardTaskRunnerCtx& ctx,
                                         std::vector<shard_task::AppendDeltaTask>& tasks) {
  const rt::MonoTime now = ctx.mgr->time()->mono_now();
  std::optional<rt::MonoTime> earliest;
  std::erase_if(tasks, [&](shard_task::AppendDeltaTask& task) {
    if (!task.deadline) return false;
    if (*task.deadline <= now) {
      std::move(task.ctx).report_err(not_written_in_time());
      return true;
    }
    if (!earliest || *task.deadline < *earliest) earliest = task.deadline;
    return false;
  });
  return earliest;
}

// The record of the appends' shard, locked; none once every append is
// answered (its deadline came first, or the shard is gone).
awaitable<std::optional<LockedShard>> lock_appends_shard(ShardTaskRunnerCtx& ctx,
                                                         std::vector<shard_task::AppendDeltaTask>& tasks) {
  // Each append names its shard id, checked one by one later; a record the
  // map no longer holds is not found for any of them. The wait for the
  // record ends by the earliest deadline of the appends; those whose
  // deadline has come are answered, the others wait on.
  std::optional<uint64_t> any_id;
  LockedShard locked;
  for (;;) {
    std::optional<rt::MonoTime> deadline = drop_expired(ctx, tasks);
    if (tasks.empty()) co_return std::nullopt;
    locked = co_await lock_shard_until(*tasks.front().index, tasks.front().header.start_key, any_id,
                                       ctx.mgr->time(), deadline);
    if (locked.state != LockedShard::State::kExpired) break;
  }
  if (locked.state != LockedShard::State::kLocked) {
    for (shard_task::AppendDeltaTask& task : tasks) {
      NUSK_INFO(kTarget,
                "append_frag_meta(delta): can't find shard, maybe is already dismissed, request={:?}",
                debug_fmt::dbg(task.req));
      std::move(task.ctx).report_ok(refused(int32_t(grpc::ErrorCode::ShardNotFound)));
    }
    co_return std::nullopt;
  }
  co_return std::move(locked);
}

// The appends of a batch that go to the store, with the one row update that
// commits them all.
struct AppendBatch {
  struct Accepted {
    shard_task::AppendDeltaTask task;
    uint64_t bytes = 0;
  };
  std::vector<Accepted> accepted;
  ShardInfoUpdate update;
  // A repeat of fragments the shard holds answers an append whose check may
  // never have run (its answer was lost along with the check).
  bool repeated = false;
};

// Checks each append against `shard`, answering those that go no further.
AppendBatch check_appends(const ShardInfo& shard, std::vector<shard_task::AppendDeltaTask>& tasks) {
  // Each append is checked against the record as the appends before it
  // leave it: a scratch copy when there are several. One that would fail
  // alone is answered now and leaves the scratch record as it was.
  AppendBatch batch;
  batch.accepted.reserve(tasks.size());
  std::optional<ShardInfo> scratch;
  if (tasks.size() > 1) scratch.emplace(shard);
  for (shard_task::AppendDeltaTask& task : tasks) {
    const ShardInfo& before = scratch ? *scratch : shard;
    // The worker cut its fragments for the shard it names. A split or merge
    // queued ahead of this append left another shard at the same start key,
    // with another range and change-data position: the worker must look its
    // shards up again.
    if (before.shard_id != task.header.shard_id) {
      NUSK_INFO(kTarget,
                "append_frag_meta(delta): shard replaced meanwhile, shard_id={}, now={}, request={:?}",
                task.header.shard_id, before.shard_id, debug_fmt::dbg(task.req));
      std::move(task.ctx).report_ok(refused(int32_t(grpc::ErrorCode::ShardNotFound)));
      continue;
    }
    // A fragment the shard already holds was committed by an append whose
    // answer the worker did not get: it is not listed twice, and an append
    // left with nothing new is answered as it was the first time.
    if (!task.req.frag_metas.empty()) {
      std::unordered_set<std::string_view> held;
      held.reserve(before.manifest.fragments.size());
      for (const auto& e : before.manifest.fragments) held.insert(e.f.frag_path);
      size_t before_count = task.req.frag_metas.size();
      std::erase_if(task.req.frag_metas, [&](const grpc::FragMeta& f) { return held.contains(f.frag_path); });
      if (task.req.frag_metas.empty()) {
        NUSK_INFO(kTarget, "append_frag_meta(delta): fragments already held, shard_id={}, count={}",
                  before.shard_id, before_count);
        std::move(task.ctx).report_ok(committed(before.shard_id));
        batch.repeated = true;
        continue;
      }
    }
    Result<shard_info::AppendDeltaOutcome> outcome = before.process_append_delta(task.req);
    if (!outcome) {
      std::move(task.ctx).report_err(std::move(outcome).error());
      continue;
    }
    if (auto* r = std::get_if<shard_info::AppendRefused>(&*outcome)) {
      std::move(task.ctx).report_ok(refused(r->status));
      continue;
    }
    ShardInfoUpdate one = std::get<ShardInfoUpdate>(std::move(*outcome));
    batch.accepted.push_back({std::move(task), one.append_bytes});
    if (scratch) {
      scratch->apply_update(std::move(one));
    } else {
      batch.update = std::move(one);
    }
  }
  if (scratch && !batch.accepted.empty()) {
    uint64_t bytes = 0;
    for (const AppendBatch::Accepted& a : batch.accepted) bytes += a.bytes;
    batch.update.shard_id = shard.shard_id;
    batch.update.seq = scratch->seq;
    batch.update.manifest = std::move(scratch->manifest);
    batch.update.progress = std::move(scratch->progress);
    batch.update.append_bytes = bytes;
  }
  return batch;
}

// The batch is answered by the deadline of its oldest append.
std::optional<rt::MonoTime> oldest_deadline(const AppendBatch& batch) {
  std::optional<rt::MonoTime> deadline;
  for (const AppendBatch::Accepted& a : batch.accepted)
    if (a.task.deadline && (!deadline || *a.task.deadline < *deadline)) deadline = a.task.deadline;
  return deadline;
}

// The batch committed: the record takes it, and it is checked, announced
// and answered.
void finish_committed(ShardTaskRunnerCtx& ctx, ShardInfo& shard, AppendBatch batch) {
  // Nothing here may turn into an error answer. The commit is checked once
  // and announced once, with the fragments of all its appends and the
  // sequence number they end at: a check reads the record as the commit
  // left it, so a second one right behind it would find the same, and the
  // reader side takes the sequence number from the event. Each append
  // counts as a write (at the instant of the commit) and is answered as if
  // it had been committed alone. The answers go last: a sender's next append
  // then queues behind the check, and the appends that follow it can again
  // be taken together.
  std::vector<AppendBatch::Accepted>& accepted = batch.accepted;
  const uint64_t bytes = batch.update.append_bytes;
  shard.apply_update(std::move(batch.update));
  std::vector<grpc::FragMeta> frags = std::move(accepted.front().task.req.frag_metas);
  for (size_t i = 1; i < accepted.size(); ++i) {
    std::vector<grpc::FragMeta>& more = accepted[i].task.req.frag_metas;
    frags.insert(frags.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  queue_check_after_append(ctx, shard, "append_frag_meta");
  ctx.mgr->publish_append(*accepted.front().task.index, append_record(shard, std::move(frags)));
  shard.stats.on_append(bytes, accepted.size());
  for (AppendBatch::Accepted& a : accepted) std::move(a.task.ctx).report_ok(committed(shard.shard_id));
}

}  // namespace

awaitable<void> run_append_deltas(ShardTaskRunnerCtx& ctx, std::vector<shard_task::AppendDeltaTask> tasks) {
  std::optional<LockedShard> locked = co_await lock_appends_shard(ctx, tasks);
  if (!locked) co_return;
  rt::WriteGuard<ShardInfo>& shard = *locked->record;
  AppendBatch batch = check_appends(*shard, tasks);
  if (batch.accepted.empty()) {
    if (batch.repeated) queue_check_after_append(ctx, *shard, "append_frag_meta");
    co_return;
  }
  const uint64_t seq_before = shard->seq;
  Status stored =
      co_await ctx.mgr->update_held_shard("commit_append", *shard, batch.update, oldest_deadline(batch));
  if (!stored) {
    // The record followed a row that took the commit after all: the shard
    // grew, so it is checked as after any committed append.
    if (shard->seq != seq_before || batch.repeated) queue_check_after_append(ctx, *shard, "append_frag_meta");
    for (AppendBatch::Accepted& a : batch.accepted)
      std::move(a.task.ctx).report_err(commit_error(*shard, stored.error()));
    co_return;
  }
  finish_committed(ctx, *shard, std::move(batch));
}

awaitable<void> run_append_base(ShardTaskRunnerCtx& ctx, shard_task::AppendBaseTask task) {
  // The sender cut the fragments for the shard it looked up. A shard that
  // was split or merged since then keeps its start key under a new id and
  // another range: appended here, the part meant for a sibling would be lost,
  // so the sender must look the shards up again.
  std::optional<uint64_t> shard_id = task.header.shard_id;
  LockedShard locked =
      co_await lock_shard_until(*task.index, task.header.start_key, shard_id, ctx.mgr->time(), task.deadline);
  if (locked.state == LockedShard::State::kExpired) {
    std::move(task.ctx).report_err(not_written_in_time());
    co_return;
  }
  if (locked.state != LockedShard::State::kLocked) {
    NUSK_INFO(kTarget, "append_frag_meta(base): can't find shard, maybe is already dismissed, header={:?}",
              debug_fmt::dbg(task.header));
    std::move(task.ctx).report_ok(refused(int32_t(grpc::ErrorCode::ShardNotFound)));
    co_return;
  }
  rt::WriteGuard<ShardInfo>& shard = *locked.record;
  for (const grpc::FragMeta& f : task.frags) {
    if (!f.property) {
      std::move(task.ctx).report_err(Error(fmt::format(
          "append_base_frag_meta: reject fragments for empty property, shard={:?}", debug_fmt::dbg(*shard))));
      co_return;
    }
  }
  // A fragment the shard already holds is not taken twice: the report was
  // repeated after an error answer, or a part was offered again after a
  // split or merge. With nothing left the append is done as it stands.
  {
    std::unordered_set<std::string_view> held;
    held.reserve(shard->manifest.fragments.size());
    for (const auto& e : shard->manifest.fragments) held.insert(e.f.frag_path);
    std::erase_if(task.frags, [&](const grpc::FragMeta& f) { return held.contains(f.frag_path); });
  }
  if (task.frags.empty()) {
    // The check of the append that took them may never have run.
    queue_check_after_append(ctx, *shard, "append_base_frag_meta");
    std::move(task.ctx).report_ok(committed(shard->shard_id));
    co_return;
  }
  uint64_t size = 0;
  for (const grpc::FragMeta& f : task.frags) size += f.property->size;

  ShardInfoUpdate update;
  update.manifest = shard->manifest;
  update.manifest->append_base_fragments(task.frags, {shard->shard_id, shard->seq});
  update.seq = shard->seq + 1;
  update.shard_id = shard->shard_id;
  NUSK_INFO(kTarget, "append_base_frag_meta: start append frag shard_id={}, new_seq={}, frags len={}",
            shard->shard_id, *update.seq, task.frags.size());
  const uint64_t seq_before = shard->seq;
  Status stored = co_await ctx.mgr->update_held_shard("commit_append", *shard, update, task.deadline);
  if (!stored) {
    if (shard->seq != seq_before) queue_check_after_append(ctx, *shard, "append_base_frag_meta");
    std::move(task.ctx).report_err(commit_error(*shard, stored.error()));
    co_return;
  }
  shard->apply_update(std::move(update));
  ShardInfoAppendUpdate record = append_record(*shard, std::move(task.frags));
  queue_check_after_append(ctx, *shard, "append_base_frag_meta");
  shard->stats.on_append(size);
  ctx.mgr->publish_append(*task.index, std::move(record));
  std::move(task.ctx).report_ok(committed(shard->shard_id));
}

awaitable<void> run_check_after_append(ShardTaskRunnerCtx& ctx, shard_task::CheckAfterAppendTask task) {
  const ShardTaskHeader& h = task.header;
  Result<std::pair<fts_index::FTSIndexRef, fts_index::ShardRef>> both =
      co_await ctx.mgr->get_index_and_shard(h.table_id, h.index_id, h.start_key);
  if (!both) {
    NUSK_WARN(kTarget, "{}: failed to find shard, t_{}/i_{}/s_{}, start_key={}, e={}",
              ctx.router.ident(shard_task::label::kAfterAppend), h.table_id, h.index_id, h.shard_id,
              h.start_key, both.error().chain());
    std::move(task.ctx).report_err(std::move(both).error());
    co_return;
  }
  const fts_index::ShardRef& record = both->second;
  const config::ShardConfig& cfg = ctx.mgr->config().shard;
  bool stop = false;
  {
    rt::ReadGuard<ShardInfo> shard = co_await record->read();
    // The check is for the shard of the append: a split or merge since then
    // left another one at its key, which is checked after its own appends.
    if (shard->shard_id != h.shard_id) {
      shard.unlock();
      std::move(task.ctx).report_ok(rt::Unit{});
      co_return;
    }
    std::pair<bool, bool> split = co_await ShardTaskRunner::handle_split(ctx, *shard, false);
    stop = split.second;
  }
  if (stop) {
    std::move(task.ctx).report_ok(rt::Unit{});
    co_return;
  }

  rt::WriteGuard<ShardInfo> shard = co_await record->write();
  // Between the two locks the record may have been merged away or dropped:
  // a compaction recorded on it would run for a shard nobody sees (its
  // store write changes nothing, so no row guard refuses it).
  bool current = co_await both->first->holds(h.start_key, record);
  if (cfg.auto_compaction && current) {
    std::vector<shard_info::CompactionState> scheduled;
    Status s = co_await ctx.mgr->maybe_schedule_compact(*shard, scheduled);
    // Formatted only for a line that is written: this runs after every append.
    auto tail = [&] {
      return s ? fmt::format("count={}, states={:?}", scheduled.size(), debug_fmt::dbg(scheduled))
               : "err=" + s.error().message();
    };
    NUSK_INFO_COMPILED(kTarget, "{}: {}, table_id={}, index_id={}, shard_id={}, start_key={}, {}",
                       ctx.router.ident("compact_sche"), s && !scheduled.empty() ? "OK" : "Rejected",
                       shard->table_id, shard->index_id, shard->shard_id, shard->range.start, tail());
  }
  std::move(task.ctx).report_ok(rt::Unit{});
}

}  // namespace nusk::meta::writer::shard_task_runner
