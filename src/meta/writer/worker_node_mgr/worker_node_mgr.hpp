#pragma once
// WorkerNodeMgr: the registry of the worker nodes known to the meta service.
// A worker registers by its first heartbeat; it then has a proxy
// (WorkerNodeMeta) with its own runner. The manager's runner "WorkerNodeMgr"
// forwards shard and compaction tasks to the proxies and dispatches import
// builds; the health checker "HealthChecker" removes workers whose
// heartbeats stopped and hands their shards back for rescheduling.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/config/config.hpp"
#include "src/meta/writer/worker_node_meta/worker_node_meta.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr_api.hpp"

namespace nusk::meta::writer::worker_node_mgr {

inline constexpr std::string_view kTarget = "nusk::meta::writer::worker_node_mgr";

using boost::asio::awaitable;

using worker_node_meta::HealthCheckerCommands;
using worker_node_meta::WorkerNodeDeps;
using worker_node_meta::WorkerNodeMeta;
using worker_node_meta::WorkerNodeMetaRef;
using worker_node_task::WorkerNodeTask;

// The latest heartbeat time of every registered worker, oldest first.
class HealthCheckMgr {
 public:
  // Inserts `addr` at `now`, or moves its time to `now`.
  void add(const std::string& addr, rt::WallTime now);
  // Moves the time of a present `addr`; an absent one is not inserted.
  void update(const std::string& addr, rt::WallTime now);
  // Moves the time of every address to `now`.
  void update_all(rt::WallTime now);
  // Takes out and returns, oldest first, every address whose age at `now` is
  // more than `timeout_ms` whole milliseconds (a time after `now` is age 0).
  std::vector<std::string> get_all_timeout(uint64_t timeout_ms, rt::WallTime now);
  size_t size() const { return times_.size(); }

 private:
  std::unordered_map<std::string, rt::WallTime> times_;
  std::set<std::pair<rt::WallTime, std::string>> order_;
};

// How an ImportWrite call ended, as far as this side can know: the worker
// took the task; it definitely did not (no connection, the call was never
// sent, the worker refused it); or nobody knows (the deadline passed or the
// connection dropped once the request was out), and the worker may be
// building it.
enum class ImportDelivery { Accepted, Refused, Unknown };
struct ImportWriteOutcome {
  ImportDelivery delivery = ImportDelivery::Accepted;
  Status status;  // the failure, unless accepted
};

class WorkerNodeMgr final : public WorkerNodeMgrApi, public std::enable_shared_from_this<WorkerNodeMgr> {
 public:
  // Any caller that sends a heartbeat with a status is registered; beyond
  // this many workers a heartbeat is refused.
  static constexpr size_t kMaxWorkerNodes = 4096;
  // Reply status of refused heartbeats (no status, registry full). A
  // heartbeat without a status is answered here, for every caller: it is a
  // failure for the worker, which is not registered.
  static constexpr int32_t kNoStatus = int32_t(grpc::ErrorCode::UnknownError);
  static constexpr int32_t kRegistryFull = int32_t(grpc::ErrorCode::TryAgain);

  // Starts the manager runner over `task_rx` and the health checker.
  static std::shared_ptr<WorkerNodeMgr> create(rt::Sender<shard_task::ShardTask> shard_task_sender,
                                               rt::Sender<WorkerNodeTask> task_sender,
                                               rt::Receiver<WorkerNodeTask> task_rx,
                                               config::MetaServiceConfig config, WorkerNodeDeps deps);

  // Asks both tasks to end; does not wait (see stopped()).
  void stop();
  // True once the runner and the health checker have ended, the import
  // dispatches with them, and every worker node proxy that the runner had
  // when it ended or that the health checker removed has stopped too: a stop
  // leaves nothing of the manager's running or parked.
  bool stopped() const;
  // WorkerNodeMgr { stopped: false }, the flag set when the runner ended.
  void fmt_debug(debug_fmt::Formatter& f) const;
  const rt::Sender<WorkerNodeTask>& task_sender() const { return task_sender_; }

  awaitable<WorkerNodeMetaRef> get_worker_node(const std::string& addr) const;
  // The proxy of `addr`, created when unknown; an error when the registry is full.
  awaitable<Result<WorkerNodeMetaRef>> create_worker_node(std::optional<grpc::WorkerNodeStatus> status,
                                                          std::string addr);
  // The next worker in rotation over the current registry.
  awaitable<std::optional<std::string>> select_worker_node_addr() override;
  awaitable<bool> is_worker_registered(std::string addr) override;
  awaitable<bool> holds_shard(std::string addr, uint64_t shard_id) override;
  awaitable<bool> leading() override { return worker_node_meta::may_lead(deps_); }
  size_t round_robin() const { return round_robin_.load(); }

  awaitable<Status> send_modify_shard(std::string addr,
                                      std::vector<worker_node_task::ModifyShardTaskAdd> adds,
                                      std::vector<worker_node_task::ModifyShardTaskRemove> removes) override;
  awaitable<Status> send_add_compaction(const shard_info::ShardInfo& shard,
                                        const worker_node_task::CompactionState& compaction) override;
  awaitable<Status> send_create_worker_node(std::string addr) override;

  // The heartbeat entry of the WorkerNodeHeartbeat handler.
  awaitable<Result<grpc::WorkerNodeHeartbeatResponse>> report_worker_node_status(
      grpc::WorkerNodeHeartbeatRequest req);

  // The AppendDeltaFragMeta and FinishCompactFragments entries: the report
  // is checked against the registry and the reporting worker's schedule,
  // then carried out by a shard task whose answer decides the status. The
  // request is only read: a copy of a large one would be memory outside the
  // request memory budget.
  awaitable<Result<grpc::ErrorCode>> on_msg_append_delta_frag_meta(
      const grpc::AppendDeltaFragMetaRequest& req);
  awaitable<Result<grpc::ErrorCode>> on_compaction_finish(const grpc::FinishCompactFragRequest& req);

  // Takes the worker out of the registry, hands its shards back as
  // reschedule tasks, gives up the compactions asked of it and stops its
  // proxy.
  awaitable<void> remove_worker_node(std::string addr, std::string_view reason);

  static awaitable<bool> handle_task(std::shared_ptr<WorkerNodeMgr> self, WorkerNodeTask task);

  // Told each worker removed from now on, at its removal under the
  // registry's lock: the import job manager gives back the import tasks it
  // holds (it keeps the one record of them).
  void set_worker_removed_hook(worker_node_task::WorkerRemovedHook hook);
  // Import dispatches still running.
  size_t pending_imports() const { return pending_imports_.load(); }

  WorkerNodeMgr(rt::Sender<shard_task::ShardTask> shard_task_sender, rt::Sender<WorkerNodeTask> task_sender,
                rt::Sender<HealthCheckerCommands> health_checker_sender, config::MetaServiceConfig config,
                WorkerNodeDeps deps);

 private:
  awaitable<Status> wait_reply(rt::OneshotReceiver<Result<rt::Unit>> rx);
  // One append task for the shard as `entry` schedules it, and its answer
  // (none: the reply channel closed); an error when the task queue is closed.
  awaitable<Result<std::optional<Result<shard_task::AppendReply>>>> send_append_delta(
      const grpc::AppendDeltaFragMetaRequest& req, const worker_node_meta::ShardSchedule& entry);
  awaitable<void> forward(worker_node_task::ModifyShardTask task);
  awaitable<void> forward(worker_node_task::AddCompactionTask task);
  static awaitable<void> dispatch_import(std::shared_ptr<WorkerNodeMgr> self,
                                         worker_node_task::AddImportFragBuildTask imp);
  // The worker for an import build, counted as having one more call under
  // way (end_import_call ends it): the one with the fewest such calls, in
  // rotation among equals, so that a slow worker does not collect the
  // dispatches that others could take. None when no worker is registered.
  awaitable<WorkerNodeMetaRef> select_import_worker();
  void end_import_call(const std::string& addr);
  awaitable<ImportWriteOutcome> notify_import_frag_build(WorkerNodeMetaRef node, const import::Task& task);
  static awaitable<void> health_checker(util::ContextReceiver<WorkerNodeMgr> ctx_rx,
                                        util::QuitReceiver quit_rx,
                                        rt::Receiver<HealthCheckerCommands> commands);

  config::MetaServiceConfig config_;
  WorkerNodeDeps deps_;
  rt::Sender<shard_task::ShardTask> shard_task_sender_;
  // The proxies give up lost compactions through it (to shard_task_sender_).
  worker_node_meta::CompactionAborterRef aborter_;
  rt::Sender<WorkerNodeTask> task_sender_;
  rt::Sender<HealthCheckerCommands> health_checker_sender_;
  rt::RwLock<std::map<std::string, WorkerNodeMetaRef>> worker_nodes_;
  std::atomic<size_t> round_robin_{0};
  // Set while a look for orphaned shards is queued and not yet started, so
  // that many workers registering at once ask for one look.
  std::shared_ptr<std::atomic<bool>> orphan_look_queued_ = std::make_shared<std::atomic<bool>>(false);
  // Keeps `node` until it has stopped (stopped() waits for it).
  void retire(WorkerNodeMetaRef node);

  std::atomic<bool> stopped_{false};
  std::atomic<bool> health_checker_ended_{false};
  // Set by the runner's Hup under the registry's write lock: no proxy is
  // created afterwards, since none would be stopped.
  bool closing_ = false;
  // The proxies sent Hup (by the stop or a removal) that had not stopped
  // when last looked at, and the running import dispatches, guarded by
  // stopping_mu_.
  mutable std::mutex stopping_mu_;
  std::vector<WorkerNodeMetaRef> stopping_nodes_;
  std::vector<rt::TaskHandle<void>> imports_;
  std::atomic<size_t> pending_imports_{0};
  std::mutex removed_hook_mu_;
  worker_node_task::WorkerRemovedHook removed_hook_;
  // Import calls under way per worker address (absent: none).
  std::mutex import_calls_mu_;
  std::map<std::string, size_t> import_calls_;
  std::optional<util::BgRunner> runner_;
  std::optional<util::BgRunner> health_checker_;

 public:
  // Set by the runner's end (any reason).
  void mark_stopped() { stopped_.store(true); }
};

}  // namespace nusk::meta::writer::worker_node_mgr
