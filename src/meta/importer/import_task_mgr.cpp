#include "src/meta/importer/import_task_mgr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/log/log.hpp"
#include "platform/mysql/error_codes.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/select.hpp"

namespace nusk::meta::importer {

namespace {

using debug_fmt::dbg;
using store::ImportJobStat;
using writer::worker_node_task::AddImportFragBuildTask;
using writer::worker_node_task::AdoptImportTask;
using writer::worker_node_task::ImportWorkerStamp;
using writer::worker_node_task::UnitTaskCtx;

// Waits `d` unless the quit comes first; true on the quit.
rt::awaitable<bool> pause_or_quit(const rt::TimeRef& time, rt::OneshotReceiver<>& quit, rt::Duration d) {
  rt::Sleep sleep(time, d);
  size_t which = co_await rt::select(rt::SelectOrder::InOrder, quit, sleep);
  co_return which == 0;
}

// Told the stop of the manager: its sender goes at the stop.
using Stopping = rt::BroadcastReceiver<rt::Unit>;

// A task taken from the holds because its worker's heartbeats stopped listing
// it, or because its worker was removed; the return loop gives it back.
struct MissedTask {
  enum class Why { Missed, Removed };
  uint64_t task_id = 0;
  std::string worker;
  std::string token;  // of the hand-over the give-back undoes
  Why why = Why::Missed;
};

}  // namespace

// The one record of which worker holds which task, as this instance knows
// it: the tasks it handed to workers, those of its previous run it left with
// their workers, and, while it holds the leader term, those of every other
// instance. Each hold names its hand-over: a number of its own (a task given
// back and handed out again is another hand-over) and the token stamped in
// the task row at the take, which the give-back checks, so that a give-back
// returns only the hand-over it undoes. Whoever takes a hold out (the
// hand-over's failure, the worker's removal, its missed heartbeats, the
// build report) is the one who acts on the task.
struct ImportTaskMgr::Holds {
  struct Hold {
    uint64_t handover = 0;
    std::string token;
    std::string worker;
    import::Task task;
    bool accepted = false;
    uint32_t missed = 0;
    // Taken over from another instance's hand-over: dropped when the task
    // row no longer shows it.
    bool taken_over = false;
  };

  // A number for the next hand-over.
  uint64_t next_number() {
    std::lock_guard lk(mu);
    return ++last_handover;
  }
  // The token of this run's hand-over `n`, unique across runs and instances.
  std::string token_for(uint64_t n) const { return fmt::format("{}-{}", run_id, n); }
  // The hand-over `n` of `task` to `worker` (empty: not chosen yet), under
  // `token`, begins.
  void begin(uint64_t n, import::Task task, std::string worker, std::string token, bool taken_over = false) {
    std::lock_guard lk(mu);
    uint64_t id = task.task_id;
    holds[id] = Hold{n, std::move(token), std::move(worker), std::move(task), false, 0, taken_over};
  }
  // How the task is held under the hand-over `token`: not at all, as this
  // instance's own hand-over, or taken over from another's; or held under
  // another hand-over (one begun since the row was read).
  enum class State { None, Own, TakenOver, Other };
  State state(uint64_t task_id, std::string_view token) {
    std::lock_guard lk(mu);
    auto it = holds.find(task_id);
    if (it == holds.end()) return State::None;
    if (it->second.token != token) return State::Other;
    return it->second.taken_over ? State::TakenOver : State::Own;
  }
  // Begins a hold taken over, accepted, unless the task is held already;
  // whether it did.
  bool take_over(import::Task task, std::string worker, std::string token) {
    std::lock_guard lk(mu);
    uint64_t id = task.task_id;
    if (holds.contains(id)) return false;
    holds[id] = Hold{++last_handover, std::move(token), std::move(worker), std::move(task), true, 0, true};
    return true;
  }
  // Takes out the hold of the task under the hand-over `token`; false when
  // it is gone.
  bool take_token(uint64_t task_id, std::string_view token) {
    std::lock_guard lk(mu);
    auto it = holds.find(task_id);
    if (it == holds.end() || it->second.token != token) return false;
    holds.erase(it);
    return true;
  }
  // Drops the holds taken over whose task rows (id, token) are not in `rows`.
  void drop_taken_over_except(const std::set<std::pair<uint64_t, std::string>>& rows) {
    std::lock_guard lk(mu);
    std::erase_if(holds, [&](const auto& kv) {
      return kv.second.taken_over && !rows.contains({kv.first, kv.second.token});
    });
  }
  // The worker of the hand-over is chosen.
  void name(uint64_t task_id, uint64_t handover, std::string worker) {
    std::lock_guard lk(mu);
    auto it = holds.find(task_id);
    if (it != holds.end() && it->second.handover == handover) it->second.worker = std::move(worker);
  }
  // The worker of the hand-over; none when its hold is gone.
  std::optional<std::string> worker_of(uint64_t task_id, uint64_t handover) {
    std::lock_guard lk(mu);
    auto it = holds.find(task_id);
    if (it == holds.end() || it->second.handover != handover) return std::nullopt;
    return it->second.worker;
  }
  // The worker took the task; false when the hand-over's hold is gone.
  bool accept(uint64_t task_id, uint64_t handover) {
    std::lock_guard lk(mu);
    auto it = holds.find(task_id);
    if (it == holds.end() || it->second.handover != handover) return false;
    it->second.accepted = true;
    return true;
  }
  // Takes the hand-over's hold out; false when it is gone.
  bool take(uint64_t task_id, uint64_t handover) {
    std::lock_guard lk(mu);
    auto it = holds.find(task_id);
    if (it == holds.end() || it->second.handover != handover) return false;
    holds.erase(it);
    return true;
  }
  // The worker `addr` was removed: every hold naming it is taken out and
  // given back (a hand-over still under way too: its answer then finds no
  // hold). Runs at the removal itself, so that a hand-over to a worker
  // registered again at that address is another hold, left alone.
  void worker_removed(const std::string& addr) {
    std::lock_guard lk(mu);
    for (auto it = holds.begin(); it != holds.end();) {
      if (it->second.worker != addr) {
        ++it;
        continue;
      }
      MissedTask m{it->first, addr, it->second.token, MissedTask::Why::Removed};
      it = holds.erase(it);
      if (!missed || !missed->send(std::move(m)))
        NUSK_WARN(kTarget, "ImportMgr - stopped, import task_id={} of the removed worker is left running",
                  m.task_id);
    }
  }
  void ended(uint64_t task_id) {
    std::lock_guard lk(mu);
    holds.erase(task_id);
  }
  // Counts one heartbeat of `worker`; the tasks it missed too often, taken out.
  std::vector<MissedTask> beat(std::string_view worker, const std::vector<grpc::ImportWriteStatus>& writes) {
    std::vector<MissedTask> out;
    if (writes.size() > ImportTaskMgr::kMaxImportWrites) return out;
    std::lock_guard lk(mu);
    // A write that is the source of a task of this worker names that task
    // alone; the others name what names_task says.
    std::vector<bool> exact(writes.size(), false);
    std::set<uint64_t> named;
    for (const auto& [id, h] : holds) {
      if (h.worker != worker || !h.accepted) continue;
      for (size_t k = 0; k < writes.size(); ++k)
        if (is_source_of(writes[k], h.task)) {
          exact[k] = true;
          named.insert(id);
        }
    }
    for (auto it = holds.begin(); it != holds.end();) {
      Hold& h = it->second;
      if (h.worker != worker || !h.accepted) {
        ++it;
        continue;
      }
      bool listed = named.contains(it->first);
      for (size_t k = 0; k < writes.size() && !listed; ++k)
        listed = !exact[k] && names_task(writes[k], h.task);
      h.missed = listed ? 0 : h.missed + 1;
      if (h.missed < ImportTaskMgr::kMissedBeats) {
        ++it;
        continue;
      }
      out.push_back(MissedTask{it->first, h.worker, h.token, MissedTask::Why::Missed});
      it = holds.erase(it);
    }
    return out;
  }

  std::mutex mu;
  std::unordered_map<uint64_t, Hold> holds;
  uint64_t last_handover = 0;
  // This run of the manager, in the tokens of its hand-overs.
  std::string run_id;
  // Closed at the stop; heartbeats then count nothing.
  std::optional<rt::Sender<MissedTask>> missed;
};

namespace {

using Holds = ImportTaskMgr::Holds;
using HoldsRef = std::shared_ptr<Holds>;

// Puts a taken task back among the waiting ones. The store moves it only
// while it is running, so a task settled meanwhile stays settled. A failed
// store call is tried again, at growing pauses, until it succeeds or the
// manager stops: a task left running with no worker would keep its job
// open for ever.
rt::awaitable<void> give_back(store::MetaStore& store, const rt::TimeRef& time, Stopping& stopping,
                              uint64_t task_id, std::string token) {
  rt::Duration pause = ImportTaskMgr::kGiveBackPause;
  for (;;) {
    Status st = co_await store.return_import_task(task_id, token);
    if (st) co_return;
    NUSK_ERROR(kTarget, "Failed to return import task_id={} to waiting, err={}, trying again in {} ms",
               task_id, st.error().message(),
               std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    rt::Sleep sleep(time, pause);
    size_t which = co_await rt::select(rt::SelectOrder::InOrder, stopping, sleep);
    if (which == 0) {
      NUSK_WARN(kTarget, "ImportMgr - stopping, import task_id={} is left running with no worker node",
                task_id);
      co_return;
    }
    pause = std::min(pause * 2, ImportTaskMgr::kGiveBackMaxPause);
  }
}

// The tasks this run took before it looked at those of its previous run: the
// look leaves them to the rules of the dispatch. A take and the look's read
// of the store hold the lock in turn, so that each task the read finds
// running in this instance's name is either in `ids` or from a previous run.
struct TakenBeforeLook {
  bool looked = false;  // ids are no longer kept
  std::set<uint64_t> ids;
};
using TakenRef = std::shared_ptr<rt::RwLock<TakenBeforeLook>>;

// After a write of a hand-over answered "COMMIT outcome unknown": the task
// row running under `dispatcher` and the hand-over `token`, with its holder
// as stored; none when no row is (the write did not commit, or the task is
// no longer this hand-over's).
struct OwnRow {
  import::Task task;
  store::import_task::ImportTaskHolder holder;
};
rt::awaitable<Result<std::optional<OwnRow>>> read_own_row(store::MetaStore& store, std::string dispatcher,
                                                          const std::string& token) {
  Result<std::vector<store::RunningImportTask>> rows = co_await store.running_import_tasks(dispatcher);
  if (!rows) {
    NUSK_WARN(kTarget, "Error reading back an import task hand-over, err={}", rows.error().message());
    co_return std::unexpected(std::move(rows).error());
  }
  for (store::RunningImportTask& row : *rows) {
    std::optional<store::import_task::ImportTaskHolder> holder;
    if (row.summary) holder = store::import_task::read_holder(*row.summary);
    if (holder && holder->dispatcher == dispatcher && holder->handover == token)
      co_return OwnRow{std::move(row.task), std::move(*holder)};
  }
  co_return std::nullopt;
}

// Names the worker in the task row and in the hand-over's hold. A write
// whose answer was lost counts once the row is read back naming the worker.
rt::awaitable<Status> record_worker(std::shared_ptr<store::MetaStore> store, HoldsRef holds,
                                    uint64_t handover, uint64_t task_id, std::string dispatcher,
                                    std::string worker, std::string token) {
  Status st = co_await store->set_import_task_worker(task_id, dispatcher, worker, token);
  if (!st && st.error().code() == mysql::Errc::commit_outcome_unknown) {
    Result<std::optional<OwnRow>> row = co_await read_own_row(*store, dispatcher, token);
    if (row && *row && (*row)->task.task_id == task_id && (*row)->holder.worker == worker &&
        (*row)->holder.outcome == store::import_task::kOutcomeSent) {
      NUSK_WARN(kTarget, "ImportMgr - import task_id={} was recorded with worker node {:?}, its answer lost",
                task_id, dbg(worker));
      st = Status{};
    }
  }
  if (st) holds->name(task_id, handover, std::move(worker));
  co_return st;
}

// Records in the task row that its worker took it, tried again at growing
// pauses until the store answers or the manager stops: a restart gives back
// the tasks whose acceptance is not recorded.
rt::awaitable<void> record_accepted(store::MetaStore& store, const rt::TimeRef& time, Stopping& stopping,
                                    uint64_t task_id, std::string dispatcher, std::string worker,
                                    std::string token) {
  rt::Duration pause = ImportTaskMgr::kGiveBackPause;
  for (;;) {
    Result<bool> r = co_await store.set_import_task_accepted(task_id, dispatcher, worker, token);
    if (r) co_return;
    NUSK_ERROR(kTarget, "Failed to record import task_id={} accepted by {:?}, err={}, trying again in {} ms",
               task_id, dbg(worker), r.error().message(),
               std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    rt::Sleep sleep(time, pause);
    size_t which = co_await rt::select(rt::SelectOrder::InOrder, stopping, sleep);
    if (which == 0) co_return;
    pause = std::min(pause * 2, ImportTaskMgr::kGiveBackMaxPause);
  }
}

// The end of one dispatch as the dispatch loop learns it: none when a worker
// accepted the task, else when it failed (the task is back among the waiting
// ones by then).
using Outcome = std::optional<rt::MonoTime>;

// Waits for the worker node manager's answer on one dispatch and puts back a
// task that reached no worker.
rt::awaitable<void> await_dispatch(rt::TimeRef time, std::shared_ptr<store::MetaStore> store, HoldsRef holds,
                                   uint64_t n, std::string token, std::string dispatcher, uint64_t task_id,
                                   rt::OneshotReceiver<Result<rt::Unit>> accepted,
                                   std::shared_ptr<std::atomic<bool>> answered, rt::Sender<Outcome> outcomes,
                                   Stopping stopping) {
  std::optional<Result<rt::Unit>> got = co_await accepted.recv();
  answered->store(true);
  if (got && *got) {
    outcomes.send(Outcome());
    std::optional<std::string> worker = holds->worker_of(task_id, n);
    // Gone already: the worker was removed, or the task reported, meanwhile.
    if (!worker || !holds->accept(task_id, n) || worker->empty()) co_return;
    co_await record_accepted(*store, time, stopping, task_id, dispatcher, *worker, token);
    co_return;
  }
  holds->take(task_id, n);
  Error why = got ? got->error() : Error("channel closed");
  NUSK_WARN(kTarget, "ImportMgr - import task_id={} reached no worker node, it waits again, err={}", task_id,
            why.message());
  co_await give_back(*store, time, stopping, task_id, token);
  outcomes.send(Outcome(time->mono_now()));
}

// The dispatch loop: takes waiting tasks back to back and hands each to the
// worker node manager without waiting for its answer, up to
// kMaxDispatches unanswered at a time, so that one slow worker holds up
// only its own hand-overs. A failed hand-over pauses the taking for
// kDispatchPause from the failure, unless a later hand-over succeeds
// first (with no worker able to take tasks the loop would otherwise take
// and put back the same task without end).
class DispatchLoop {
 public:
  DispatchLoop(rt::TimeRef time, std::shared_ptr<store::MetaStore> store, HoldsRef holds,
               rt::Sender<WorkerNodeTask> worker_tasks, std::string dispatcher, TakenRef taken,
               rt::OneshotReceiver<> quit, Stopping stopping)
      : time_(std::move(time)),
        store_(std::move(store)),
        holds_(std::move(holds)),
        worker_tasks_(std::move(worker_tasks)),
        dispatcher_(std::move(dispatcher)),
        taken_(std::move(taken)),
        quit_(std::move(quit)),
        stopping_(std::move(stopping)) {
    auto [tx, rx] = rt::unbounded_channel<Outcome>();
    outcome_tx_ = std::move(tx);
    outcome_rx_ = std::move(rx);
  }

  rt::awaitable<void> run() {
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    while (!quit_.is_ready()) {
      take_outcomes();
      if (unanswered_ >= ImportTaskMgr::kMaxDispatches) {
        size_t which = co_await rt::select(rt::SelectOrder::InOrder, quit_, outcome_rx_);
        if (which == 0) break;
        continue;
      }
      if (retry_at_ && time_->mono_now() < *retry_at_) {
        rt::Sleep sleep(time_, *retry_at_ - time_->mono_now());
        size_t which = co_await rt::select(rt::SelectOrder::InOrder, quit_, outcome_rx_, sleep);
        if (which == 0) break;
        continue;
      }
      retry_at_.reset();
      bool sent = co_await dispatch_one(ex);
      if (sent) continue;
      bool quitting = co_await pause_or_quit(time_, quit_, ImportTaskMgr::kDispatchPause);
      if (quitting) break;
    }
    co_await end_dispatches();
  }

 private:
  struct Dispatch {
    uint64_t task_id = 0;
    std::shared_ptr<std::atomic<bool>> answered;
    rt::TaskHandle<void> waiter;
  };

  void take_outcomes() {
    while (std::optional<Outcome> o = outcome_rx_.try_recv()) {
      --unanswered_;
      if (!*o) {
        retry_at_.reset();
      } else if (!retry_at_) {
        retry_at_ = **o + ImportTaskMgr::kDispatchPause;
      }
    }
    std::erase_if(dispatches_, [](const Dispatch& d) { return d.waiter.is_finished(); });
  }

  // Takes one task and hands it over; false when the loop pauses.
  rt::awaitable<bool> dispatch_one(rt::Executor ex) {
    // A closed queue takes nothing: no task is taken that could not be sent.
    if (worker_tasks_.is_closed()) {
      NUSK_DEBUG(kTarget, "Worker task queue closed, no import task is taken.");
      co_return false;
    }
    Result<std::optional<import::Task>> next;
    const uint64_t handover = holds_->next_number();
    const std::string token = holds_->token_for(handover);
    {
      auto taken = co_await taken_->write();
      next = co_await store_->next_import_task(dispatcher_, token);
      if (!next && next.error().code() == mysql::Errc::commit_outcome_unknown)
        next = co_await own_take(std::move(next).error(), token);
      if (next && *next && !taken->looked) taken->ids.insert((*next)->task_id);
    }
    if (!next) {
      NUSK_WARN(kTarget, "Error fetching import task, err={}", next.error().message());
      co_return false;
    }
    if (!*next) {
      NUSK_DEBUG(kTarget, "No import task available.");
      co_return false;
    }
    import::Task task = std::move(**next);
    uint64_t task_id = task.task_id;
    NUSK_INFO(kTarget, "ImportMgr - Processing import task={:?}", dbg(task));
    auto [ctx, accepted] = UnitTaskCtx::with_reply(std::string());
    // Held before the worker node manager can report the worker removed.
    holds_->begin(handover, task, std::string(), token);
    ImportWorkerStamp stamp = [store = store_, holds = holds_, handover, task_id, dispatcher = dispatcher_,
                               token](std::string worker) {
      return record_worker(store, holds, handover, task_id, dispatcher, std::move(worker), token);
    };
    AddImportFragBuildTask imp{std::move(task), std::move(ctx), std::move(stamp)};
    if (!worker_tasks_.send(WorkerNodeTask(std::move(imp)))) {
      NUSK_ERROR(kTarget, "Failed to send import task to worker, err=the worker task queue is closed");
      NUSK_WARN(kTarget, "ImportMgr - import task_id={} reached no worker node, it waits again, err={}",
                task_id, "the worker task queue is closed");
      holds_->take(task_id, handover);
      co_await give_back(*store_, time_, stopping_, task_id, token);
      co_return false;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    rt::TaskHandle<void> waiter =
        rt::spawn(ex, await_dispatch(time_, store_, holds_, handover, token, dispatcher_, task_id,
                                     std::move(accepted), answered, outcome_tx_, stopping_.clone()));
    dispatches_.push_back(Dispatch{task_id, std::move(answered), std::move(waiter)});
    ++unanswered_;
    co_return true;
  }

  // A take answered "COMMIT outcome unknown" (`failed`): the task the store
  // holds as taken under `token`, handed out now rather than left running
  // with no worker until the term holder's look gives it back. The error
  // when none is (the take did not commit) or the tasks cannot be read.
  rt::awaitable<Result<std::optional<import::Task>>> own_take(Error failed, const std::string& token) {
    Result<std::optional<OwnRow>> row = co_await read_own_row(*store_, dispatcher_, token);
    if (!row || !*row) co_return std::unexpected(std::move(failed));
    NUSK_WARN(kTarget, "ImportMgr - import task_id={} was taken, its answer lost, err={}",
              (*row)->task.task_id, failed.message());
    co_return std::move((*row)->task);
  }

  // At the quit: a dispatch that was answered finishes putting its task
  // back; one still waiting for the worker node manager is left to it.
  rt::awaitable<void> end_dispatches() {
    for (const Dispatch& d : dispatches_) {
      if (d.answered->load()) continue;
      NUSK_INFO(kTarget, "ImportMgr - stopping while import task_id={} is being dispatched", d.task_id);
      d.waiter.abort();
    }
    for (Dispatch& d : dispatches_) {
      rt::JoinResult<void> r = co_await d.waiter.join();
      (void)r;
    }
    dispatches_.clear();
  }

  rt::TimeRef time_;
  std::shared_ptr<store::MetaStore> store_;
  HoldsRef holds_;
  rt::Sender<WorkerNodeTask> worker_tasks_;
  std::string dispatcher_;
  TakenRef taken_;
  rt::OneshotReceiver<> quit_;
  Stopping stopping_;
  rt::Sender<Outcome> outcome_tx_;
  rt::Receiver<Outcome> outcome_rx_;
  std::vector<Dispatch> dispatches_;
  size_t unanswered_ = 0;
  std::optional<rt::MonoTime> retry_at_;
};

rt::awaitable<void> import_task_gen_loop(rt::TimeRef time, std::shared_ptr<store::MetaStore> store,
                                         HoldsRef holds, rt::Sender<WorkerNodeTask> worker_tasks,
                                         std::string dispatcher, TakenRef taken, rt::OneshotReceiver<> quit,
                                         Stopping stopping) {
  DispatchLoop loop(std::move(time), std::move(store), std::move(holds), std::move(worker_tasks),
                    std::move(dispatcher), std::move(taken), std::move(quit), std::move(stopping));
  co_await loop.run();
}

// Whether `worker` is registered with the worker node manager (asked with the
// task it is to hold); none when the manager stopped or at the quit.
rt::awaitable<std::optional<bool>> is_registered(rt::Sender<WorkerNodeTask>& worker_tasks,
                                                 rt::OneshotReceiver<>& quit, import::Task task,
                                                 std::string worker) {
  auto [ctx, answer] = UnitTaskCtx::with_reply(std::move(worker));
  AdoptImportTask a{std::move(task), std::move(ctx)};
  if (!worker_tasks.send(WorkerNodeTask(std::move(a)))) co_return std::nullopt;
  size_t which = co_await rt::select(rt::SelectOrder::InOrder, quit, answer);
  if (which == 0) co_return std::nullopt;
  std::optional<Result<rt::Unit>> got = answer.try_recv();
  if (!got) co_return std::nullopt;
  co_return bool(*got);
}

// The look, once after the start, at the tasks left running in this
// instance's name by its previous run (a give-back that was still failing at
// the stop, a stop or crash between the take and the hand-over, a worker
// that died meanwhile): without it such a task would stay running, and its
// job open, for ever.
class RestartLook {
 public:
  // Of an unreadable summary the log shows the start only.
  static constexpr size_t kSummaryShown = 200;

  RestartLook(rt::TimeRef time, std::shared_ptr<store::MetaStore> store, HoldsRef holds,
              rt::Sender<WorkerNodeTask> worker_tasks, ImportTaskMgr::Dispatcher dispatcher, TakenRef taken,
              rt::OneshotReceiver<> quit, Stopping stopping)
      : time_(std::move(time)),
        store_(std::move(store)),
        holds_(std::move(holds)),
        worker_tasks_(std::move(worker_tasks)),
        dispatcher_(std::move(dispatcher)),
        taken_(std::move(taken)),
        quit_(std::move(quit)),
        stopping_(std::move(stopping)) {}

  rt::awaitable<void> run() {
    bool quitting = co_await pause_or_quit(time_, quit_, dispatcher_.restart_grace);
    if (quitting) co_return;
    std::optional<std::vector<store::RunningImportTask>> rows = co_await read();
    if (!rows) co_return;
    size_t unreadable = 0;
    for (store::RunningImportTask& row : *rows) {
      if (quit_.is_ready()) co_return;
      uint64_t task_id = row.task.task_id;
      std::optional<store::import_task::ImportTaskHolder> holder;
      if (row.summary) holder = store::import_task::read_holder(*row.summary);
      if (!holder) {
        if (++unreadable <= ImportTaskMgr::kMaxUnreadableLines)
          NUSK_WARN(
              kTarget,
              "ImportMgr - running import task_id={} names no holder that can be read, summary={}, it is "
              "left alone",
              task_id, row.summary ? row.summary->substr(0, kSummaryShown) : std::string("NULL"));
        continue;
      }
      // The store's match of the address may be looser than equality.
      if (holder->dispatcher != dispatcher_.addr || taken_ids_.contains(task_id)) continue;
      std::string token = holder->handover.value_or(std::string());
      if (holder->worker.empty()) {
        NUSK_WARN(
            kTarget,
            "ImportMgr - import task_id={} was taken before the restart and never reached a worker node, "
            "it waits again",
            task_id);
        co_await give_back(*store_, time_, stopping_, task_id, token);
        continue;
      }
      // Sent and never recorded accepted: refused with a give-back that kept
      // failing until the stop, or a stop or crash before the answer. A
      // summary of an earlier version records no outcome: its worker may be
      // building the task.
      if (holder->outcome == store::import_task::kOutcomeSent) {
        NUSK_WARN(kTarget,
                  "ImportMgr - import task_id={} was sent to worker node {:?} before the restart and not "
                  "recorded accepted, it waits again",
                  task_id, dbg(holder->worker));
        co_await give_back(*store_, time_, stopping_, task_id, token);
        continue;
      }
      co_await adopt(std::move(row.task), std::move(holder->worker), std::move(token));
    }
    if (unreadable > ImportTaskMgr::kMaxUnreadableLines)
      NUSK_WARN(kTarget,
                "ImportMgr - {} more running import tasks name no holder that can be read, left alone",
                unreadable - ImportTaskMgr::kMaxUnreadableLines);
  }

 private:
  // The running tasks in this instance's name (and those naming nobody),
  // tried again at growing pauses until the store answers or the stop; none
  // at the stop. Ends the keeping of the ids taken meanwhile.
  rt::awaitable<std::optional<std::vector<store::RunningImportTask>>> read() {
    rt::Duration pause = ImportTaskMgr::kGiveBackPause;
    for (;;) {
      {
        auto taken = co_await taken_->write();
        Result<std::vector<store::RunningImportTask>> rows =
            co_await store_->running_import_tasks(dispatcher_.addr);
        if (rows) {
          taken->looked = true;
          taken_ids_.swap(taken->ids);
          co_return std::move(*rows);
        }
        NUSK_WARN(kTarget, "Error reading the running import tasks of {:?}, err={}, trying again in {} ms",
                  dbg(dispatcher_.addr), rows.error().message(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
      }
      bool quitting = co_await pause_or_quit(time_, quit_, pause);
      if (quitting) co_return std::nullopt;
      pause = std::min(pause * 2, ImportTaskMgr::kGiveBackMaxPause);
    }
  }

  // Leaves the task with `worker` if it is registered now, else puts it back.
  rt::awaitable<void> adopt(import::Task task, std::string worker, std::string token) {
    uint64_t task_id = task.task_id;
    // Held before the worker node manager can report the worker removed.
    const uint64_t n = holds_->next_number();
    holds_->begin(n, task, worker, token);
    std::optional<bool> registered = co_await is_registered(worker_tasks_, quit_, std::move(task), worker);
    if (registered && *registered) {
      holds_->accept(task_id, n);
      NUSK_INFO(kTarget,
                "ImportMgr - import task_id={} stays with worker node {:?}, which had it before the restart",
                task_id, dbg(worker));
      co_return;
    }
    holds_->take(task_id, n);
    if (!registered) {
      // The worker node manager stopped (the service is stopping, and the
      // next start looks at the task again), or the stop.
      if (!quit_.is_ready())
        NUSK_WARN(kTarget, "ImportMgr - import task_id={} of {:?} is left running, err=channel closed",
                  task_id, dbg(worker));
      co_return;
    }
    NUSK_WARN(kTarget, "ImportMgr - worker node {:?} of import task_id={} is not registered, it waits again",
              dbg(worker), task_id);
    co_await give_back(*store_, time_, stopping_, task_id, std::move(token));
  }

  rt::TimeRef time_;
  std::shared_ptr<store::MetaStore> store_;
  HoldsRef holds_;
  rt::Sender<WorkerNodeTask> worker_tasks_;
  ImportTaskMgr::Dispatcher dispatcher_;
  TakenRef taken_;
  rt::OneshotReceiver<> quit_;
  Stopping stopping_;
  std::set<uint64_t> taken_ids_;
};

rt::awaitable<void> import_restart_look(rt::TimeRef time, std::shared_ptr<store::MetaStore> store,
                                        HoldsRef holds, rt::Sender<WorkerNodeTask> worker_tasks,
                                        ImportTaskMgr::Dispatcher dispatcher, TakenRef taken,
                                        rt::OneshotReceiver<> quit, Stopping stopping) {
  RestartLook look(std::move(time), std::move(store), std::move(holds), std::move(worker_tasks),
                   std::move(dispatcher), std::move(taken), std::move(quit), std::move(stopping));
  co_await look.run();
}

// While this instance holds the leader term, the running tasks of every
// other instance (and those of this run whose take lost its answer) come
// into the holds, so that the heartbeats this instance receives count for
// them and a worker's removal here gives them back, whoever dispatched them:
// a dispatcher that died, or came back under another address, would
// otherwise leave them running, and their jobs open, for ever. A task whose
// worker is not named, seen so at two passes in a row under the same
// hand-over, waits again (its dispatcher names the worker as the hand-over
// begins, and a late hand-over of it is refused by the store); so does one
// sent and not recorded accepted for kSentBound, longer than the worker's
// connection and the call take. A task whose worker is not registered here once
// the term has been held as long as a silent worker takes to be removed
// waits again too.
class TakeOver {
 public:
  TakeOver(rt::TimeRef time, std::shared_ptr<store::MetaStore> store, HoldsRef holds,
           rt::Sender<WorkerNodeTask> worker_tasks, ImportTaskMgr::Dispatcher dispatcher,
           rt::OneshotReceiver<> quit, Stopping stopping)
      : time_(std::move(time)),
        store_(std::move(store)),
        holds_(std::move(holds)),
        worker_tasks_(std::move(worker_tasks)),
        dispatcher_(std::move(dispatcher)),
        quit_(std::move(quit)),
        stopping_(std::move(stopping)) {}

  rt::awaitable<void> run() {
    for (;;) {
      bool quitting = co_await pause_or_quit(time_, quit_, ImportTaskMgr::kTakeOverPeriod);
      if (quitting) co_return;
      Result<int64_t> term = co_await dispatcher_.leadership->leader_term();
      if (!term) {
        // Another instance follows the tasks meanwhile.
        term_.reset();
        unsent_.clear();
        confirmed_.clear();
        holds_->drop_taken_over_except({});
        continue;
      }
      if (!term_ || term_->first != *term) term_.emplace(*term, time_->mono_now());
      Result<std::vector<store::RunningImportTask>> rows = co_await store_->every_running_import_task();
      if (!rows) {
        NUSK_WARN(kTarget, "Error reading the running import tasks, err={}", rows.error().message());
        continue;
      }
      co_await pass(std::move(*rows));
    }
  }

 private:
  using RowKey = std::pair<uint64_t, std::string>;  // task id, hand-over token

  rt::awaitable<void> pass(std::vector<store::RunningImportTask> rows) {
    const bool past_grace = time_->mono_now() - term_->second >= dispatcher_.restart_grace;
    const std::string this_run = holds_->run_id + "-";
    std::map<uint64_t, std::pair<std::string, rt::MonoTime>> unsent;
    std::set<RowKey> listed;
    for (store::RunningImportTask& row : rows) {
      if (quit_.is_ready()) co_return;
      const uint64_t task_id = row.task.task_id;
      std::optional<store::import_task::ImportTaskHolder> holder;
      if (row.summary) holder = store::import_task::read_holder(*row.summary);
      if (!holder) continue;  // the restart look of its dispatcher names these
      std::string token = holder->handover.value_or(std::string());
      listed.emplace(task_id, token);
      Holds::State state = holds_->state(task_id, token);
      if (state == Holds::State::Own || state == Holds::State::Other) continue;
      // The restart look settles those of this instance's previous run.
      if (holder->dispatcher == dispatcher_.addr && !token.starts_with(this_run)) continue;
      if (holder->worker.empty() || holder->outcome == store::import_task::kOutcomeSent) {
        // Named no worker at the last look, or sent as long as the worker's
        // connection and the call may take.
        const rt::MonoTime now = time_->mono_now();
        auto seen = unsent_.find(task_id);
        if (seen == unsent_.end() || seen->second.first != token) {
          unsent[task_id] = {token, now};
          continue;
        }
        if (!holder->worker.empty() && now - seen->second.second < ImportTaskMgr::kSentBound) {
          unsent[task_id] = seen->second;
          continue;
        }
        NUSK_WARN(kTarget,
                  "ImportMgr - import task_id={} taken by {:?} has not reached a worker node since the last "
                  "look, it waits again",
                  task_id, dbg(holder->dispatcher));
        co_await give_back(*store_, time_, stopping_, task_id, token);
        continue;
      }
      if (state == Holds::State::None) {
        if (!holds_->take_over(row.task, holder->worker, token)) continue;
        NUSK_INFO(kTarget,
                  "ImportMgr - import task_id={} handed to worker node {:?} by {:?} is followed by this "
                  "instance",
                  task_id, dbg(holder->worker), dbg(holder->dispatcher));
      }
      if (!past_grace || confirmed_.contains({task_id, token})) continue;
      std::optional<bool> registered = co_await is_registered(worker_tasks_, quit_, row.task, holder->worker);
      if (!registered) co_return;
      if (*registered) {
        confirmed_.emplace(task_id, token);
        continue;
      }
      if (!holds_->take_token(task_id, token)) continue;  // taken out meanwhile
      NUSK_WARN(kTarget,
                "ImportMgr - worker node {:?} of import task_id={} is not registered, it waits again",
                dbg(holder->worker), task_id);
      co_await give_back(*store_, time_, stopping_, task_id, token);
    }
    unsent_ = std::move(unsent);
    std::erase_if(confirmed_, [&](const RowKey& k) { return !listed.contains(k); });
    holds_->drop_taken_over_except(listed);
  }

  rt::TimeRef time_;
  std::shared_ptr<store::MetaStore> store_;
  HoldsRef holds_;
  rt::Sender<WorkerNodeTask> worker_tasks_;
  ImportTaskMgr::Dispatcher dispatcher_;
  rt::OneshotReceiver<> quit_;
  Stopping stopping_;
  // The term held and since when.
  std::optional<std::pair<int64_t, rt::MonoTime>> term_;
  // The tasks not recorded accepted by a worker at the last pass, with their
  // hand-overs and when they were first seen so.
  std::map<uint64_t, std::pair<std::string, rt::MonoTime>> unsent_;
  // The tasks taken over whose workers were found registered.
  std::set<RowKey> confirmed_;
};

rt::awaitable<void> import_takeover_loop(rt::TimeRef time, std::shared_ptr<store::MetaStore> store,
                                         HoldsRef holds, rt::Sender<WorkerNodeTask> worker_tasks,
                                         ImportTaskMgr::Dispatcher dispatcher, rt::OneshotReceiver<> quit,
                                         Stopping stopping) {
  TakeOver t(std::move(time), std::move(store), std::move(holds), std::move(worker_tasks),
             std::move(dispatcher), std::move(quit), std::move(stopping));
  co_await t.run();
}

// Puts back the tasks of removed workers and those whose workers' heartbeats
// stopped listing them; what was reported before the quit is still put back.
rt::awaitable<void> import_task_return_loop(rt::TimeRef time, std::shared_ptr<store::MetaStore> store,
                                            rt::Receiver<MissedTask> missed, rt::OneshotReceiver<> quit,
                                            Stopping stopping) {
  for (;;) {
    size_t which = co_await rt::select(rt::SelectOrder::InOrder, missed, quit);
    if (which == 1) break;
    std::optional<MissedTask> m = missed.try_recv();
    if (!m) break;
    if (m->why == MissedTask::Why::Removed) {
      NUSK_WARN(kTarget, "ImportMgr - worker node {:?} was removed, its import task_id={} waits again",
                dbg(m->worker), m->task_id);
    } else {
      NUSK_WARN(
          kTarget,
          "ImportMgr - worker node {:?} has not listed import task_id={} in {} heartbeats, it waits again",
          dbg(m->worker), m->task_id, ImportTaskMgr::kMissedBeats);
    }
    co_await give_back(*store, time, stopping, m->task_id, std::move(m->token));
  }
}

rt::awaitable<void> import_job_check_loop(rt::TimeRef time, std::shared_ptr<store::MetaStore> store,
                                          rt::OneshotReceiver<> quit) {
  while (!quit.is_ready()) {
    bool found = co_await import_job_check(*store);
    if (found) continue;
    bool quitting = co_await pause_or_quit(time, quit, ImportTaskMgr::kCheckPause);
    if (quitting) break;
  }
}

}  // namespace

namespace {
// A location without its query part (which carries credentials).
std::string_view without_query(std::string_view location) { return location.substr(0, location.find('?')); }
}  // namespace

bool is_source_of(const grpc::ImportWriteStatus& w, const import::Task& task) {
  const import::TaskParams& p = task.parameters;
  if (w.table_id != p.table_id || w.index_id != p.index_id) return false;
  if (w.file_prefix.find("://") == std::string::npos) return false;
  return without_query(w.file_prefix) == without_query(p.location);
}

bool names_task(const grpc::ImportWriteStatus& w, const import::Task& task) {
  const import::TaskParams& p = task.parameters;
  if (w.table_id != p.table_id || w.index_id != p.index_id) return false;
  std::string_view prefix = w.file_prefix;
  if (prefix.find("://") == std::string_view::npos) return true;
  const std::string segment = fmt::format("/import/{}", p.job_id);
  for (size_t at = prefix.find(segment); at != std::string_view::npos; at = prefix.find(segment, at + 1)) {
    size_t end = at + segment.size();
    if (end == prefix.size() || prefix[end] == '/' || prefix[end] == '?') return true;
  }
  return false;
}

void ImportTaskMgr::worker_heartbeat(std::string_view addr,
                                     const std::vector<grpc::ImportWriteStatus>& writes) {
  if (!holds_) return;
  std::vector<MissedTask> missed = holds_->beat(addr, writes);
  if (missed.empty()) return;
  std::lock_guard lk(holds_->mu);
  for (MissedTask& m : missed) {
    // After the stop the next start looks at the task again.
    if (!holds_->missed || !holds_->missed->send(std::move(m)))
      NUSK_WARN(kTarget, "ImportMgr - stopped, import task_id={} missed by its worker is left running",
                m.task_id);
  }
}

void ImportTaskMgr::import_task_ended(uint64_t task_id) {
  if (holds_) holds_->ended(task_id);
}

rt::awaitable<bool> import_job_check(store::MetaStore& store) {
  Result<std::vector<ImportJobStat>> stats = co_await store.get_jobs_should_finish();
  if (!stats) {
    NUSK_WARN(kTarget, "Error checking import jobs, err={}", stats.error().message());
    co_return false;
  }
  std::vector<uint64_t> finished;
  std::vector<ImportJobStat> failed;
  std::vector<ImportJobStat> on_going;
  for (const ImportJobStat& s : *stats) {
    if (s.finished_task_count == s.task_count) {
      finished.push_back(s.job_id);
    } else if (s.failed_task_count > 0) {
      failed.push_back(s);
    } else {
      on_going.push_back(s);
    }
  }
  // A failed task can never become finished: its job ends as failed instead
  // of staying on-going for ever.
  bool found = false;
  for (const ImportJobStat& s : failed) {
    std::string why = fmt::format("{} of {} import tasks failed", s.failed_task_count, s.task_count);
    std::vector<uint64_t> ids(1, s.job_id);
    Status st = co_await store.fail_import_job(ids, why);
    if (!st) {
      NUSK_WARN(kTarget, "Failed to mark import job={} failed, err={}", s.job_id, st.error().chain());
      continue;
    }
    NUSK_WARN(kTarget, "ImportMgr - Failed import job={}, {}", s.job_id, why);
    found = true;
  }
  if (finished.empty()) {
    if (!on_going.empty()) NUSK_INFO(kTarget, "ImportMgr - on-going jobs={:?}", dbg(on_going));
    co_return found;
  }
  Status st = co_await store.finish_import_job(finished);
  if (!st) {
    NUSK_WARN(kTarget, "Failed to finish import jobs={}", st.error().chain());
    co_return found;
  }
  NUSK_INFO(kTarget, "ImportMgr - Finished import jobs={:?}, on-going jobs={:?}", dbg(finished),
            dbg(on_going));
  co_return true;
}

writer::worker_node_task::WorkerRemovedHook ImportTaskMgr::worker_removed_hook() const {
  return [holds = holds_](const std::string& addr) {
    if (holds) holds->worker_removed(addr);
  };
}

namespace {
// A run id no other run of any instance shares (64 random bits).
std::string new_run_id() {
  std::random_device rd;
  uint64_t v = (uint64_t(rd()) << 32) ^ uint64_t(rd());
  return fmt::format("{:016x}", v);
}
}  // namespace

ImportTaskMgr ImportTaskMgr::create(rt::Executor ex, rt::TimeRef time,
                                    std::shared_ptr<store::MetaStore> store,
                                    rt::Sender<WorkerNodeTask> worker_tasks, Dispatcher dispatcher) {
  ImportTaskMgr m;
  auto [gen_tx, gen_rx] = rt::oneshot<>();
  auto [return_tx, return_rx] = rt::oneshot<>();
  auto [check_tx, check_rx] = rt::oneshot<>();
  auto [restart_tx, restart_rx] = rt::oneshot<>();
  auto [takeover_tx, takeover_rx] = rt::oneshot<>();
  auto [stopping_tx, stopping_rx] = rt::broadcast_channel<rt::Unit>(1);
  auto [missed_tx, missed_rx] = rt::unbounded_channel<MissedTask>();
  m.holds_ = std::make_shared<Holds>();
  m.holds_->missed.emplace(std::move(missed_tx));
  m.holds_->run_id = new_run_id();
  m.quit_gen_.emplace(std::move(gen_tx));
  m.quit_return_.emplace(std::move(return_tx));
  m.quit_check_.emplace(std::move(check_tx));
  m.quit_restart_.emplace(std::move(restart_tx));
  m.quit_takeover_.emplace(std::move(takeover_tx));
  m.stopping_.emplace(std::move(stopping_tx));
  auto taken = std::make_shared<rt::RwLock<TakenBeforeLook>>();
  if (dispatcher.leadership)
    m.takeover_ = rt::spawn(ex, import_takeover_loop(time, store, m.holds_, worker_tasks, dispatcher,
                                                     std::move(takeover_rx), stopping_rx.clone()));
  m.restart_ = rt::spawn(ex, import_restart_look(time, store, m.holds_, worker_tasks, dispatcher, taken,
                                                 std::move(restart_rx), stopping_rx.clone()));
  m.gen_ = rt::spawn(
      ex, import_task_gen_loop(time, store, m.holds_, std::move(worker_tasks), std::move(dispatcher.addr),
                               std::move(taken), std::move(gen_rx), stopping_rx.clone()));
  m.return_ = rt::spawn(ex, import_task_return_loop(time, store, std::move(missed_rx), std::move(return_rx),
                                                    std::move(stopping_rx)));
  m.check_ = rt::spawn(ex, import_job_check_loop(std::move(time), std::move(store), std::move(check_rx)));
  return m;
}

rt::awaitable<void> ImportTaskMgr::stop() {
  if (stopped_) co_return;
  stopped_ = true;
  quit_gen_.reset();
  quit_return_.reset();
  quit_check_.reset();
  quit_restart_.reset();
  quit_takeover_.reset();
  stopping_.reset();
  {
    std::lock_guard lk(holds_->mu);
    holds_->missed.reset();
  }
  rt::JoinResult<void> gen = co_await gen_.join();
  if (!gen) NUSK_WARN(kTarget, "import_task_gen_loop ended with err={}", gen.error().what);
  rt::JoinResult<void> returned = co_await return_.join();
  if (!returned) NUSK_WARN(kTarget, "import_task_return_loop ended with err={}", returned.error().what);
  rt::JoinResult<void> restart = co_await restart_.join();
  if (!restart) NUSK_WARN(kTarget, "import_restart_look ended with err={}", restart.error().what);
  if (takeover_) {
    rt::JoinResult<void> takeover = co_await takeover_->join();
    if (!takeover) NUSK_WARN(kTarget, "import_takeover_loop ended with err={}", takeover.error().what);
  }
  rt::JoinResult<void> check = co_await check_.join();
  if (!check) NUSK_WARN(kTarget, "import_job_check_loop ended with err={}", check.error().what);
  NUSK_INFO(kTarget, "ImportTaskMgr stopped.");
}

}  // namespace nusk::meta::importer
