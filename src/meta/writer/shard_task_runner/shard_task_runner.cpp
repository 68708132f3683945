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

awaitable<LockedShard> lock_found_shard(const fts_index::FTSIndex& index, shard_task::RangeBound start,
                                        fts_index::ShardRef found, std::optional<uint64_t> shard_id) {
  LockedShard out;
  out.ref = std::move(found);
  out.record.emplace(co_await (*out.ref)->write());
  bool current = !shard_id || (*out.record)->shard_id == *shard_id;
  if (current) current = co_await index.holds(start, *out.ref);
  out.state = current ? LockedShard::State::kLocked : LockedShard::State::kReplaced;
  co_return out;
}

awaitable<LockedShard> lock_shard(const fts_index::FTSIndex& index, shard_task::RangeBound start,
                                  std::optional<uint64_t> shard_id) {
  std::optional<fts_index::ShardRef> found = co_await index.get_shard(start);
  if (!found) co_return LockedShard{};
  LockedShard out = co_await lock_found_shard(index, std::move(start), std::move(*found), shard_id);
  co_return out;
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

// A merge changes two shards: it runs with nothing else under way, as do
// the tasks of no single shard.
bool runs_alone(const ShardTask& task) {
  return task.is_hup() || std::holds_alternative<ShardTask::Merge>(task.kind()) || !task.shard_id();
}

// Executes one task of any kind but Hup.
awaitable<void> execute(ShardTaskRunnerCtx& ctx, ShardTask task) {
  ShardTask::Kind& kind = task.kind();
  switch (kind.index()) {
    case 1:
      co_await run_apply_compaction(ctx, std::move(*std::get<ShardTask::ApplyCompaction>(kind)));
      break;
    case 2:
      co_await run_append_delta(ctx, std::move(*std::get<ShardTask::AppendDelta>(kind)));
      break;
    case 3:
      co_await run_append_base(ctx, std::move(*std::get<ShardTask::AppendBase>(kind)));
      break;
    case 4:
      co_await run_check_after_append(ctx, std::move(*std::get<ShardTask::CheckAfterAppend>(kind)));
      break;
    case 5:
      co_await run_need_reschedule(ctx, std::move(*std::get<ShardTask::NeedReschedule>(kind)));
      break;
    case 6:
      co_await run_abort_compaction(ctx, std::move(*std::get<ShardTask::AbortCompaction>(kind)));
      break;
    case 7:
      co_await run_merge(ctx, std::move(*std::get<ShardTask::Merge>(kind)));
      break;
    case 8:
      co_await run_manual_compaction(ctx, std::move(*std::get<ShardTask::ManualCompaction>(kind)));
      break;
    case 9:
      co_await run_resche_orphans(ctx, std::move(*std::get<ShardTask::RescheOrphans>(kind)));
      break;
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
  if (auto* d = std::get_if<ShardTask::AppendDelta>(&task.kind()); d && !(*d)->store_until)
    (*d)->store_until = ctx->mgr->store_deadline();
  if (auto* b = std::get_if<ShardTask::AppendBase>(&task.kind()); b && !(*b)->store_until)
    (*b)->store_until = ctx->mgr->store_deadline();
  std::optional<ShardTask> mine = try_dispatch_to_local_runner(ctx->router, std::move(task));
  if (!mine) co_return false;
  ShardLanes& lanes = ctx->lanes;
  if (!runs_alone(*mine)) {
    const uint64_t shard = *mine->shard_id();
    auto [it, fresh] = lanes.busy.try_emplace(shard);
    if (!fresh) {
      it->second.push_back(std::move(*mine));
      co_return false;
    }
    auto ex = co_await asio::this_coro::executor;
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
