#pragma once
// WorkerNodeMeta: the meta service's proxy of one worker node. It owns the
// worker's shard schedule, the compactions asked of it, the lazily opened
// connection to it and a runner that executes the worker's tasks one at a
// time. Calls to the worker (pushes of new shards and compactions) and the
// connection attempts they need run on a second loop beside the task queue,
// so that a worker that cannot be reached never holds up its heartbeats.
//
// Lock order: the manager's registry, then `shards`. No proxy operation holds
// two of its own locks at once, and none is held across a call to the worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "components/nusk_service_discovery/election/leadership.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/once_cell.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/time.hpp"
#include "src/meta/util.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"
#include "src/meta/writer/shard_task/shard_task.hpp"
#include "src/meta/writer/worker_node_task/worker_node_task.hpp"
#include "src/worker/worker_node_client.hpp"

namespace nusk::meta::writer::worker_node_meta {

inline constexpr std::string_view kTarget = "nusk::meta::writer::worker_node_meta";

using boost::asio::awaitable;
using shard_task::ShardTask;
using shard_task::ShardTaskHeader;
using worker_node_task::CompactionAborter;
using worker_node_task::CompactionAborterRef;
using worker_node_task::CompactionStateKey;
using worker_node_task::CompactionWorkRef;
using worker_node_task::WorkerNodeTask;
using WorkerClientRef = std::shared_ptr<worker::WorkerNodeClient>;

// The health checker's commands (its queue is the manager's).
struct HealthCheckerCommands {
  enum class Kind { Close, Add, Update };
  Kind kind = Kind::Close;
  std::string addr;
};

// How a worker's connection is opened: attempts per initialisation and the
// pause after each failed one.
struct ConnectPolicy {
  uint32_t max_attempts = 30;
  rt::Duration pause = std::chrono::seconds(1);
};

// What every proxy needs from the service: where its tasks run, time, the
// way to reach workers.
struct WorkerNodeDeps {
  rt::Executor ex;
  rt::TimeRef time;
  std::shared_ptr<worker::WorkerClientFactory> clients;
  ConnectPolicy connect{};
  // Whether this instance may act as the leader (a ready term held): only
  // then does a heartbeat list the shards this instance does not hold in
  // `to_remove`. None: always.
  std::shared_ptr<service_discovery::election::Leadership> leadership{};
};

// Connects to `addr` (used unchanged as the endpoint) with up to
// `policy.max_attempts` attempts, pausing on `time` after each failure;
// "exceed max attempts" when none succeeds.
awaitable<Result<WorkerClientRef>> connect_worker(const WorkerNodeDeps& deps, const std::string& addr);

// Whether `deps` let this instance act as the leader now (see
// WorkerNodeDeps::leadership).
awaitable<bool> may_lead(const WorkerNodeDeps& deps);

// The error text of a failed worker call: "receive error response of {type},
// code={code} message={message} details=[]".
Error failed_call_error(std::string_view type, const platform::grpc::RpcStatus& status);

// The aborter that queues an AbortCompaction task for the shard task
// runners on `shard_tasks`, its duration read on `time`.
CompactionAborterRef compaction_aborter(rt::Sender<ShardTask> shard_tasks, rt::TimeRef time);

// One shard on a worker's schedule.
struct ShardSchedule {
  grpc::ShardManifestHeader header;
  cdc_mgr::ShardBuildProgress progress;
  grpc::S3Location frag_upload_location;
  common::ShardStats stats;  // the shard record's own counters
  fts_index::FTSIndexRef index;

  // The AddShard request that places this shard on a worker.
  grpc::AddShardRequest add_shard_request() const;
};

class WorkerNodeMeta : public std::enable_shared_from_this<WorkerNodeMeta> {
 public:
  // Starts the runner "WorkerNode(<addr>)" and its call loop.
  static std::shared_ptr<WorkerNodeMeta> create(std::string addr, double cpu_usage, uint64_t memory_usage,
                                                rt::Sender<HealthCheckerCommands> health_checker_sender,
                                                WorkerNodeDeps deps);

  const std::string& addr() const { return addr_; }
  // WorkerNodeMeta { addr: "<addr>" }
  void fmt_debug(debug_fmt::Formatter& f) const;
  // Queues the task; never waits. A closed queue logs and drops the task
  // (its reply channel closes).
  void send_wn_task(WorkerNodeTask task) const;
  void update_status(double cpu_usage, uint64_t memory_usage);
  grpc::WorkerNodeStatus status() const;
  // True once the runner has ended and so has the call loop, which the
  // runner's end cancels: a stopped proxy leaves nothing of its own parked.
  bool stopped() const;

  awaitable<std::optional<ShardSchedule>> get_shard_schedule(uint64_t shard_id) const;
  awaitable<CompactionWorkRef> get_compaction(const CompactionStateKey& key) const;
  awaitable<CompactionWorkRef> remove_compaction(const CompactionStateKey& key);
  // The worker's client, connected on first use; concurrent first callers
  // share one initialisation.
  awaitable<Result<WorkerClientRef>> get_client();
  // The headers of every scheduled shard, for rescheduling at removal.
  awaitable<std::vector<ShardTaskHeader>> destroy() const;
  // At removal: gives up every compaction asked of the worker (one
  // AbortCompaction each), since no heartbeat of a removed worker will ever
  // report them lost and each would stay recorded on its shard, blocking
  // the shard's splits and the compaction of its inputs.
  awaitable<void> abort_all_compactions(const CompactionAborter& aborter);

  // Executes one task on the proxy's runner; true for Hup.
  static awaitable<bool> handle_task(std::shared_ptr<WorkerNodeMeta> self, WorkerNodeTask task);

  // The reconciliation of one heartbeat (also what the runner runs for it).
  awaitable<grpc::WorkerNodeHeartbeatResponse> handle_heartbeat(const grpc::WorkerNodeHeartbeatRequest& req,
                                                                const CompactionAborter& aborter);

  // Calls to the worker waiting beside the task queue or running: at most
  // kMaxPendingCalls, whatever is asked of a worker that cannot be called.
  // A push of a shard already waiting is not queued again; a push beyond
  // the bound is left to the heartbeats (which offer every shard the worker
  // does not report) and a compaction beyond it is refused to its sender.
  static constexpr size_t kMaxPendingCalls = 64;
  size_t pending_calls() const;

  WorkerNodeMeta(std::string addr, double cpu_usage, uint64_t memory_usage,
                 rt::Sender<HealthCheckerCommands> health_checker_sender, WorkerNodeDeps deps);

 private:
  // One call waiting for the call loop: the push of a newly placed shard
  // (by id) or the request of a tracked compaction (by key).
  using CallId = std::variant<uint64_t, CompactionStateKey>;
  // The calls waiting, in the order asked, each once; guarded by calls_mu_.
  struct PendingCalls {
    std::deque<CallId> order;
    std::unordered_map<uint64_t, grpc::ShardManifestHeader> pushes;
    std::unordered_map<CompactionStateKey, worker_node_task::AddCompactionTask> compactions;
    bool running = false;  // the call loop is taking calls
    size_t size() const { return pushes.size() + compactions.size() + (running ? 1 : 0); }
  };
  // The call loop's queue carries only wake-ups; the calls wait in `calls_`.
  using CallWake = rt::Unit;

  static awaitable<bool> handle_call(std::shared_ptr<WorkerNodeMeta> self, CallWake wake);
  static void on_runner_exit(std::shared_ptr<WorkerNodeMeta> self);
  static void on_call_loop_exit(std::shared_ptr<WorkerNodeMeta> self);
  // Queues the push of each header not waiting already; false for those
  // beyond the bound.
  void queue_pushes(std::vector<grpc::ShardManifestHeader> headers);
  // Queues the compaction's request; false when the bound is reached.
  bool queue_compaction(worker_node_task::AddCompactionTask& task);
  void wake_call_loop();
  // The next waiting call, taken out; none when there is none.
  std::optional<std::variant<grpc::ShardManifestHeader, worker_node_task::AddCompactionTask>> next_call();
  awaitable<void> call_compaction(worker_node_task::AddCompactionTask task);

  awaitable<void> modify_shards(worker_node_task::ModifyShardTask task);
  awaitable<void> update_shard(worker_node_task::UpdateShardTask task);
  awaitable<void> track_compaction(worker_node_task::AddCompactionTask task);
  awaitable<Status> notify_add_shard(const grpc::ShardManifestHeader& header);
  awaitable<Status> notify_compaction(const worker_node_task::AddCompactionTask& task);
  awaitable<std::vector<CompactionStateKey>> track_reported_compactions(
      const grpc::WorkerNodeHeartbeatRequest& req);
  awaitable<void> abort_lost_compactions(const std::vector<CompactionStateKey>& lost,
                                         const CompactionAborter& aborter);

  std::string addr_;
  WorkerNodeDeps deps_;
  rt::Sender<HealthCheckerCommands> health_checker_sender_;
  mutable std::mutex status_mu_;
  grpc::WorkerNodeStatus status_;
  rt::OnceCell<WorkerClientRef> client_;
  rt::RwLock<std::unordered_map<uint64_t, ShardSchedule>> shards_;
  // A heartbeat answered without the removals it would list (not leading)
  // was logged; cleared once this instance leads again.
  std::atomic<bool> not_leading_logged_{false};
  rt::RwLock<std::unordered_map<CompactionStateKey, CompactionWorkRef>> compactions_;
  std::atomic<bool> stopped_{false};  // the runner has ended
  mutable std::mutex calls_mu_;
  PendingCalls calls_;
  bool woken_ = false;  // a wake-up is queued; guarded by calls_mu_
  rt::Sender<WorkerNodeTask> sender_;
  // Used by the runner only.
  rt::Sender<CallWake> call_sender_;
  // The call loop's task, taken over when the runner ends; guarded by
  // call_task_mu_.
  mutable std::mutex call_task_mu_;
  std::optional<rt::TaskHandle<void>> call_task_;
  std::optional<util::BgRunner> runner_;
  std::optional<util::BgRunner> call_runner_;
};

using WorkerNodeMetaRef = std::shared_ptr<WorkerNodeMeta>;

}  // namespace nusk::meta::writer::worker_node_meta
