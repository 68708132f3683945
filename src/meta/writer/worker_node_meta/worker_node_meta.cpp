/*
 * Holds what one worker node is meant to do, its scheduled shards and tracked compactions, and
 * brings the worker in line with it. Two loops share the object: the task loop changes the two
 * maps and answers senders, and the call loop makes the gRPC calls the first one queues, so a slow
 * worker does not hold up the tasks. Heartbeats close the gaps: shards the worker does not report
 * go back to it in the response, and compactions it repeatedly leaves out are handed to the
 * aborter. Objects must come from create, which starts both loops.
 */
#include "src/meta/writer/worker_node_meta/worker_node_meta.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"

namespace nusk::meta::writer::worker_node_meta {

using debug_fmt::dbg;
using worker_node_task::AddCompactionTask;
using worker_node_task::CompactionState;
using worker_node_task::ModifyShardTask;
using worker_node_task::UpdateShardTask;

namespace {

// The index is the gRPC status code, so the order of the names must stay: 5 gives "Some requested
// entity was not found". A code outside 0 to 16, such as 17 or -1, reads like code 2.
std::string_view code_text(int code) {
  static constexpr std::string_view kNames[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials"};
  if (code < 0 || size_t(code) >= std::size(kNames)) return "Unknown error";
  return kNames[code];
}

// Elapsed wall time; zero when the clock reads earlier than `start`.
rt::Duration elapsed(rt::WallTime start, rt::WallTime now) {
  return now > start ? std::chrono::duration_cast<rt::Duration>(now - start) : rt::Duration::zero();
}

// A limit for logging only: a compaction the worker still reports is not given up for its age.
constexpr auto kExtraLongCompaction = std::chrono::seconds(600);
constexpr uint16_t kLostAfterMisses = 3;  // lost at the fourth miss

// Aborts by queueing a task for the shard's runner, so the abort takes its turn among the shard's
// other tasks. True means that the queue took the task, not that the compaction has ended.
class QueuedAborter final : public CompactionAborter {
 public:
  QueuedAborter(rt::Sender<ShardTask> shard_tasks, rt::TimeRef time)
      : shard_tasks_(std::move(shard_tasks)), time_(std::move(time)) {}

  bool abort_compaction(const CompactionStateKey& key, const CompactionState& state) const override {
    shard_task::AbortCompactionTask abort{
        shard_task::UnitCtx(time_, std::nullopt, std::nullopt), key,
        ShardTaskHeader{state.table_id, state.index_id, state.range.start, state.shard_id}};
    return shard_tasks_.send(ShardTask(std::move(abort)));
  }

 private:
  rt::Sender<ShardTask> shard_tasks_;
  rt::TimeRef time_;
};

}  // namespace

CompactionAborterRef compaction_aborter(rt::Sender<ShardTask> shard_tasks, rt::TimeRef time) {
  return std::make_shared<QueuedAborter>(std::move(shard_tasks), std::move(time));
}

Error failed_call_error(std::string_view type, const platform::grpc::RpcStatus& status) {
  // The worker's own text, which may echo a storage location with its keys.
  return Error(fmt::format("receive error response of {}, code={} message={} details=[]", type,
                           code_text(status.code), import::redact_location(status.message)));
}

// Without a leadership object the instance counts as leading. With one, an error in place of a
// term counts as not leading, so in doubt no worker is told to drop shards.
awaitable<bool> may_lead(const WorkerNodeDeps& deps) {
  if (!deps.leadership) co_return true;
  Result<int64_t> term = co_await deps.leadership->leader_term();
  co_return term.has_value();
}

// The error of each attempt is only logged; the caller gets "exceed max attempts" whatever the
// cause was. With max_attempts at 0 it fails without trying.
awaitable<Result<WorkerClientRef>> connect_worker(const WorkerNodeDeps& deps, const std::string& addr) {
  for (uint32_t attempt = 0; attempt < deps.connect.max_attempts; ++attempt) {
    Result<WorkerClientRef> r = co_await deps.clients->connect(addr);
    if (r) {
      NUSK_INFO(worker::worker_node_service::kTarget, "Connected to WorkerServiceCore gRPC Server at {}",
                addr);
      co_return r;
    }
    NUSK_INFO(worker::worker_node_service::kTarget,
              "Failed to connect to worker node server at {} (attempt {}/{})={}", addr, attempt + 1,
              deps.connect.max_attempts, r.error().chain());
    // Runs after every failed attempt, the last included: 3 attempts that fail take 3 pauses
    // before the error is returned.
    co_await deps.time->sleep_for(deps.connect.pause);
  }
  co_return std::unexpected(Error("exceed max attempts"));
}

// Used for the push of a new shard and for to_add in a heartbeat response, so the worker gets the
// same request on either path. It is built anew each time and so carries the progress last stored
// by update_shard.
grpc::AddShardRequest ShardSchedule::add_shard_request() const {
  grpc::AddShardRequest r;
  r.shard = header;
  r.index_info = index->index_info();
  r.table_info = index->table_info();
  r.cdc_s3_last_file = progress.cdc_s3_last_file;
  r.s3_location = grpc::S3Location{index->cdc_s3_bucket(), index->cdc_s3_prefix()};
  r.frag_upload_location = frag_upload_location;
  return r;
}

// Leaves the senders and both loops unset; create fills them in.
WorkerNodeMeta::WorkerNodeMeta(std::string addr, double cpu_usage, uint64_t memory_usage,
                               rt::Sender<HealthCheckerCommands> health_checker_sender, WorkerNodeDeps deps)
    : addr_(std::move(addr)),
      deps_(std::move(deps)),
      health_checker_sender_(std::move(health_checker_sender)),
      status_{cpu_usage, memory_usage} {}

std::shared_ptr<WorkerNodeMeta> WorkerNodeMeta::create(
    std::string addr, double cpu_usage, uint64_t memory_usage,
    rt::Sender<HealthCheckerCommands> health_checker_sender, WorkerNodeDeps deps) {
  auto self = std::make_shared<WorkerNodeMeta>(std::move(addr), cpu_usage, memory_usage,
                                               std::move(health_checker_sender), std::move(deps));
  std::string name = "WorkerNode(" + self->addr_ + ")";
  auto [tx, rx] = rt::unbounded_channel<WorkerNodeTask>();
  auto [call_tx, call_rx] = rt::unbounded_channel<CallWake>();
  // Moves rx out of the enclosing function, so it can serve one call only; the same holds for
  // build_calls.
  auto build = [&name, &rx](util::ContextReceiver<WorkerNodeMeta> ctx_rx, util::QuitReceiver quit_rx) {
    return util::BgRunner::wrapper(name, std::move(ctx_rx), std::move(quit_rx), std::move(rx),
                                   &WorkerNodeMeta::handle_task, &WorkerNodeMeta::on_runner_exit);
  };
  std::string call_name = name + ".calls";
  auto build_calls = [&call_name, &call_rx](util::ContextReceiver<WorkerNodeMeta> ctx_rx,
                                            util::QuitReceiver quit_rx) {
    return util::BgRunner::wrapper(call_name, std::move(ctx_rx), std::move(quit_rx), std::move(call_rx),
                                   &WorkerNodeMeta::handle_call, &WorkerNodeMeta::on_call_loop_exit);
  };
  auto [runner, ctx_tx] = util::BgRunner::with_context<WorkerNodeMeta>(self->deps_.ex, name, build);
  auto [call_runner, call_ctx_tx] =
      util::BgRunner::with_context<WorkerNodeMeta>(self->deps_.ex, call_name, build_calls);
  self->sender_ = std::move(tx);
  self->call_sender_ = std::move(call_tx);
  self->runner_.emplace(std::move(runner));
  self->call_runner_.emplace(std::move(call_runner));
  // The contexts go out last because the handlers need the members set above: modify_shards and
  // track_compaction reach call_sender_, and on_runner_exit dereferences call_runner_.
  call_ctx_tx.send(self);
  ctx_tx.send(self);
  return self;
}

void WorkerNodeMeta::on_runner_exit(std::shared_ptr<WorkerNodeMeta> self) {
  // The call loop ends with the runner: the calls still queued are dropped
  // (a compaction's sender sees its reply channel closed), and the call in
  // progress is cancelled at its current wait, which may be a pause between
  // connection attempts that would otherwise hold the stop for long.
  self->call_sender_ = rt::Sender<CallWake>();
  {
    // The order list and both maps are emptied under one lock, so next_call does not see ids
    // without their contents.
    std::lock_guard lock(self->calls_mu_);
    self->calls_.order.clear();
    self->calls_.pushes.clear();
    self->calls_.compactions.clear();
  }
  std::optional<rt::TaskHandle<void>> task = self->call_runner_->explicit_shutdown();
  if (task) task->abort();
  {
    std::lock_guard lock(self->call_task_mu_);
    // Kept so that stopped can ask whether the cancelled call has really ended; abort only
    // requests it.
    self->call_task_ = std::move(task);
  }
  // Set after the handle is stored. The other way round, stopped could find the flag set and no
  // handle yet, and report the end while a call still runs.
  self->stopped_.store(true);
}

// True once the task loop has ended and the call loop's task has finished too. No handle after the
// flag is set means there was no task left to wait for.
bool WorkerNodeMeta::stopped() const {
  if (!stopped_.load()) return false;
  std::lock_guard lock(call_task_mu_);
  return !call_task_ || call_task_->is_finished();
}

// Nothing to do: stopped learns of this loop's end from its task handle.
void WorkerNodeMeta::on_call_loop_exit(std::shared_ptr<WorkerNodeMeta>) {}

// After the loop has ended the task is dropped together with its reply channel; the caller gets no
// error from here, only the log line.
void WorkerNodeMeta::send_wn_task(WorkerNodeTask task) const {
  if (!sender_.send(std::move(task))) NUSK_ERROR(kTarget, "send_wn_task err=channel closed");
}

void WorkerNodeMeta::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "WorkerNodeMeta").field("addr", addr_).finish();
}

// Both numbers change under one lock, so status does not return the CPU usage of one heartbeat
// with the memory usage of another.
void WorkerNodeMeta::update_status(double cpu_usage, uint64_t memory_usage) {
  std::lock_guard lock(status_mu_);
  status_ = grpc::WorkerNodeStatus{cpu_usage, memory_usage};
}

grpc::WorkerNodeStatus WorkerNodeMeta::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

// Returns a copy, so the lock is released before the caller goes on to a network call with it.
awaitable<std::optional<ShardSchedule>> WorkerNodeMeta::get_shard_schedule(uint64_t shard_id) const {
  auto guard = co_await shards_.read();
  auto it = guard->find(shard_id);
  if (it == guard->end()) co_return std::nullopt;
  co_return it->second;
}

awaitable<CompactionWorkRef> WorkerNodeMeta::get_compaction(const CompactionStateKey& key) const {
  auto guard = co_await compactions_.read();
  auto it = guard->find(key);
  co_return it == guard->end() ? nullptr : it->second;
}

// Lookup and removal happen under one write lock: of two callers with the same key, one gets the
// work and the other null.
awaitable<CompactionWorkRef> WorkerNodeMeta::remove_compaction(const CompactionStateKey& key) {
  auto guard = co_await compactions_.write();
  auto it = guard->find(key);
  if (it == guard->end()) co_return nullptr;
  CompactionWorkRef work = std::move(it->second);
  guard->erase(it);
  co_return work;
}

// The connection is made at first use, not in create, and kept in client_ for later calls.
// Connecting can take several attempts with pauses; notify_add_shard and notify_compaction
// therefore run on the call loop.
awaitable<Result<WorkerClientRef>> WorkerNodeMeta::get_client() {
  auto init = [this]() -> awaitable<Result<WorkerClientRef>> {
    co_return co_await connect_worker(deps_, addr_);
  };
  Result<const WorkerClientRef*> r = co_await client_.get_or_try_init(init);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return **r;
}

// Removes nothing: it returns one header for each scheduled shard and leaves the schedule as it
// is.
awaitable<std::vector<ShardTaskHeader>> WorkerNodeMeta::destroy() const {
  std::vector<ShardTaskHeader> out;
  auto guard = co_await shards_.read();
  out.reserve(guard->size());
  for (const auto& [id, s] : *guard) {
    out.push_back(
        ShardTaskHeader{s.index->table_id(), s.index->index_id(),
                        ::nusk::common::shard::HandleRange::from_bytes(s.header.start_key, "").start, id});
  }
  co_return out;
}

// Takes every tracked compaction, also those whose call is still queued, while a heartbeat gives
// up only those already asked for.
awaitable<void> WorkerNodeMeta::abort_all_compactions(const CompactionAborter& aborter) {
  // The keys are copied and the read lock released first, because abort_lost_compactions takes the
  // write lock on the same map and would otherwise wait for this guard forever.
  std::vector<CompactionStateKey> all;
  {
    auto guard = co_await compactions_.read();
    all.reserve(guard->size());
    for (const auto& [k, work] : *guard) all.push_back(k);
  }
  if (!all.empty()) co_await abort_lost_compactions(all, aborter);
}

size_t WorkerNodeMeta::pending_calls() const {
  std::lock_guard lock(calls_mu_);
  return calls_.size();
}

// At most one wake is on its way at a time, as one run of handle_call takes all queued calls: five
// calls queued before the loop gets to run need one wake. Must be called without calls_mu_, which
// it locks itself.
void WorkerNodeMeta::wake_call_loop() {
  {
    std::lock_guard lock(calls_mu_);
    if (woken_) return;
    woken_ = true;
  }
  if (!call_sender_.send(rt::Unit{})) {
    // The call loop has ended: nothing would ever take the calls.
    std::lock_guard lock(calls_mu_);
    calls_.order.clear();
    calls_.pushes.clear();
    calls_.compactions.clear();
  }
}

// Keeps one push per shard. A shard already queued keeps its place in the order and takes no
// further room, so its header is replaced even when the queue is full.
void WorkerNodeMeta::queue_pushes(std::vector<grpc::ShardManifestHeader> headers) {
  size_t dropped = 0;
  {
    std::lock_guard lock(calls_mu_);
    for (auto& h : headers) {
      uint64_t id = h.shard_id;
      auto it = calls_.pushes.find(id);
      if (it != calls_.pushes.end()) {
        it->second = std::move(h);  // one push of the shard, with its latest header
        continue;
      }
      // A dropped push delays the shard but does not lose it: it is in the schedule already, so
      // the next heartbeat that does not report it gets it in to_add.
      if (calls_.size() >= kMaxPendingCalls) {
        ++dropped;
        continue;
      }
      // Contents and id are added together under the lock; next_call finds the contents through
      // the id.
      calls_.pushes.emplace(id, std::move(h));
      calls_.order.emplace_back(id);
    }
  }
  if (dropped > 0) {
    NUSK_INFO(kTarget,
              "handle_task(AddShard): {} calls wait for wn={:?} already, {} shards left to its heartbeats",
              kMaxPendingCalls, dbg(addr_), dropped);
  }
  wake_call_loop();
}

// False only for a new key when the queue is full. For a key already queued the newer work takes
// over the place of the older one, which is then not asked for.
bool WorkerNodeMeta::queue_compaction(AddCompactionTask& task) {
  {
    std::lock_guard lock(calls_mu_);
    auto it = calls_.compactions.find(task.key);
    if (it != calls_.compactions.end()) {
      it->second.header = task.header;
      it->second.work = task.work;
    } else {
      if (calls_.size() >= kMaxPendingCalls) return false;
      calls_.order.emplace_back(task.key);
      // The queued copy has an empty reply context: the real one stays with the caller's task,
      // which track_compaction answers without waiting for the call.
      calls_.compactions.emplace(task.key, AddCompactionTask{{}, task.header, task.key, task.work});
    }
  }
  wake_call_loop();
  return true;
}

// Takes the oldest queued call out, contents and id, or returns nothing when the queue is empty.
// An id without contents is skipped.
std::optional<std::variant<grpc::ShardManifestHeader, AddCompactionTask>> WorkerNodeMeta::next_call() {
  std::lock_guard lock(calls_mu_);
  // The previous call has ended when the loop comes back here. Clearing the flag and setting it
  // for the next call happen under one lock, so other threads see no gap between two calls.
  calls_.running = false;
  while (!calls_.order.empty()) {
    CallId id = std::move(calls_.order.front());
    calls_.order.pop_front();
    if (auto* shard = std::get_if<uint64_t>(&id)) {
      auto it = calls_.pushes.find(*shard);
      if (it == calls_.pushes.end()) continue;
      grpc::ShardManifestHeader h = std::move(it->second);
      calls_.pushes.erase(it);
      calls_.running = true;
      return h;
    }
    auto it = calls_.compactions.find(std::get<CompactionStateKey>(id));
    if (it == calls_.compactions.end()) continue;
    AddCompactionTask t = std::move(it->second);
    calls_.compactions.erase(it);
    calls_.running = true;
    return t;
  }
  return std::nullopt;
}

// True only for Hup, which ends the loop. No branch waits for a call to the worker; those are
// queued for the call loop, so heartbeats are still answered while the worker is slow to take a
// call.
awaitable<bool> WorkerNodeMeta::handle_task(std::shared_ptr<WorkerNodeMeta> self, WorkerNodeTask task) {
  WorkerNodeTask::Kind& kind = task.kind();
  if (std::holds_alternative<WorkerNodeTask::Hup>(kind)) co_return true;
  if (auto* hb = std::get_if<worker_node_task::HeartbeatTask>(&kind)) {
    grpc::WorkerNodeHeartbeatResponse resp = co_await self->handle_heartbeat(hb->req, *hb->aborter);
    std::move(hb->ctx).report_ok(std::move(resp));
  } else if (auto* up = std::get_if<UpdateShardTask>(&kind)) {
    co_await self->update_shard(std::move(*up));
  } else if (auto* mod = std::get_if<ModifyShardTask>(&kind)) {
    co_await self->modify_shards(std::move(*mod));
  } else if (auto* add = std::get_if<AddCompactionTask>(&kind)) {
    co_await self->track_compaction(std::move(*add));
  }
  // The manager's own kinds never reach a proxy; one that did is dropped and
  // its sender sees the reply channel closed.
  co_return false;
}

awaitable<void> WorkerNodeMeta::modify_shards(ModifyShardTask task) {
  // Removals first: a shard that one task both removes and adds (moved back
  // to the worker it is on) stays scheduled with its new entry.
  for (const auto& r : task.removes) {
    NUSK_INFO(kTarget, "worker_node_meta: remove_shard: shard_id={}", r.shard_id);
    auto guard = co_await shards_.write();
    guard->erase(r.shard_id);
  }
  // Collected here and queued after all entries are stored: the call loop may start at once, and
  // notify_add_shard fails with "not scheduled" for a shard it does not find.
  std::vector<grpc::ShardManifestHeader> pushes;
  for (auto& a : task.adds) {
    // The header is copied before the next statement moves it into the schedule.
    if (a.newly_placed) pushes.push_back(a.header);
    ShardSchedule s{std::move(a.header), std::move(a.progress), std::move(a.frag_upload_location),
                    std::move(a.stats), std::move(a.index)};
    auto guard = co_await shards_.write();
    // Read before the call below, since s is moved there and the order in which arguments are
    // evaluated is not fixed.
    uint64_t id = s.header.shard_id;
    guard->insert_or_assign(id, std::move(s));
  }
  // The pushes run on the call loop: the sender does not wait for the worker.
  if (!pushes.empty()) queue_pushes(std::move(pushes));
  std::move(task.ctx).report_ok();
}

// An update for a shard that is no longer scheduled, or one without progress, changes nothing and
// is still answered with success.
awaitable<void> WorkerNodeMeta::update_shard(UpdateShardTask task) {
  {
    auto guard = co_await shards_.write();
    auto it = guard->find(task.update.shard_id);
    if (it != guard->end() && task.update.progress) it->second.progress = std::move(*task.update.progress);
  }
  std::move(task.ctx).report_ok();
}

awaitable<void> WorkerNodeMeta::track_compaction(AddCompactionTask task) {
  {
    // Tracked before it is queued: call_compaction drops a call whose work is not the tracked one,
    // so a call taken by the other loop too early would be lost.
    auto guard = co_await compactions_.write();
    guard->insert_or_assign(task.key, task.work);
  }
  // Bounded: a compaction that cannot be asked for now is not tracked and
  // goes back to its shard, which takes it back (nobody runs it).
  if (!queue_compaction(task)) {
    {
      auto guard = co_await compactions_.write();
      auto it = guard->find(task.key);
      // The lock was released in between, so the entry is removed only if it still holds this
      // task's work and not one stored under the same key since.
      if (it != guard->end() && it->second == task.work) guard->erase(it);
    }
    std::move(task.ctx).report_error(
        Error(fmt::format("handle_task(AddCompaction): {} calls wait for the worker node already, shard={:?}",
                          kMaxPendingCalls, dbg(task.header))));
    co_return;
  }
  // Tracked is taken: the answer is success whatever the call brings, so the
  // shard runner that waits for it does not wait for the worker too (a worker
  // that never answers would hold every shard of that runner). The call
  // follows on the call loop.
  std::move(task.ctx).report_ok();
}

awaitable<bool> WorkerNodeMeta::handle_call(std::shared_ptr<WorkerNodeMeta> self, CallWake) {
  {
    std::lock_guard lock(self->calls_mu_);
    // Cleared before the queue is emptied. A call added during the run then sends a new wake, at
    // worst one that finds nothing; cleared afterwards, a call added just after the last next_call
    // would send none and stay queued.
    self->woken_ = false;
  }
  // Also when the call is cancelled.
  struct Done {
    // The destructor runs also when the coroutine is destroyed at a wait or left by an exception,
    // where next_call does not get to clear the flag.
    WorkerNodeMeta& m;
    ~Done() {
      std::lock_guard lock(m.calls_mu_);
      m.calls_.running = false;
    }
  } done{*self};
  while (auto call = self->next_call()) {
    if (auto* h = std::get_if<grpc::ShardManifestHeader>(&*call)) {
      Status st = co_await self->notify_add_shard(*h);
      // A failed push is not repeated here: the shard stays scheduled, and heartbeats that do not
      // report it bring it to the worker in to_add.
      if (!st) {
        NUSK_INFO(kTarget, "handle_task(AddShard): failed to notify worker, shard={:?}, wn={:?}, err={}",
                  dbg(*h), dbg(self->addr_), st.error().message());
      }
    } else {
      co_await self->call_compaction(std::get<AddCompactionTask>(std::move(*call)));
    }
  }
  co_return false;
}

awaitable<void> WorkerNodeMeta::call_compaction(AddCompactionTask task) {
  // Finished, aborted or replaced while it waited: nothing to ask for.
  CompactionWorkRef tracked = co_await get_compaction(task.key);
  if (tracked != task.work) co_return;
  Status st = co_await notify_compaction(task);
  // Asked (or the worker could not be reached to ask): from now on a
  // heartbeat that does not report it counts as a miss.
  task.work->sent.store(true);
  // No retry either. If the worker never got the request, its heartbeats do not report the
  // compaction, the misses add up and the fourth hands it to the aborter.
  if (!st) {
    NUSK_WARN(kTarget,
              "handle_task(AddCompaction): failed to notify worker, shard={:?}, compaction={}, err={}",
              dbg(task.header), task.work->state.to_short_string(), st.error().message());
  }
}

// Of the header only the shard id is used. The request comes from the schedule as it is now, so a
// push that waited in the queue sends the current entry, and one for a shard removed meanwhile
// fails before any call.
awaitable<Status> WorkerNodeMeta::notify_add_shard(const grpc::ShardManifestHeader& header) {
  std::optional<ShardSchedule> entry = co_await get_shard_schedule(header.shard_id);
  if (!entry)
    co_return std::unexpected(Error(fmt::format("add_shard: not scheduled, shard={}", header.shard_id)));
  grpc::AddShardRequest req = entry->add_shard_request();
  Result<WorkerClientRef> client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client).error());
  platform::grpc::UnaryResult<grpc::AddShardResponse> resp = co_await (*client)->add_shard(req);
  if (!resp) co_return std::unexpected(failed_call_error("nusk_grpc::nusk::AddShardResponse", resp.error()));
  // The call itself went through, but the worker answered with a status other than 0; this counts
  // as a failure just as a failed call does.
  if (resp->message.status != 0) {
    co_return std::unexpected(
        Error(fmt::format("add_shard: error from worker node logic status={}, shard={:?}",
                          resp->message.status, dbg(entry->header))));
  }
  NUSK_INFO(kTarget, "add_shard: notified the worker node({}); index_id={}, shard={:?}", addr_,
            entry->index->index_id(), dbg(entry->header));
  co_return Status{};
}

// Everything but the shard header comes from the tracked state. Heartbeats name a compaction by
// its request, from which track_reported_compactions derives the key, so what identifies the
// compaction must go out unchanged.
awaitable<Status> WorkerNodeMeta::notify_compaction(const AddCompactionTask& task) {
  const worker_node_task::CompactionState& s = task.work->state;
  grpc::CompactFragRequest req;
  req.shard = task.header;
  req.table_id = s.table_id;
  req.index_id = s.index_id;
  req.seq = s.seq;
  req.timestamp = s.start_time_ms();
  for (const auto& f : s.input_frags) req.input_frags.push_back(f.f);
  req.upload_location = s.upload_location;
  req.compact_type = 0;
  req.worker = s.worker;
  Result<WorkerClientRef> client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client).error());
  platform::grpc::UnaryResult<grpc::CompactFragResponse> resp = co_await (*client)->compact_fragments(req);
  if (!resp)
    co_return std::unexpected(failed_call_error("nusk_grpc::nusk::CompactFragResponse", resp.error()));
  if (resp->message.status != 0) {
    co_return std::unexpected(
        Error(fmt::format("notify_compaction: error from worker node logic status={}, shard={:?}",
                          resp->message.status, dbg(task.header))));
  }
  NUSK_INFO(kTarget, "notify_compaction: notified the worker node; shard={:?}", dbg(task.header));
  co_return Status{};
}

// Compares the worker's report with the schedule and the tracked compactions. Lost compactions are
// handed to the aborter before the response is returned.
awaitable<grpc::WorkerNodeHeartbeatResponse> WorkerNodeMeta::handle_heartbeat(
    const grpc::WorkerNodeHeartbeatRequest& req, const CompactionAborter& aborter) {
  // A heartbeat without a status leaves the last known numbers in place.
  if (req.status) update_status(req.status->cpu_usage, req.status->memory_usage);
  // A closed command queue (the checker has ended) changes nothing here.
  health_checker_sender_.send(HealthCheckerCommands{HealthCheckerCommands::Kind::Update, req.addr});

  grpc::WorkerNodeHeartbeatResponse resp;
  // A shard this instance does not hold may be another leader's: only the
  // instance with a ready term tells the worker to drop it.
  const bool leading = co_await may_lead(deps_);
  // A set, so that a shard reported twice is listed once in to_remove.
  std::unordered_set<uint64_t> reported;
  reported.reserve(req.shards.size());
  for (const auto& s : req.shards) reported.insert(s.shard_id);
  {
    // The schedule is itself the set of scheduled ids.
    auto guard = co_await shards_.read();
    // With shards 1, 2 and 3 scheduled and 2, 3 and 4 reported, to_add gets shard 1 and to_remove
    // gets 4. Both lists are made under one read lock and so from the same schedule.
    for (const auto& [id, s] : *guard) {
      // Marks every scheduled shard, whether or not the worker reports it: the heartbeat shows
      // that the node is alive.
      s.stats.ping_heartbeat();
      if (!reported.contains(id)) resp.to_add.push_back(s.add_shard_request());
    }
    for (uint64_t id : reported)
      if (!guard->contains(id)) resp.to_remove.push_back(id);
  }
  if (!leading && !resp.to_remove.empty()) {
    // exchange returns the old value, so the line is written at the first such heartbeat and not
    // again until the instance has led in between.
    if (!not_leading_logged_.exchange(true))
      NUSK_INFO(kTarget,
                "handle_heartbeat: not the leader, the shards this instance does not hold are left on the "
                "worker addr={} shards={}",
                req.addr, fmt::join(resp.to_remove, ","));
    resp.to_remove.clear();
  } else if (leading) {
    not_leading_logged_.store(false);
  }

  // The texts hold every shard to add or remove, so they are built only if the line will be
  // written.
  if (log::enabled(log::Level::Info, kTarget)) {
    std::string adds;
    for (const auto& a : resp.to_add) {
      if (!adds.empty()) adds += ',';
      adds += fmt::format("{:?}", dbg(a.shard));
    }
    std::string removes = fmt::format("{}", fmt::join(resp.to_remove, ","));
    NUSK_INFO(kTarget, "handle_heartbeat: to respond addr={} to_add={:?} to_remove={:?}", req.addr, dbg(adds),
              dbg(removes));
  }

  std::vector<CompactionStateKey> lost = co_await track_reported_compactions(req);
  if (!lost.empty()) co_await abort_lost_compactions(lost, aborter);
  co_return resp;
}

// Returns the keys to give up and removes nothing itself. Compactions that are reported but not
// tracked, and those running for long, are only logged.
awaitable<std::vector<CompactionStateKey>> WorkerNodeMeta::track_reported_compactions(
    const grpc::WorkerNodeHeartbeatRequest& req) {
  std::unordered_set<CompactionStateKey> reported;
  for (const auto& c : req.compactions) {
    if (!c.req) continue;  // nothing to match it by
    // A request that yields no key is left out, so a tracked compaction reported that way counts
    // as not reported.
    if (std::optional<CompactionStateKey> k = CompactionStateKey::from_request(*c.req))
      reported.insert(std::move(*k));
  }
  std::vector<CompactionStateKey> lost;
  // Points at keys inside the map, which is valid only while the read guard below is held; lost is
  // used after that and holds copies.
  std::vector<const CompactionStateKey*> extra_long;
  std::string untracked;
  rt::WallTime now = deps_.time->wall_now();
  auto guard = co_await compactions_.read();
  if (guard->empty() && reported.empty()) co_return lost;
  for (const auto& k : reported) {
    if (guard->contains(k)) continue;
    if (!untracked.empty()) untracked += ',';
    untracked += fmt::format("{:?}", dbg(k));
  }
  if (!untracked.empty()) NUSK_INFO(kTarget, "handle_compaction: non traced compaction {}", untracked);
  for (const auto& [k, work] : *guard) {
    // A miss counts only once sent is set: that test comes first, so tick stays unchanged while
    // the call is still queued. fetch_add returns the value before the addition: four misses give
    // 0, 1, 2 and 3, and only the last reaches kLostAfterMisses.
    if (reported.contains(k)) {
      if (elapsed(work->state.start_time, now) > kExtraLongCompaction) extra_long.push_back(&k);
    } else if (work->sent.load() && work->tick.fetch_add(1) >= kLostAfterMisses) {
      lost.push_back(k);
    }
  }
  if (!extra_long.empty()) {
    std::string keys;
    for (const auto* k : extra_long) {
      if (!keys.empty()) keys += ',';
      keys += fmt::format("{:?}", dbg(*k));
    }
    NUSK_INFO(kTarget, "handle_compaction: extra long compaction {}", keys);
  }
  co_return lost;
}

// Hands each compaction to the aborter under the read lock, which keeps its state in place
// meanwhile, and then forgets them all. Nothing is sent to the worker from here.
awaitable<void> WorkerNodeMeta::abort_lost_compactions(const std::vector<CompactionStateKey>& lost,
                                                       const CompactionAborter& aborter) {
  {
    auto guard = co_await compactions_.read();
    for (const auto& k : lost) {
      auto it = guard->find(k);
      if (it == guard->end()) continue;  // finished meanwhile
      if (!aborter.abort_compaction(k, it->second->state)) {
        NUSK_ERROR(kTarget, "handle_compaction: send significant message error SendError {{ .. }}, work={:?}",
                   dbg(*it->second));
      }
    }
  }
  // Entries go whether or not the aborter took them, so later heartbeats do not hand them over
  // again. A key that is already gone is no error for erase.
  auto guard = co_await compactions_.write();
  for (const auto& k : lost) guard->erase(k);
}

}  // namespace nusk::meta::writer::worker_node_meta
