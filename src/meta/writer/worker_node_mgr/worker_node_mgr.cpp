/*
 * Keeps the registry of worker nodes, routes tasks to the proxy that serves each address, and
 * drops workers that fall silent. Shard and compaction tasks are queued to one runner, which looks
 * the proxy up and passes them on; heartbeats go straight to the proxy, and import builds run as
 * coroutines of their own beside the runner. A health checker loop, fed through a command channel,
 * removes workers past their timeout and hands their shards back to the shard task queue. The
 * registry's async lock orders registration, removal and shutdown, while small mutexes guard the
 * removal hook, the import call counts and the list of proxies still stopping. After stop(),
 * stopped() turns true once the runner, the checker, the import dispatches and the retired proxies
 * have all ended.
 */
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"

#include <fmt/format.h>

#include <utility>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"
#include "src/meta/node_addr.hpp"

namespace nusk::meta::writer::worker_node_mgr {

using debug_fmt::dbg;
using worker_node_task::AddCompactionTask;
using worker_node_task::ModifyShardTask;
using worker_node_task::UnitTaskCtx;

// --- HealthCheckMgr ---------------------------------------------------------

void HealthCheckMgr::add(const std::string& addr, rt::WallTime now) {
  // times_ maps an address to its last sign of life, and order_ holds the same pairs sorted by
  // time, oldest first. The two must agree: one pair in order_ for each address in times_, with
  // the same time.
  auto [it, inserted] = times_.try_emplace(addr, now);
  if (!inserted) {
    // The pair is found by its old time, so it has to go before that time is overwritten. A stale
    // pair left behind would later expire a worker that is still beating.
    order_.erase({it->second, addr});
    it->second = now;
  }
  order_.insert({now, addr});
}

// Unlike add, this ignores an address it does not hold, so a late update for a worker already
// expired does not bring it back.
void HealthCheckMgr::update(const std::string& addr, rt::WallTime now) {
  auto it = times_.find(addr);
  if (it == times_.end()) return;
  order_.erase({it->second, addr});
  it->second = now;
  order_.insert({now, addr});
}

// Rebuilds order_ from scratch, since each key in it contains the time that changes here.
void HealthCheckMgr::update_all(rt::WallTime now) {
  order_.clear();
  for (auto& [addr, t] : times_) {
    t = now;
    order_.insert({now, addr});
  }
}

// Removes and returns the addresses silent for more than timeout_ms. The walk goes from the oldest
// pair and stops at the first one young enough. With a timeout of 1000 and ages of 1500, 1001 and
// 1000 ms, the first two are returned and the third stays, because the age must exceed the limit.
std::vector<std::string> HealthCheckMgr::get_all_timeout(uint64_t timeout_ms, rt::WallTime now) {
  std::vector<std::string> out;
  while (!order_.empty()) {
    const auto& [t, addr] = *order_.begin();
    // A time later than now, as after the wall clock was set back, counts as age 0; the unsigned
    // cast would otherwise turn a negative age into a huge one and expire the worker.
    uint64_t age =
        now > t ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count()) : 0;
    if (age <= timeout_ms) break;
    out.push_back(addr);
    // addr refers into the first element of order_, so the erase from order_ has to come last.
    times_.erase(addr);
    order_.erase(order_.begin());
  }
  return out;
}

// --- WorkerNodeMgr ----------------------------------------------------------

WorkerNodeMgr::WorkerNodeMgr(rt::Sender<shard_task::ShardTask> shard_task_sender,
                             rt::Sender<WorkerNodeTask> task_sender,
                             rt::Sender<HealthCheckerCommands> health_checker_sender,
                             config::MetaServiceConfig config, WorkerNodeDeps deps)
    : config_(std::move(config)),
      deps_(std::move(deps)),
      shard_task_sender_(std::move(shard_task_sender)),
      aborter_(worker_node_meta::compaction_aborter(shard_task_sender_, deps_.time)),
      task_sender_(std::move(task_sender)),
      health_checker_sender_(std::move(health_checker_sender)) {}

// Builds the manager together with its two background runners. The runners come first and wait on
// a context channel, because the manager needs the checker's sender and the runners need the
// finished manager.
std::shared_ptr<WorkerNodeMgr> WorkerNodeMgr::create(rt::Sender<shard_task::ShardTask> shard_task_sender,
                                                     rt::Sender<WorkerNodeTask> task_sender,
                                                     rt::Receiver<WorkerNodeTask> task_rx,
                                                     config::MetaServiceConfig config, WorkerNodeDeps deps) {
  auto on_exit = [](std::shared_ptr<WorkerNodeMgr> self) { self->mark_stopped(); };
  std::string name = "WorkerNodeMgr";
  // Both build lambdas capture locals by reference and move the receivers out, so each may be
  // called just once and not after create returns.
  auto build = [&name, &task_rx, &on_exit](util::ContextReceiver<WorkerNodeMgr> ctx_rx,
                                           util::QuitReceiver quit_rx) {
    return util::BgRunner::wrapper(name, std::move(ctx_rx), std::move(quit_rx), std::move(task_rx),
                                   &WorkerNodeMgr::handle_task, on_exit);
  };
  auto [runner, ctx_tx] = util::BgRunner::with_context<WorkerNodeMgr>(deps.ex, name, build);
  auto [hc_tx, hc_rx] = rt::unbounded_channel<HealthCheckerCommands>();
  auto build_hc = [&hc_rx](util::ContextReceiver<WorkerNodeMgr> ctx_rx, util::QuitReceiver quit_rx) {
    return health_checker(std::move(ctx_rx), std::move(quit_rx), std::move(hc_rx));
  };
  auto [hc_runner, hc_ctx_tx] =
      util::BgRunner::with_context<WorkerNodeMgr>(deps.ex, "HealthChecker", build_hc);
  // deps is moved away here, so the uses of deps.ex above must stay ahead of this line.
  auto self = std::make_shared<WorkerNodeMgr>(std::move(shard_task_sender), std::move(task_sender),
                                              std::move(hc_tx), std::move(config), std::move(deps));
  self->runner_.emplace(std::move(runner));
  self->health_checker_.emplace(std::move(hc_runner));
  // The runners are stored in the manager before it is handed to them; from this point tasks may
  // run on it concurrently.
  ctx_tx.send(self);
  hc_ctx_tx.send(self);
  return self;
}

// May be polled from outside while shutdown goes on. The checker's flag is read before the list of
// stopping proxies, so the proxies that its removals retired are already in the list when it is
// walked.
bool WorkerNodeMgr::stopped() const {
  if (!stopped_.load() || !health_checker_ended_.load() || pending_imports_.load() != 0) return false;
  std::lock_guard lk(stopping_mu_);
  for (const auto& node : stopping_nodes_)
    if (!node->stopped()) return false;
  return true;
}

// Keeps a proxy that left service until it has stopped, so that stopped() can ask it. Those that
// ended earlier are dropped first, which keeps the list from growing with each removal.
void WorkerNodeMgr::retire(WorkerNodeMetaRef node) {
  std::lock_guard lk(stopping_mu_);
  std::erase_if(stopping_nodes_, [](const WorkerNodeMetaRef& n) { return n->stopped(); });
  stopping_nodes_.push_back(std::move(node));
}

void WorkerNodeMgr::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "WorkerNodeMgr").field("stopped", stopped_.load()).finish();
}

// Only queues the two messages and returns; the work behind them ends later, which stopped()
// reports.
void WorkerNodeMgr::stop() {
  task_sender_.send(WorkerNodeTask(WorkerNodeTask::Hup{}));
  health_checker_sender_.send(HealthCheckerCommands{HealthCheckerCommands::Kind::Close, {}});
}

// The nodes are kept under the one spelling of their addresses (the
// heartbeats and the restore give it): an address spelt otherwise (a stored
// shard writer of an earlier spelling, a report that writes the address as
// its node did before) finds its node through that spelling.
awaitable<WorkerNodeMetaRef> WorkerNodeMgr::get_worker_node(const std::string& addr) const {
  auto guard = co_await worker_nodes_.read();
  auto it = guard->find(addr);
  if (it == guard->end()) it = guard->find(canonical_node_addr(addr));
  // The ref is copied out under the read lock, which is released on return, so the node may leave
  // the registry before the caller uses it.
  co_return it == guard->end() ? nullptr : it->second;
}

// Finds or registers the worker. The write lock is held from lookup to insertion, so two calls for
// one address end with the same proxy. A known worker is returned even when the manager is closing
// or the registry is full, and its status argument is then ignored.
awaitable<Result<WorkerNodeMetaRef>> WorkerNodeMgr::create_worker_node(
    std::optional<grpc::WorkerNodeStatus> status, std::string addr) {
  addr = canonical_node_addr(addr);
  auto guard = co_await worker_nodes_.write();
  auto it = guard->find(addr);
  if (it != guard->end()) co_return it->second;
  // closing_ is set under this same write lock while the proxies to stop are listed, so no proxy
  // can slip in after that list was taken.
  if (closing_) co_return std::unexpected(Error("worker node manager stopped"));
  if (guard->size() >= kMaxWorkerNodes) {
    NUSK_WARN(kTarget, "create_worker_node: refused {}: {} worker nodes are registered already", addr,
              kMaxWorkerNodes);
    co_return std::unexpected(Error(fmt::format("too many worker nodes, limit={}", kMaxWorkerNodes)));
  }
  NUSK_INFO(kTarget, "create_worker_node: worker node registering {}", addr);
  grpc::WorkerNodeStatus s = status.value_or(grpc::WorkerNodeStatus{});
  WorkerNodeMetaRef node =
      WorkerNodeMeta::create(addr, s.cpu_usage, s.memory_usage, health_checker_sender_, deps_);
  // Sent before the insertion because addr is moved into the registry on the next line. A removal
  // cannot overtake it, as it needs the write lock held here.
  health_checker_sender_.send(HealthCheckerCommands{HealthCheckerCommands::Kind::Add, addr});
  guard->emplace(std::move(addr), node);
  // Shards without a live writer (none registered when they were placed,
  // or theirs left) can now get one.
  if (!orphan_look_queued_->exchange(true)) {
    // The shared flag folds a burst of registrations into one look: while it is set, further new
    // workers queue nothing. It travels with the task as well as staying here.
    shard_task::RescheOrphansTask look{
        shard_task::UnitCtx(deps_.time, std::nullopt, shard_task::label::kResche), orphan_look_queued_};
    // If the queue refuses the task, the flag is cleared again; left set, it would keep later
    // registrations from asking for a look.
    if (!shard_task_sender_.send(shard_task::ShardTask(std::move(look)))) orphan_look_queued_->store(false);
  }
  co_return node;
}

awaitable<bool> WorkerNodeMgr::is_worker_registered(std::string addr) {
  if (addr.empty()) co_return false;
  auto guard = co_await worker_nodes_.read();
  co_return guard->contains(addr) || guard->contains(canonical_node_addr(addr));
}

// Asks the proxy's own schedule. An unregistered worker holds nothing, so the answer is then
// false.
awaitable<bool> WorkerNodeMgr::holds_shard(std::string addr, uint64_t shard_id) {
  WorkerNodeMetaRef node = co_await get_worker_node(addr);
  if (!node) co_return false;
  std::optional<worker_node_meta::ShardSchedule> entry = co_await node->get_shard_schedule(shard_id);
  co_return entry.has_value();
}

awaitable<std::optional<std::string>> WorkerNodeMgr::select_worker_node_addr() {
  auto guard = co_await worker_nodes_.read();
  if (guard->empty()) co_return std::nullopt;
  // The counter is atomic because several readers may hold the lock at once, and it is shared with
  // the import selection. A counter of 7 with 3 workers gives index 1. When workers come or go the
  // rotation shifts, so an even spread is approximate.
  size_t i = round_robin_.fetch_add(1) % guard->size();
  auto it = guard->begin();
  std::advance(it, i);
  co_return it->first;
}

// Folds the three outcomes into one status: an answer of success, an answer with an error, and a
// channel closed without an answer. The last is what the sender sees when its task is dropped, for
// example during shutdown.
awaitable<Status> WorkerNodeMgr::wait_reply(rt::OneshotReceiver<Result<rt::Unit>> rx) {
  std::optional<Result<rt::Unit>> got = co_await rx.recv();
  if (!got) co_return std::unexpected(Error("reply channel closed"));
  if (!*got) co_return std::unexpected(std::move(*got).error());
  co_return Status{};
}

// The address travels in the task's context, and the runner picks the proxy by it. The caller is
// suspended until the task is answered or dropped.
awaitable<Status> WorkerNodeMgr::send_modify_shard(
    std::string addr, std::vector<worker_node_task::ModifyShardTaskAdd> adds,
    std::vector<worker_node_task::ModifyShardTaskRemove> removes) {
  auto [ctx, rx] = UnitTaskCtx::with_reply(std::move(addr));
  task_sender_.send(WorkerNodeTask(ModifyShardTask{std::move(ctx), std::move(adds), std::move(removes)}));
  co_return co_await wait_reply(std::move(rx));
}

// The task is routed to the shard's writer, not to the worker named in the compaction state.
awaitable<Status> WorkerNodeMgr::send_add_compaction(const shard_info::ShardInfo& shard,
                                                     const worker_node_task::CompactionState& compaction) {
  auto [ctx, rx] = UnitTaskCtx::with_reply(shard.writer);
  auto work = std::make_shared<worker_node_task::CompactionWork>(compaction);
  task_sender_.send(WorkerNodeTask(AddCompactionTask{
      std::move(ctx), shard.get_header(), compaction.get_compaction_state_key(), std::move(work)}));
  co_return co_await wait_reply(std::move(rx));
}

awaitable<Status> WorkerNodeMgr::send_create_worker_node(std::string addr) {
  auto [ctx, rx] = UnitTaskCtx::with_reply(std::move(addr));
  task_sender_.send(WorkerNodeTask(worker_node_task::CreateWorkerNodeTask{std::nullopt, std::move(ctx)}));
  co_return co_await wait_reply(std::move(rx));
}

// Refusals come back as a successful result with a non-zero style status in the response, so the
// worker receives an answer it can read; an error result means that the proxy dropped the request
// without a reply.
awaitable<Result<grpc::WorkerNodeHeartbeatResponse>> WorkerNodeMgr::report_worker_node_status(
    grpc::WorkerNodeHeartbeatRequest req) {
  grpc::WorkerNodeHeartbeatResponse refused;
  if (!req.status) {
    // Registering nothing and answering success would leave the worker
    // believing it is known: nothing to add or remove, and a failure.
    refused.status = kNoStatus;
    co_return refused;
  }
  // Every heartbeat passes through here, so the first one registers the worker, and a worker
  // removed for silence is registered anew when it beats again.
  Result<WorkerNodeMetaRef> node = co_await create_worker_node(req.status, req.addr);
  if (!node) {
    // Stands for each failure of the registration, which includes a manager that is closing as
    // well as a full registry.
    refused.status = kRegistryFull;
    co_return refused;
  }
  // The reply context takes its address from req before req is moved into the task below.
  auto [ctx, rx] = worker_node_task::HeartbeatCtx::with_reply(req.addr);
  (*node)->send_wn_task(
      WorkerNodeTask(worker_node_task::HeartbeatTask{std::move(req), std::move(ctx), aborter_}));
  std::optional<Result<grpc::WorkerNodeHeartbeatResponse>> got = co_await rx.recv();
  if (!got) co_return std::unexpected(Error("reply channel closed"));
  co_return std::move(*got);
}

// Takes the worker out and gives back what it held. The write lock stays held to the end, across
// the awaits, so a worker coming back at the same address is registered only after its old shards
// and compactions were handed off.
awaitable<void> WorkerNodeMgr::remove_worker_node(std::string addr, std::string_view reason) {
  NUSK_INFO(kTarget, "remove_worker_node={}, reason {}", addr, reason);
  auto guard = co_await worker_nodes_.write();
  // The lookup is exact, with no second try by canonical spelling, so the caller must pass the
  // address as the registry holds it. The health checker does, since it was given that spelling at
  // registration.
  auto it = guard->find(addr);
  // Removing an unknown or already removed worker does nothing, and the hook is not called a
  // second time.
  if (it == guard->end()) co_return;
  WorkerNodeMetaRef node = std::move(it->second);
  guard->erase(it);
  {
    // Under the registry's lock: a hand-over to a worker registered again at
    // this address comes after, and is not given back.
    std::lock_guard lk(removed_hook_mu_);
    // The hook runs with both the registry's write lock and its own mutex held, so it must be
    // brief and must not come back to set_worker_removed_hook or wait for the registry.
    if (removed_hook_) removed_hook_(addr);
  }
  std::vector<shard_task::ShardTaskHeader> headers = co_await node->destroy();
  for (auto& h : headers) {
    shard_task::NeedRescheduleTask t{
        shard_task::UnitCtx(deps_.time, std::nullopt, shard_task::label::kResche), std::move(h)};
    // A failed send is logged and the loop goes on, so the remaining shards and the compactions
    // below are still handled.
    if (!shard_task_sender_.send(shard_task::ShardTask(std::move(t))))
      NUSK_ERROR(kTarget, "remove_worker_node: send remove worker node message error SendError {{ .. }}");
  }
  co_await node->abort_all_compactions(*aborter_);
  // Nothing else would ever end the removed proxy's runner.
  node->send_wn_task(WorkerNodeTask(WorkerNodeTask::Hup{}));
  retire(std::move(node));
}

// With the worker gone, a task that adds shards must fail, because nobody will take them, and its
// removals fail along with it. A task with removals alone succeeds, since a worker that is not
// there has nothing left to remove.
awaitable<void> WorkerNodeMgr::forward(ModifyShardTask task) {
  WorkerNodeMetaRef node = co_await get_worker_node(task.ctx.addr);
  if (node) {
    node->send_wn_task(WorkerNodeTask(std::move(task)));
  } else if (!task.adds.empty()) {
    std::string addr = task.ctx.addr;
    std::move(task.ctx).report_error(
        Error(fmt::format("handle_task(WorkerNodeTask): failed to get worker, addr={:?}", dbg(addr))));
  } else {
    NUSK_INFO(kTarget, "remove shard from a non-existing work node, maybe already removed={}", task.ctx.addr);
    std::move(task.ctx).report_ok();
  }
}

// A compaction has no harmless outcome without its worker, so an unknown address is reported as an
// error.
awaitable<void> WorkerNodeMgr::forward(AddCompactionTask task) {
  WorkerNodeMetaRef node = co_await get_worker_node(task.ctx.addr);
  if (node) {
    node->send_wn_task(WorkerNodeTask(std::move(task)));
    co_return;
  }
  std::string text =
      fmt::format("handle_task(AddCompaction): failed to get worker, shard={:?}", dbg(task.header));
  std::move(task.ctx).report_error(Error(std::move(text)));
}

// Returns true to end the runner, which happens on Hup alone, and false to go on with the next
// task. What is awaited here holds up the tasks queued behind it.
awaitable<bool> WorkerNodeMgr::handle_task(std::shared_ptr<WorkerNodeMgr> self, WorkerNodeTask task) {
  WorkerNodeTask::Kind& kind = task.kind();
  if (std::holds_alternative<WorkerNodeTask::Hup>(kind)) {
    NUSK_INFO(kTarget, "WorkerNodeMgr: hup");
    // Every proxy's runner ends with the manager's: none keeps calling its
    // worker after the stop sequence went on to the pools.
    std::vector<WorkerNodeMetaRef> nodes;
    {
      auto guard = co_await self->worker_nodes_.write();
      // Flag and snapshot are taken under one write lock: a registration either finished before
      // and is in nodes, or finds the flag set and is refused.
      self->closing_ = true;
      for (const auto& [addr, node] : *guard) nodes.push_back(node);
    }
    for (auto& node : nodes) {
      node->send_wn_task(WorkerNodeTask(WorkerNodeTask::Hup{}));
      self->retire(std::move(node));
    }
    // An import dispatch may be waiting for a worker that does not answer:
    // it ends at its current wait and its sender sees the reply channel
    // closed.
    {
      std::lock_guard lk(self->stopping_mu_);
      // Aborting does not lower pending_imports_ itself; that happens as each coroutine unwinds,
      // so stopped() still waits for them.
      for (const auto& task : self->imports_) task.abort();
      self->imports_.clear();
    }
    co_return true;
  }
  if (auto* m = std::get_if<ModifyShardTask>(&kind)) {
    co_await self->forward(std::move(*m));
  } else if (auto* c = std::get_if<AddCompactionTask>(&kind)) {
    co_await self->forward(std::move(*c));
  } else if (auto* cw = std::get_if<worker_node_task::CreateWorkerNodeTask>(&kind)) {
    std::string addr = cw->ctx.addr;
    Result<WorkerNodeMetaRef> node = co_await self->create_worker_node(cw->status, std::move(addr));
    if (node) {
      std::move(cw->ctx).report_ok();
    } else {
      std::move(cw->ctx).report_error(std::move(node).error());
    }
  } else if (auto* adopt = std::get_if<worker_node_task::AdoptImportTask>(&kind)) {
    std::string addr = adopt->ctx.addr;
    // Adoption sends the worker nothing: it only confirms that the recorded holder is registered,
    // and otherwise returns an error to the sender.
    bool recorded = co_await self->is_worker_registered(std::move(addr));
    if (recorded) {
      std::move(adopt->ctx).report_ok();
    } else {
      std::string text = fmt::format("handle_task(AdoptImportTask): worker node {:?} is not registered",
                                     dbg(adopt->ctx.addr));
      std::move(adopt->ctx).report_error(Error(std::move(text)));
    }
  } else if (auto* imp = std::get_if<worker_node_task::AddImportFragBuildTask>(&kind)) {
    // Runs beside the runner: a worker that cannot be reached must not hold
    // up the shard and compaction tasks of every other worker.
    ++self->pending_imports_;
    // The count was raised before the spawn, so stopped() cannot read zero between the launch and
    // the coroutine's first step.
    rt::TaskHandle<void> task = rt::spawn(self->deps_.ex, dispatch_import(self, std::move(*imp)));
    {
      std::lock_guard lk(self->stopping_mu_);
      // Handles of finished dispatches are dropped at each new one, so the list does not grow
      // without end.
      std::erase_if(self->imports_, [](const rt::TaskHandle<void>& t) { return t.is_finished(); });
      self->imports_.push_back(std::move(task));
    }
  }
  // Heartbeat and UpdateShard belong to proxies: dropped, the sender sees
  // the reply channel closed.
  co_return false;
}

// A removal calls the hook under this same mutex, so once this returns the previous hook is no
// longer running.
void WorkerNodeMgr::set_worker_removed_hook(worker_node_task::WorkerRemovedHook hook) {
  std::lock_guard lk(removed_hook_mu_);
  removed_hook_ = std::move(hook);
}

// Picks a worker and counts a call against it in one step, so dispatches running at the same time
// see each other's choice. The caller must give the count back with end_import_call. No await
// happens while the mutex is held.
awaitable<WorkerNodeMetaRef> WorkerNodeMgr::select_import_worker() {
  auto guard = co_await worker_nodes_.read();
  if (guard->empty()) co_return nullptr;
  size_t n = guard->size();
  size_t start = round_robin_.fetch_add(1) % n;
  std::lock_guard lk(import_calls_mu_);
  // The worker with the fewest import calls under way, the first in
  // rotation from `start` among equals.
  WorkerNodeMetaRef chosen;
  std::pair<size_t, size_t> best{SIZE_MAX, SIZE_MAX};  // (calls, distance from start)
  size_t i = 0;
  for (const auto& [addr, node] : *guard) {
    auto calls = import_calls_.find(addr);
    // Pairs compare by calls first, then by distance. n is added before start is subtracted to
    // keep the unsigned value from wrapping. With 3 workers and start 1 the distances are 2, 0 and
    // 1; if their calls are 1, 1 and 0, the third wins with (0, 1).
    std::pair<size_t, size_t> rank{calls == import_calls_.end() ? 0 : calls->second, (i + n - start) % n};
    if (rank < best) {
      best = rank;
      chosen = node;
    }
    ++i;
  }
  // chosen is set by now: the registry is not empty, and any real rank is below the initial one.
  ++import_calls_[chosen->addr()];
  co_return chosen;
}

void WorkerNodeMgr::end_import_call(const std::string& addr) {
  std::lock_guard lk(import_calls_mu_);
  auto it = import_calls_.find(addr);
  // An entry that reaches zero is erased, so addresses of departed workers do not pile up, and a
  // missing entry reads as zero calls.
  if (it != import_calls_.end() && --it->second == 0) import_calls_.erase(it);
}

// Carries one import build from the choice of a worker to the answer for the sender. The self
// parameter keeps the manager alive for the whole run, and the two guards below undo their counts
// on each way out, abort included.
awaitable<void> WorkerNodeMgr::dispatch_import(std::shared_ptr<WorkerNodeMgr> self,
                                               worker_node_task::AddImportFragBuildTask imp) {
  // Declared first and so destroyed last: the import call is already given back when
  // pending_imports_ drops and stopped() may turn true.
  struct Done {
    WorkerNodeMgr* m;
    ~Done() { --m->pending_imports_; }
  } done{self.get()};
  const import::Task& task = imp.task;
  WorkerNodeMetaRef node = co_await self->select_import_worker();
  if (!node) {
    NUSK_ERROR(kTarget, "handle_task(AddImportFragBuildTask): no available worker node, import_task={:?} ",
               dbg(task));
    std::move(imp.ctx).report_error(Error("no available worker node"));
    co_return;
  }
  // Holds its own copy of the address, which the rest of the function refers to.
  struct CallEnd {
    WorkerNodeMgr* m;
    std::string addr;
    ~CallEnd() { m->end_import_call(addr); }
  } call_end{self.get(), node->addr()};
  const std::string& addr = call_end.addr;
  if (imp.stamp_worker) {
    // The holder is recorded before the request goes out, so that a restart
    // of this instance finds the worker that may be building the task.
    boost::asio::awaitable<Status> stamping = imp.stamp_worker(addr);
    Status stamped = co_await std::move(stamping);
    if (!stamped) {
      NUSK_ERROR(
          kTarget,
          "handle_task(AddImportFragBuildTask): failed to record the worker, import_task={:?} addr={:?} "
          "err={}",
          dbg(task), dbg(addr), stamped.error().message());
      // Without the record the request is not sent, so the sender can safely treat the task as not
      // handed over.
      std::move(imp.ctx).report_error(std::move(stamped).error());
      co_return;
    }
  }
  // Taken, or perhaps taken: the task stays with the worker (handing it to
  // another could build it twice) until it reports the task or is removed;
  // the sender keeps that record.
  ImportWriteOutcome out = co_await self->notify_import_frag_build(node, task);
  Status& st = out.status;
  // Tested before the plain failure below, because an unknown outcome carries a failed status too
  // and would otherwise be reported as an error, inviting a second dispatch.
  if (out.delivery == ImportDelivery::Unknown) {
    NUSK_ERROR(
        kTarget,
        "handle_task(AddImportFragBuildTask): failed to notify worker, import_task={:?} addr={:?} err={}, "
        "the outcome is unknown: the task stays with the worker until it reports the task or is removed",
        dbg(task), dbg(addr), st.error().message());
    std::move(imp.ctx).report_ok();
    co_return;
  }
  if (!st) {
    NUSK_ERROR(
        kTarget,
        "handle_task(AddImportFragBuildTask): failed to notify worker, import_task={:?} addr={:?} err={}",
        dbg(task), dbg(addr), st.error().message());
    std::move(imp.ctx).report_error(std::move(st).error());
    co_return;
  }
  NUSK_INFO(kTarget,
            "handle_task(AddImportFragBuildTask): notified the worker node, import_task={:?} addr={:?}",
            dbg(task), dbg(addr));
  std::move(imp.ctx).report_ok();
}

namespace {

// Whether a failed ImportWrite may still have reached the worker: the call
// was sent (or may have been) and no answer of the worker says it was not
// taken. A channel that was not ready never sent the call.
bool may_have_reached(const platform::grpc::RpcStatus& s) {
  using platform::grpc::Code;
  // This code covers both cases, so the message decides. The prefix must match the text the client
  // puts on a channel that was not ready; if that text changes, unsent calls would count as
  // possibly delivered.
  if (s.is(Code::Unknown)) return !s.message.starts_with("Service was not ready: ");
  // The codes not listed count as a refusal. ResourceExhausted, for instance, gives false, while
  // DeadlineExceeded gives true because the worker may have begun before the time ran out.
  return s.is(Code::Cancelled) || s.is(Code::DeadlineExceeded) || s.is(Code::Aborted) ||
         s.is(Code::Internal) || s.is(Code::Unavailable) || s.is(Code::DataLoss);
}

}  // namespace

// Sends the request and sorts the result into taken, refused or unknown. task is held by reference
// across the awaits, so the caller must keep it alive until this ends.
awaitable<ImportWriteOutcome> WorkerNodeMgr::notify_import_frag_build(WorkerNodeMetaRef node,
                                                                      const import::Task& task) {
  const import::TaskParams& p = task.parameters;
  std::string path = fmt::format("t_{}/i_{}/import/{}/frags", p.table_id, p.index_id, p.job_id);
  const auto& s3 = config_.s3;
  grpc::ImportWriteRequest req;
  req.task_id = task.task_id;
  req.table_id = p.table_id;
  req.index_id = p.index_id;
  req.storage_uri = p.location;
  req.output_uri = s3.prefix.empty() ? fmt::format("s3://{}/{}", s3.bucket, path)
                                     : fmt::format("s3://{}/{}/{}", s3.bucket, s3.prefix, path);
  // Without a client no request went out, so the failure is a plain refusal and the task may go
  // elsewhere.
  Result<worker_node_meta::WorkerClientRef> client = co_await node->get_client();
  if (!client)
    co_return ImportWriteOutcome{ImportDelivery::Refused, std::unexpected(std::move(client).error())};
  platform::grpc::UnaryResult<grpc::ImportWriteResponse> resp = co_await (*client)->import_write(req);
  if (!resp) {
    ImportDelivery d = may_have_reached(resp.error()) ? ImportDelivery::Unknown : ImportDelivery::Refused;
    co_return ImportWriteOutcome{d, std::unexpected(worker_node_meta::failed_call_error(
                                        "nusk_grpc::nusk::ImportWriteResponse", resp.error()))};
  }
  // The worker answered and declined, so there is no doubt about delivery, unlike a failed call.
  if (resp->message.status != 0) {
    co_return ImportWriteOutcome{
        ImportDelivery::Refused,
        std::unexpected(Error(
            fmt::format("notify_import_frag_build: error from worker node logic status={}, import_task={:?}",
                        resp->message.status, dbg(task))))};
  }
  // The default outcome has to mean success with a known delivery, since dispatch_import reads it
  // that way.
  co_return ImportWriteOutcome{};
}

// --- HealthChecker ----------------------------------------------------------

awaitable<void> WorkerNodeMgr::health_checker(util::ContextReceiver<WorkerNodeMgr> ctx_rx,
                                              util::QuitReceiver quit_rx,
                                              rt::Receiver<HealthCheckerCommands> commands) {
  // Waits for create to hand over the manager; if the channel closes first there is nothing to
  // watch.
  std::optional<std::shared_ptr<WorkerNodeMgr>> ctx = co_await ctx_rx.recv();
  if (!ctx) co_return;
  // This strong reference keeps the manager, and the time source referred to below, alive until
  // the loop ends, so the loop must be told to end by Close or quit.
  std::shared_ptr<WorkerNodeMgr> mgr = std::move(*ctx);
  const rt::TimeRef& time = mgr->deps_.time;
  // Local to this coroutine and therefore without a lock; other code reaches it through the
  // command channel.
  HealthCheckMgr checks;
  // A configured interval of zero is raised to 1 ms, as the timer needs a positive period.
  uint64_t period_ms = std::max<uint64_t>(1, mgr->config_.worker_node.health_check_interval.as_millis());
  uint64_t timeout_ms = mgr->config_.worker_node.worker_node_down_timeout.as_millis();
  rt::Interval timer(time, co_await boost::asio::this_coro::executor, std::chrono::milliseconds(period_ms),
                     rt::MissedTick::Skip);
  NUSK_INFO(kTarget, "HealthChecker: start");
  // Workers beat to the leader they know: a worker silent here while another
  // instance led may be well. A term won gives every worker known a whole
  // timeout from then to beat here.
  bool leading = true;
  for (;;) {
    size_t which = co_await rt::select(quit_rx, commands, timer);
    if (which == 0) {
      NUSK_INFO(kTarget, "HealthChecker: quit");
      break;
    }
    if (which == 1) {
      // select has reported the channel ready, so finding no command here is taken to mean that
      // the senders are gone.
      std::optional<HealthCheckerCommands> cmd = commands.try_recv();
      if (!cmd) {
        NUSK_INFO(kTarget, "HealthChecker: sender closed");
        break;
      }
      if (cmd->kind == HealthCheckerCommands::Kind::Close) {
        NUSK_INFO(kTarget, "HealthChecker: closed");
        break;
      }
      if (cmd->kind == HealthCheckerCommands::Kind::Add) {
        checks.add(cmd->addr, time->wall_now());
      } else {
        checks.update(cmd->addr, time->wall_now());
      }
      continue;
    }
    co_await timer.tick();
    // exchange stores the new answer and returns the previous one, so the next line can spot the
    // change from not leading to leading. As leading starts out true, a first tick that leads
    // resets nothing.
    const bool was_leading = std::exchange(leading, co_await worker_node_meta::may_lead(mgr->deps_));
    // Must come before the scan below, or workers that were silent during another instance's term
    // would be removed on the very tick that wins the lead.
    if (leading && !was_leading) checks.update_all(time->wall_now());
    // The scan has already forgotten the addresses it returns, so each is removed once; a worker
    // that registers again is added afresh by create_worker_node.
    for (std::string& addr : checks.get_all_timeout(timeout_ms, time->wall_now()))
      co_await mgr->remove_worker_node(std::move(addr), "timeout");
  }
  commands.close();
  // What is left of the loop ends with this call, on this thread.
  mgr->health_checker_ended_.store(true);
}

}  // namespace nusk::meta::writer::worker_node_mgr
