#pragma once
// ImportTaskMgr: the loops that drive bulk imports through the import
// tables. The dispatch loop hands the oldest waiting import task to the
// worker node manager, back to back while tasks wait and without waiting
// for each answer (a bounded number go unanswered at a time); the check
// loop closes the jobs whose upload is finished once their tasks are
// settled. Beyond the hand-overs under way they keep no state between
// passes: what they act on is read from the store.
//
// A task is taken from the store (which marks it running, exclusively across
// service instances) and counts as dispatched only once a worker node
// accepted it. A task that reaches no worker (queue closed, no worker, the
// worker refused or could not be reached) waits again in the store for a
// later pass, of this instance or another; so does a task whose worker is
// removed after accepting it (a third loop puts those back). A hand-over whose
// outcome is not known (the call's deadline passed, the connection dropped
// once the request was out) counts as accepted: that worker may be building
// the task. The task row records how far the hand-over went (sent, then
// accepted). A worker that restarts quickly is never removed, and forgets
// the builds it had: a task it accepted whose import write its heartbeats
// have not listed for kMissedBeats beats in a row is given back too. Each
// hand-over puts its task back once at most, and the store takes a give-back
// only while the task is running under that same hand-over (a token stamped
// at the take), so no task is handed out twice. The instance holding the
// leader term follows the running tasks of every instance as well (a fourth
// loop), so that the heartbeats it receives count for every task naming
// their worker, whoever dispatched it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "components/nusk_service_discovery/election/leadership.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/worker_node_task/worker_node_task.hpp"

namespace nusk::meta::importer {

inline constexpr std::string_view kTarget = "nusk::meta::importer::import_task_mgr";

using writer::worker_node_task::WorkerNodeTask;

class ImportTaskMgr {
 public:
  // The pause of the dispatch loop when no task waits, the store failed or a
  // task reached no worker; and the pause of the check loop after a pass that
  // closed nothing.
  static constexpr rt::Duration kDispatchPause = std::chrono::seconds(10);
  static constexpr rt::Duration kCheckPause = std::chrono::seconds(30);
  // Hand-overs left unanswered at a time by the worker node manager.
  static constexpr size_t kMaxDispatches = 8;
  // The first pause after a failed give-back of a task, doubled after each
  // further failure up to the second.
  static constexpr rt::Duration kGiveBackPause = std::chrono::seconds(1);
  static constexpr rt::Duration kGiveBackMaxPause = std::chrono::seconds(30);

  // Unreadable holders of running tasks logged one by one at the restart
  // look; the rest are counted in one line.
  static constexpr size_t kMaxUnreadableLines = 10;

  // This instance as the holder of the tasks it takes.
  struct Dispatcher {
    // The advertised address of the instance.
    std::string addr;
    // The pause after the start before the tasks of a previous run are
    // looked at: as long as a silent worker takes to be removed, so that
    // every live worker has registered by then. Also how long the leader
    // term is held before a task taken over from another instance waits
    // again because its worker is not registered here.
    rt::Duration restart_grace = std::chrono::seconds(30);
    // The leader term: while this instance holds it, it follows the running
    // tasks of every instance (none: it follows only its own).
    std::shared_ptr<service_discovery::election::Leadership> leadership{};
  };
  // The pause between two looks of the term holder at every running task.
  static constexpr rt::Duration kTakeOverPeriod = std::chrono::seconds(30);
  // How long a task taken over may stay sent and not recorded accepted
  // before it waits again: longer than a worker's connection (30 attempts)
  // and the worker call's deadline take.
  static constexpr rt::Duration kSentBound = std::chrono::minutes(2);

  // Heartbeats of a worker in a row that may leave out the import write of a
  // task it accepted before the task is given back: the first beats after
  // the hand-over may have been sent before the worker took it.
  static constexpr uint32_t kMissedBeats = 4;
  // Import writes of one heartbeat looked at; a longer list counts as
  // naming every task (nothing is counted missed).
  static constexpr size_t kMaxImportWrites = 65536;

  // Spawns the loops on `ex`; their first passes run at once.
  static ImportTaskMgr create(rt::Executor ex, rt::TimeRef time, std::shared_ptr<store::MetaStore> store,
                              rt::Sender<WorkerNodeTask> worker_tasks, Dispatcher dispatcher);

  ImportTaskMgr(ImportTaskMgr&&) noexcept = default;
  ImportTaskMgr& operator=(ImportTaskMgr&&) noexcept = default;
  // Dropping a manager that was not stopped signals its loops to end.
  ~ImportTaskMgr() = default;

  // Ends the loops (a pass under way completes its current step first, so
  // a task taken is handed over or put back; a hand-over the worker node
  // manager has not answered is left to it) and waits until they have
  // ended; then logs "ImportTaskMgr stopped." once. Later calls return at once.
  rt::awaitable<void> stop();

  // A heartbeat of the registered worker `addr` with the import writes it
  // lists: each accepted task of that worker whose write is not among them
  // counts one missed beat, each listed one starts counting again; a task at
  // kMissedBeats is given back. Does not wait.
  void worker_heartbeat(std::string_view addr, const std::vector<grpc::ImportWriteStatus>& writes);
  // A worker reported the task built or failed: no worker holds it any more.
  void import_task_ended(uint64_t task_id);
  // What the worker node manager calls at the removal of a worker: the tasks
  // it holds are given back.
  writer::worker_node_task::WorkerRemovedHook worker_removed_hook() const;

  struct Holds;

 private:
  ImportTaskMgr() = default;

  // Dropped to end the loops (a closed one-shot is a quit).
  std::optional<rt::OneshotSender<>> quit_gen_;
  std::optional<rt::OneshotSender<>> quit_return_;
  std::optional<rt::OneshotSender<>> quit_check_;
  std::optional<rt::OneshotSender<>> quit_restart_;
  std::optional<rt::OneshotSender<>> quit_takeover_;
  // Dropped at the stop: ends the give-backs that wait to try again.
  std::optional<rt::BroadcastSender<rt::Unit>> stopping_;
  rt::TaskHandle<void> gen_;
  rt::TaskHandle<void> return_;
  rt::TaskHandle<void> check_;
  rt::TaskHandle<void> restart_;
  std::optional<rt::TaskHandle<void>> takeover_;
  std::shared_ptr<Holds> holds_;
  bool stopped_ = false;
};

// Whether the import write `w` of a heartbeat may be the build of `task`:
// the same table and index, and a file prefix that names the task's job
// ("/import/<job id>" followed by "/", "?" or the end) when it is a location
// ("://" in it). A prefix in another form (empty included) cannot be told
// apart and counts for every task of its table and index.
bool names_task(const grpc::ImportWriteStatus& w, const import::Task& task);
// Whether the import write `w` is the build of `task` itself: the same table
// and index, and a file prefix that is the task's source location (both
// without their query parts). Such a write names that task alone: the
// other tasks of its job that the worker holds are not listed by it.
bool is_source_of(const grpc::ImportWriteStatus& w, const import::Task& task);

// One pass of the check loop; true when it closed at least one job.
rt::awaitable<bool> import_job_check(store::MetaStore& store);

}  // namespace nusk::meta::importer
