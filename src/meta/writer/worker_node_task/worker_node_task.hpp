#pragma once
// The work that concerns worker nodes: one WorkerNodeTask value travels on an
// unbounded queue to the manager's runner or to one worker proxy's runner,
// which executes the tasks one at a time. Most tasks carry a reply context
// through which the runner answers the sender waiting on a one-shot channel.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "components/nusk_import/types.hpp"
#include "platform/base/error.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/queue.hpp"
#include "src/meta/shard_info/shard_info.hpp"
#include "src/meta/writer/cdc_mgr/cdc_mgr.hpp"
#include "src/meta/writer/common/shard_stats.hpp"
#include "src/meta/writer/compaction/compaction.hpp"

namespace nusk::meta::writer::fts_index {
// The index a placed shard belongs to: the scheduler's, carried here as a
// handle only (the proxy that reads it includes its header).
class FTSIndex;
}  // namespace nusk::meta::writer::fts_index

namespace nusk::meta::writer::worker_node_task {

inline constexpr std::string_view kTarget = "nusk::meta::writer::worker_node_task";

using compaction::CompactionState;
using compaction::CompactionStateKey;

// Logs "report from wn addr=..." for a failed task (also when nobody waits).
void log_report_error(const std::string& addr, const Error& e);

// The reply context of a task answered with a T (rt::Unit: no value).
// Consumed by one report_ok or report_error; dropped unreported it closes the
// reply channel and the waiting side sees the channel closed.
template <class T>
class WorkerNodeTaskCtx {
 public:
  using Reply = rt::OneshotSender<Result<T>>;

  WorkerNodeTaskCtx() = default;
  WorkerNodeTaskCtx(std::string addr, std::optional<Reply> reply)
      : addr(std::move(addr)), reply(std::move(reply)) {}
  WorkerNodeTaskCtx(WorkerNodeTaskCtx&&) noexcept = default;
  WorkerNodeTaskCtx& operator=(WorkerNodeTaskCtx&&) noexcept = default;

  static std::pair<WorkerNodeTaskCtx, rt::OneshotReceiver<Result<T>>> with_reply(std::string addr) {
    auto [tx, rx] = rt::oneshot<Result<T>>();
    return {WorkerNodeTaskCtx(std::move(addr), std::move(tx)), std::move(rx)};
  }

  void report_ok(T value = T{}) && {
    if (reply) reply->send(Result<T>(std::move(value)));
    release();
  }
  void report_error(Error e) && {
    log_report_error(addr, e);
    if (reply) reply->send(Result<T>(std::unexpected(std::move(e))));
    release();
  }

  std::string addr;
  std::optional<Reply> reply;

 private:
  void release() {
    reply.reset();
    addr = std::string();
  }
};

using UnitTaskCtx = WorkerNodeTaskCtx<rt::Unit>;
using HeartbeatCtx = WorkerNodeTaskCtx<grpc::WorkerNodeHeartbeatResponse>;

// One shard to place on a worker node.
struct ModifyShardTaskAdd {
  grpc::ShardManifestHeader header;
  cdc_mgr::ShardBuildProgress progress;
  grpc::S3Location frag_upload_location;
  // Shared with the shard record: the same counters, not copies.
  common::ShardStats stats;
  std::shared_ptr<fts_index::FTSIndex> index;
  // A scheduling decision places the shard here (false: a restored placement).
  bool newly_placed = false;
};

// One shard to take away from a worker node.
struct ModifyShardTaskRemove {
  uint64_t shard_id = 0;
};

struct ModifyShardTask {
  UnitTaskCtx ctx;
  std::vector<ModifyShardTaskAdd> adds;
  std::vector<ModifyShardTaskRemove> removes;
};

// A compaction as the proxy of the worker that runs it tracks it. Shared
// between the task that announces it and the proxy's table; only `tick`
// changes after creation.
struct CompactionWork {
  explicit CompactionWork(CompactionState s) : state(std::move(s)) {}
  CompactionState state;
  // Heartbeats of the worker that did not report the compaction, counted
  // once its request went out (`sent`): a worker cannot report what it was
  // never asked.
  std::atomic<uint16_t> tick{0};
  std::atomic<bool> sent{false};

  // CompactionWork { state: ..., tick: 0 }
  void fmt_debug(debug_fmt::Formatter& f) const;
};
using CompactionWorkRef = std::shared_ptr<CompactionWork>;

struct AddCompactionTask {
  UnitTaskCtx ctx;
  grpc::ShardManifestHeader header;
  CompactionStateKey key;
  CompactionWorkRef work;
};

// What a worker's proxy may ask of the shard task runners, which belong to
// the scheduler: to give up a compaction its worker lost, so that the shard
// record stops waiting for it.
class CompactionAborter {
 public:
  virtual ~CompactionAborter() = default;
  // Queues the abort of the compaction `key`, tracked as `state`; false when
  // the runners are gone.
  virtual bool abort_compaction(const CompactionStateKey& key, const CompactionState& state) const = 0;
};
using CompactionAborterRef = std::shared_ptr<const CompactionAborter>;

struct HeartbeatTask {
  grpc::WorkerNodeHeartbeatRequest req;
  HeartbeatCtx ctx;
  CompactionAborterRef aborter;  // never null
};

struct UpdateShardTask {
  shard_info::ShardInfoUpdate update;
  UnitTaskCtx ctx;
};

struct CreateWorkerNodeTask {
  std::optional<grpc::WorkerNodeStatus> status;
  UnitTaskCtx ctx;
};

// Told each worker node removed (its address), at the removal and under the
// registry's lock: the import tasks it held will never be reported built.
// The import job manager keeps the one record of which worker holds which
// import task; the worker node manager only tells it which worker is gone.
using WorkerRemovedHook = std::function<void(const std::string& addr)>;

// Records, before the request goes out, the worker node chosen for an import
// task (its address); a failure stops the hand-over, which then counts as
// refused.
using ImportWorkerStamp = std::function<boost::asio::awaitable<Status>(std::string worker)>;

struct AddImportFragBuildTask {
  import::Task task;
  // Answered once the worker node accepted the task, or with the reason it
  // did not reach one.
  UnitTaskCtx ctx{};
  // Called with the chosen worker before ImportWrite; none: nothing to record.
  ImportWorkerStamp stamp_worker{};
};

// An import task that the worker node `ctx.addr` was handed (before this
// service instance started, or by another instance) and may still be
// building: answered with success when that worker is registered, with an
// error when it is not (then nobody holds the task). Asked under the
// registry's lock, so that a removal either comes after it (and the
// WorkerRemovedHook tells the worker gone) or before it (and the answer is
// the error).
struct AdoptImportTask {
  import::Task task;
  UnitTaskCtx ctx{};
};

class WorkerNodeTask {
 public:
  struct Hup {};
  using Kind = std::variant<Hup, HeartbeatTask, UpdateShardTask, ModifyShardTask, AddCompactionTask,
                            CreateWorkerNodeTask, AddImportFragBuildTask, AdoptImportTask>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> WorkerNodeTask(K&& k) : kind_(std::forward<K>(k)) {}
  WorkerNodeTask(WorkerNodeTask&&) noexcept = default;
  WorkerNodeTask& operator=(WorkerNodeTask&&) noexcept = default;

  Kind& kind() { return kind_; }
  std::string_view name() const;

 private:
  Kind kind_;
};

}  // namespace nusk::meta::writer::worker_node_task
