#include "src/meta/writer/shard_task_runner/shard_task_runner.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/meta/writer/shard_task_runner/dispatch.hpp"

namespace nusk::meta::writer::shard_task_runner {

std::string LocalRunnerRouter::ident(std::optional<std::string_view> label) const {
  // In the log lines of every shard task: plain appends.
  std::string name = "Sche[";
  if (is_global()) {
    name += 'G';
  } else {
    name += 'L';
    name += std::to_string(receiver()->id);
  }
  name += ']';
  if (label) name.append("(").append(*label).append(")");
  return name;
}

namespace {

// Whether the record `out` holds is still the one under `start` (and shard
// `shard_id`): its state.
awaitable<void> check_locked(const fts_index::FTSIndex& index, const shard_task::RangeBound& start,
                             LockedShard& out, std::optional<uint64_t> shard_id) {
  bool current = !shard_id || (*out.record)->shard_id == *shard_id;
  if (current) current = co_await index.holds(start, *out.ref);
  out.state = current ? LockedShard::State::kLocked : LockedShard::State::kReplaced;
}

}  // namespace

awaitable<LockedShard> lock_found_shard(const fts_index::FTSIndex& index, shard_task::RangeBound start,
                                        fts_index::ShardRef found, std::optional<uint64_t> shard_id) {
  LockedShard out;
  out.ref = std::move(found);
  out.record.emplace(co_await (*out.ref)->write());
  co_await check_locked(index, start, out, shard_id);
  co_return out;
}

awaitable<LockedShard> lock_shard(const fts_index::FTSIndex& index, shard_task::RangeBound start,
                                  std::optional<uint64_t> shard_id) {
  std::optional<fts_index::ShardRef> found = co_await index.get_shard(start);
  if (!found) co_return LockedShard{};
  LockedShard out = co_await lock_found_shard(index, std::move(start), std::move(*found), shard_id);
  co_return out;
}

awaitable<LockedShard> lock_shard_until(const fts_index::FTSIndex& index, shard_task::RangeBound start,
                                        std::optional<uint64_t> shard_id, rt::TimeRef time,
                                        std::optional<rt::MonoTime> deadline) {
  if (!deadline) {
    LockedShard out = co_await lock_shard(index, std::move(start), shard_id);
    co_return out;
  }
  std::optional<fts_index::ShardRef> found = co_await index.get_shard(start);
  if (!found) co_return LockedShard{};
  LockedShard out;
  out.ref = std::move(*found);
  std::optional<rt::WriteGuard<shard_info::ShardInfo>> held =
      co_await (*out.ref)->write_until(time, *deadline);
  if (!held) {
    out.state = LockedShard::State::kExpired;
    co_return out;
  }
  out.record.emplace(std::move(*held));
  co_await check_locked(index, start, out, shard_id);
  co_return out;
}

Error not_written_in_time() {
  return Error("append_frag_meta: not written, the call's deadline passed while it waited for its shard");
}

void LocalRunnerRouter::fmt_debug(debug_fmt::Formatter& f) const {
  if (const Receiver* r = receiver()) {
    debug_fmt::tuple_writer(f, "Receiver").entry(r->id).finish();
    return;
  }
  auto t = debug_fmt::tuple_writer(f, "Sender");
  t.entry_with([this](debug_fmt::Formatter& g) {
    auto l = debug_fmt::list_writer(g);
    for (size_t i = 0; i < sender()->locals.size(); ++i)
      l.entry_with([](debug_fmt::Formatter& h) { h.write("Sender"); });
    l.finish();
  });
  t.finish();
}

namespace {

namespace asio = boost::asio;

// The loop has ended; with lanes still running, the last of them reports it,
// so that the owner's stop never stops what a task still uses.
void on_runner_exit(std::shared_ptr<ShardTaskRunnerCtx> ctx) {
  if (ctx->lanes.busy.empty()) {
    ctx->mgr->on_runner_exit();
    return;
  }
  ctx->lanes.exit_when_idle = true;
}

// The stop and the tasks of no single shard run with nothing else under
// way. A merge runs in the lane of its left shard: it holds the records of
// its two shards, in key order, so no other shard of the runner waits for
// it, and the right shard's tasks wait for its record.
bool runs_alone(const ShardTask& task) { return task.is_hup() || !task.shard_id(); }

// The deadline of a queued append; none for other tasks.
std::optional<rt::MonoTime> append_deadline(const ShardTask& task) {
  if (const auto* d = std::get_if<ShardTask::AppendDelta>(&task.kind())) return (*d)->deadline;
  if (const auto* b = std::get_if<ShardTask::AppendBase>(&task.kind())) return (*b)->deadline;
  return std::nullopt;
}

void answer_not_written(ShardTask& task) {
  if (auto* d = std::get_if<ShardTask::AppendDelta>(&task.kind())) {
    std::move((*d)->ctx).report_err(not_written_in_time());
  } else if (auto* b = std::get_if<ShardTask::AppendBase>(&task.kind())) {
    std::move((*b)->ctx).report_err(not_written_in_time());
  }
}

// The appends queued in a shard's lane end by their deadlines, whatever the
// task ahead of them waits for (a split's or merge's store call, a worker):
// one timer per lane, at the earliest deadline of its queued appends, takes
// out and answers those whose deadline has come.
void arm_lane_timer(const std::shared_ptr<ShardTaskRunnerCtx>& ctx, const rt::Executor& ex, uint64_t shard,
                    rt::MonoTime at);

void expire_queued(const std::shared_ptr<ShardTaskRunnerCtx>& ctx, const rt::Executor& ex, uint64_t shard) {
  ShardLanes& lanes = ctx->lanes;
  lanes.timed.erase(shard);
  auto it = lanes.busy.find(shard);
  if (it == lanes.busy.end()) return;
  const rt::MonoTime now = ctx->mgr->time()->mono_now();
  std::optional<rt::MonoTime> next;
  std::erase_if(it->second, [&](ShardTask& task) {
    std::optional<rt::MonoTime> deadline = append_deadline(task);
    if (!deadline) return false;
    if (*deadline <= now) {
      answer_not_written(task);
      return true;
    }
    if (!next || *deadline < *next) next = deadline;
    return false;
  });
  if (next) arm_lane_timer(ctx, ex, shard, *next);
}

void arm_lane_timer(const std::shared_ptr<ShardTaskRunnerCtx>& ctx, const rt::Executor& ex, uint64_t shard,
                    rt::MonoTime at) {
  if (!ctx->lanes.timed.insert(shard).second) return;
  std::weak_ptr<ShardTaskRunnerCtx> weak = ctx;
  ctx->mgr->time()->wait_until(at, ex, asio::cancellation_slot(),
                               [weak, ex, shard](boost::system::error_code) {
                                 if (std::shared_ptr<ShardTaskRunnerCtx> c = weak.lock())
                                   expire_queued(c, ex, shard);
                               });
}

// Executes one task of any kind but Hup.
awaitable<void> execute(ShardTaskRunnerCtx& ctx, ShardTask task) {
  ShardTask::Kind& kind = task.kind();
  if (auto* t = std::get_if<ShardTask::ApplyCompaction>(&kind)) {
    co_await run_apply_compaction(ctx, std::move(**t));
  } else if (auto* t = std::get_if<ShardTask::AppendDelta>(&kind)) {
    co_await run_append_delta(ctx, std::move(**t));
  } else if (auto* t = std::get_if<ShardTask::AppendBase>(&kind)) {
    co_await run_append_base(ctx, std::move(**t));
  } else if (auto* t = std::get_if<ShardTask::CheckAfterAppend>(&kind)) {
    co_await run_check_after_append(ctx, std::move(**t));
  } else if (auto* t = std::get_if<ShardTask::NeedReschedule>(&kind)) {
    co_await run_need_reschedule(ctx, std::move(**t));
  } else if (auto* t = std::get_if<ShardTask::AbortCompaction>(&kind)) {
    co_await run_abort_compaction(ctx, std::move(**t));
  } else if (auto* t = std::get_if<ShardTask::Merge>(&kind)) {
    co_await run_merge(ctx, std::move(**t));
  } else if (auto* t = std::get_if<ShardTask::ManualCompaction>(&kind)) {
    co_await run_manual_compaction(ctx, std::move(**t));
  } else if (auto* t = std::get_if<ShardTask::RescheOrphans>(&kind)) {
    co_await run_resche_orphans(ctx, std::move(**t));
  }
}

// Delta appends of one shard queued behind each other are committed in one
// row update: one shard is otherwise bound by the latency of one commit.
constexpr size_t kMaxDeltaBatch = 32;

bool joins_batch(const shard_task::AppendDeltaTask& first, const ShardTask& next) {
  const auto* d = std::get_if<ShardTask::AppendDelta>(&next.kind());
  return d && (*d)->index == first.index && (*d)->header.start_key == first.header.start_key;
}

// Runs `task`, a delta append together with the delta appends queued right
// behind it (a task of another kind ends the batch and stays queued).
awaitable<void> execute_front(ShardTaskRunnerCtx& ctx, std::deque<ShardTask>& queued, ShardTask task) {
  auto* first = std::get_if<ShardTask::AppendDelta>(&task.kind());
  if (!first || queued.empty() || !joins_batch(**first, queued.front())) {
    co_await execute(ctx, std::move(task));
    co_return;
  }
  std::vector<shard_task::AppendDeltaTask> batch;
  batch.push_back(std::move(**first));
  while (batch.size() < kMaxDeltaBatch && !queued.empty() && joins_batch(batch.front(), queued.front())) {
    batch.push_back(std::move(*std::get<ShardTask::AppendDelta>(queued.front().kind())));
    queued.pop_front();
  }
  co_await run_append_deltas(ctx, std::move(batch));
}

// Runs `task` and then the tasks of its shard queued behind it, in order.
awaitable<void> run_lane(std::shared_ptr<ShardTaskRunnerCtx> ctx, uint64_t shard, ShardTask task) {
  ShardLanes& lanes = ctx->lanes;
  for (;;) {
    // The lane stays in the map (and its queue in place) until it ends.
    co_await execute_front(*ctx, lanes.busy.find(shard)->second, std::move(task));
    auto it = lanes.busy.find(shard);
    if (it->second.empty()) {
      lanes.busy.erase(it);
      break;
    }
    task = std::move(it->second.front());
    it->second.pop_front();
  }
  if (!lanes.busy.empty()) co_return;
  if (lanes.idle) {
    rt::OneshotSender<> idle = std::move(*lanes.idle);
    lanes.idle.reset();
    idle.send(rt::Unit{});
  }
  if (lanes.exit_when_idle) {
    lanes.exit_when_idle = false;
    ctx->mgr->on_runner_exit();
  }
}

}  // namespace

std::pair<util::BgRunner, util::ContextSender<ShardTaskRunnerCtx>> ShardTaskRunner::start_loop(
    const rt::Executor& ex, rt::Receiver<ShardTask> rx, const LocalRunnerRouter& router) {
  std::string name = router.ident();
  auto build = [&rx, &name](util::ContextReceiver<ShardTaskRunnerCtx> ctx_rx, util::QuitReceiver quit_rx) {
    return util::BgRunner::wrapper(name, std::move(ctx_rx), std::move(quit_rx), std::move(rx),
                                   &ShardTaskRunner::handle_task, &on_runner_exit);
  };
  return util::BgRunner::with_context<ShardTaskRunnerCtx>(ex, name, build);
}

ShardTaskRunner::ShardTaskRunner(const rt::Executor& ex, rt::Receiver<ShardTask> rx, LocalRunnerRouter router)
    : ShardTaskRunner(start_loop(ex, std::move(rx), router), std::move(router)) {}

ShardTaskRunner::ShardTaskRunner(std::pair<util::BgRunner, util::ContextSender<ShardTaskRunnerCtx>> loop,
                                 LocalRunnerRouter router)
    : bg_(std::move(loop.first)), router_(std::move(router)), ctx_tx_(std::move(loop.second)) {}

bool ShardTaskRunner::start(std::shared_ptr<ShardTaskRunnerCtx> ctx) {
  if (!ctx_tx_) return false;
  util::ContextSender<ShardTaskRunnerCtx> tx = std::move(*ctx_tx_);
  ctx_tx_.reset();
  return tx.send(std::move(ctx));
}

std::optional<ShardTask> ShardTaskRunner::try_dispatch_to_local_runner(const LocalRunnerRouter& router,
                                                                       ShardTask task) {
  const LocalRunnerRouter::Sender* global = router.sender();
  if (!global || global->locals.empty()) return task;
  std::optional<size_t> i = task.get_local_id(global->locals.size());
  if (!i) return task;
  if (!global->locals[*i].send(std::move(task))) {
    // The task (and with it its reply channel) is gone: a waiting sender sees
    // its channel closed.
    NUSK_WARN(kTarget, "dispatch: failed to dispath to {}, SendError {{ .. }}", *i);
  }
  return std::nullopt;
}

awaitable<bool> ShardTaskRunner::handle_task(std::shared_ptr<ShardTaskRunnerCtx> ctx, ShardTask task) {
  // An append's deadline runs from here, its wait in its shard's queue
  // included.
  if (auto* d = std::get_if<ShardTask::AppendDelta>(&task.kind()); d && !(*d)->deadline)
    (*d)->deadline = ctx->mgr->deadline();
  if (auto* b = std::get_if<ShardTask::AppendBase>(&task.kind()); b && !(*b)->deadline)
    (*b)->deadline = ctx->mgr->deadline();
  std::optional<ShardTask> mine = try_dispatch_to_local_runner(ctx->router, std::move(task));
  if (!mine) co_return false;
  ShardLanes& lanes = ctx->lanes;
  if (!runs_alone(*mine)) {
    const uint64_t shard = *mine->shard_id();
    auto [it, fresh] = lanes.busy.try_emplace(shard);
    auto ex = co_await asio::this_coro::executor;
    if (!fresh) {
      std::optional<rt::MonoTime> deadline = append_deadline(*mine);
      it->second.push_back(std::move(*mine));
      if (deadline) arm_lane_timer(ctx, ex, shard, *deadline);
      co_return false;
    }
    asio::co_spawn(ex, run_lane(ctx, shard, std::move(*mine)), asio::detached);
    co_return false;
  }
  if (!lanes.busy.empty()) {
    auto [idle_tx, idle_rx] = rt::oneshot<>();
    lanes.idle = std::move(idle_tx);
    std::optional<rt::Unit> idle = co_await idle_rx.recv();
    (void)idle;
  }
  if (!mine->is_hup()) {
    co_await execute(*ctx, std::move(*mine));
    co_return false;
  }
  NUSK_INFO(kTarget, "{}: runner hup", ctx->router.ident("hup"));
  if (const LocalRunnerRouter::Sender* global = ctx->router.sender()) {
    // A local runner that has already ended is skipped.
    for (const rt::Sender<ShardTask>& local : global->locals) local.send(ShardTask(ShardTask::Hup{}));
  }
  co_return true;
}

}  // namespace nusk::meta::writer::shard_task_runner
