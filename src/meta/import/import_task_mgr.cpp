/*
 * Runs two background loops over the meta store. One takes waiting import tasks, sends each to the
 * worker queue and waits for the reply before taking another; a task that could not be placed goes
 * back to waiting. The other loop looks for jobs whose tasks are done or have failed and closes
 * them in the store. Both go round again at once while there is progress and pause otherwise.
 * `create` starts them and `stop` ends them by dropping the quit senders, then joins both.
 */
#include "src/meta/import/import_task_mgr.hpp"

#include <fmt/format.h>

#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/select.hpp"

namespace nusk::meta::importer {

namespace {

using debug_fmt::dbg;
using store::ImportJobStat;
using writer::worker_node_task::AddImportFragBuildTask;
using writer::worker_node_task::UnitTaskCtx;

// Waits `d` unless the quit comes first; true on the quit.
rt::awaitable<bool> pause_or_quit(const rt::TimeRef& time, rt::OneshotReceiver<>& quit, rt::Duration d) {
  rt::Sleep sleep(time, d);
  // In-order selection looks at `quit` first, so a stop wins even if the sleep has ended at the
  // same moment.
  size_t which = co_await rt::select(rt::SelectOrder::InOrder, quit, sleep);
  co_return which == 0;
}

// Puts a task that reached no worker back among the waiting ones.
rt::awaitable<void> give_back(store::MetaStore& store, const import::Task& task, const Error& why) {
  NUSK_WARN(kLogTarget, "ImportMgr - import task_id={} reached no worker node, it waits again, err={}", task.task_id,
            why.message());
  Status st = co_await store.return_import_task(task.task_id);
  if (!st)
    NUSK_ERROR(kLogTarget, "Failed to return import task_id={} to waiting, err={}", task.task_id,
               st.error().message());
}

// `Next` goes on without a pause, `Pause` waits before the next attempt, and `Quit` ends the loop.
enum class Dispatch { Next, Pause, Quit };

// Takes one task and hands it over; what the loop does next.
rt::awaitable<Dispatch> dispatch_one(store::MetaStore& store, const rt::Sender<WorkerNodeTask>& worker_tasks,
                                     rt::OneshotReceiver<>& quit) {
  // A closed queue takes nothing: no task is taken that could not be sent.
  if (worker_tasks.is_closed()) {
    NUSK_DEBUG(kLogTarget, "Worker task queue closed, no import task is taken.");
    co_return Dispatch::Pause;
  }
  Result<std::optional<import::Task>> next = co_await store.next_import_task();
  if (!next) {
    NUSK_WARN(kLogTarget, "Error fetching import task, err={}", next.error().message());
    co_return Dispatch::Pause;
  }
  if (!*next) {
    NUSK_DEBUG(kLogTarget, "No import task available.");
    co_return Dispatch::Pause;
  }
  import::Task task = std::move(**next);
  NUSK_INFO(kLogTarget, "ImportMgr - Processing import task={:?}", dbg(task));
  // `ctx` travels with the task and carries the reply back, while `accepted` stays here to receive
  // it.
  auto [ctx, accepted] = UnitTaskCtx::with_reply(std::string());
  // The message gets a copy of `task`, because the original is still needed to give it back if
  // sending or the dispatch fails.
  if (!worker_tasks.send(WorkerNodeTask(AddImportFragBuildTask{task, std::move(ctx)}))) {
    Error e("the worker task queue is closed");
    NUSK_ERROR(kLogTarget, "Failed to send import task to worker, err={}", e.message());
    co_await give_back(store, task, e);
    co_return Dispatch::Pause;
  }
  size_t which = co_await rt::select(rt::SelectOrder::InOrder, quit, accepted);
  if (which == 0) {
    // The worker node manager finishes this dispatch on its own.
    NUSK_INFO(kLogTarget, "ImportMgr - stopping while import task_id={} is being dispatched", task.task_id);
    co_return Dispatch::Quit;
  }
  // The select only tells that `accepted` is ready. An empty result means that the other side went
  // away without replying, so the task counts as not dispatched.
  std::optional<Result<rt::Unit>> outcome = accepted.try_recv();
  if (!outcome) {
    co_await give_back(store, task, Error("channel closed"));
    co_return Dispatch::Pause;
  }
  if (!*outcome) {
    co_await give_back(store, task, outcome->error());
    co_return Dispatch::Pause;
  }
  co_return Dispatch::Next;
}

rt::awaitable<void> import_task_gen_loop(rt::TimeRef time, std::shared_ptr<store::MetaStore> store,
                                         rt::Sender<WorkerNodeTask> worker_tasks, rt::OneshotReceiver<> quit) {
  while (!quit.is_ready()) {
    Dispatch next = co_await dispatch_one(*store, worker_tasks, quit);
    if (next == Dispatch::Quit) break;
    // Skips the pause so that a backlog drains quickly; `quit` is still looked at before each
    // round.
    if (next == Dispatch::Next) continue;
    bool quitting = co_await pause_or_quit(time, quit, ImportTaskMgr::kDispatchPause);
    if (quitting) break;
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

// Returns true when at least one job was closed, which makes the loop check again at once. Store
// errors are logged and do not count as progress.
rt::awaitable<bool> import_job_check(store::MetaStore& store) {
  Result<std::vector<ImportJobStat>> stats = co_await store.get_jobs_should_finish();
  if (!stats) {
    NUSK_WARN(kLogTarget, "Error checking import jobs, err={}", stats.error().message());
    co_return false;
  }
  std::vector<uint64_t> finished;
  std::vector<ImportJobStat> failed;
  std::vector<ImportJobStat> on_going;
  for (const ImportJobStat& s : *stats) {
    // Tested before the failures. Of 5 tasks, 5 finished puts the job here; 3 finished and 1
    // failed makes it failed without waiting for the fifth. A job with 0 tasks compares 0 == 0 and
    // is finished.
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
      NUSK_WARN(kLogTarget, "Failed to mark import job={} failed, err={}", s.job_id, st.error().chain());
      // `found` is left alone, so if nothing else succeeds the next attempt comes after the pause
      // instead of in a tight loop.
      continue;
    }
    NUSK_WARN(kLogTarget, "ImportMgr - Failed import job={}, {}", s.job_id, why);
    found = true;
  }
  if (finished.empty()) {
    if (!on_going.empty()) NUSK_INFO(kLogTarget, "ImportMgr - on-going jobs={:?}", dbg(on_going));
    co_return found;
  }
  Status st = co_await store.finish_import_job(finished);
  if (!st) {
    NUSK_WARN(kLogTarget, "Failed to finish import jobs={}", st.error().chain());
    // Jobs marked as failed above still count as progress, hence `found` and not false.
    co_return found;
  }
  NUSK_INFO(kLogTarget, "ImportMgr - Finished import jobs={:?}, on-going jobs={:?}", dbg(finished), dbg(on_going));
  co_return true;
}

ImportTaskMgr ImportTaskMgr::create(rt::Executor ex, rt::TimeRef time, std::shared_ptr<store::MetaStore> store,
                                    rt::Sender<WorkerNodeTask> worker_tasks) {
  ImportTaskMgr m;
  auto [gen_tx, gen_rx] = rt::oneshot<>();
  auto [check_tx, check_rx] = rt::oneshot<>();
  m.quit_gen_.emplace(std::move(gen_tx));
  m.quit_check_.emplace(std::move(check_tx));
  // This loop gets copies of `time` and `store`; the second spawn moves them, so it has to come
  // last.
  m.gen_ = rt::spawn(ex, import_task_gen_loop(time, store, std::move(worker_tasks), std::move(gen_rx)));
  m.check_ = rt::spawn(ex, import_job_check_loop(std::move(time), std::move(store), std::move(check_rx)));
  return m;
}

rt::awaitable<void> ImportTaskMgr::stop() {
  // A repeated call returns at once and does not wait for the loops.
  if (stopped_) co_return;
  stopped_ = true;
  // Nothing is sent: dropping a sender is what makes the loop's `quit` ready. Both go before the
  // first join, so the loops wind down side by side.
  quit_gen_.reset();
  quit_check_.reset();
  rt::JoinResult<void> gen = co_await gen_.join();
  if (!gen) NUSK_WARN(kLogTarget, "import_task_gen_loop ended with err={}", gen.error().what);
  rt::JoinResult<void> check = co_await check_.join();
  if (!check) NUSK_WARN(kLogTarget, "import_job_check_loop ended with err={}", check.error().what);
  NUSK_INFO(kLogTarget, "ImportTaskMgr stopped.");
}

}  // namespace nusk::meta::importer
