#include "src/meta/service/core.hpp"

#include <set>

#include "platform/log/log.hpp"
#include "platform/runtime/queue.hpp"
#include "src/meta/importer/import_methods.hpp"
#include "src/meta/node_addr.hpp"

namespace nusk::meta::service {

MetaServiceCore::MetaServiceCore(Parts parts, rt::Executor ex, rt::TimeRef time,
                                 std::shared_ptr<service_discovery::election::LeaderReady> leader,
                                 CoreOptions options)
    : parts_(std::move(parts)),
      ex_(std::move(ex)),
      time_(std::move(time)),
      leader_(std::move(leader)),
      options_(options) {}

MetaServiceCore::~MetaServiceCore() = default;

awaitable<Status> MetaServiceCore::start() {
  // A term won before the restore began is ready with it: the restore read
  // the store after the win.
  Result<int64_t> before = co_await leader_->held_term();
  Status restored = co_await parts_.shard_task_mgr->restore();
  if (!restored) co_return restored;
  if (before) {
    Result<int64_t> after = co_await leader_->held_term();
    if (after && *after == *before) leader_->set_ready(*before);
  }
  parts_.reader_pool->start(ex_);
  term_task_.emplace(rt::spawn(ex_, follow_term(shared_from_this())));
  NUSK_INFO(kTarget, "MetaServiceCore started successfully");
  co_return Status{};
}

awaitable<void> MetaServiceCore::follow_term(std::shared_ptr<MetaServiceCore> self) {
  while (!self->stopping_.load()) {
    Result<int64_t> held = co_await self->leader_->held_term();
    if (held && self->leader_->ready_term() != *held) {
      const int64_t term = *held;
      NUSK_INFO(kTarget, "leader term {} won: reading the store again before acting as the leader", term);
      const rt::MonoTime began = self->time_->mono_now();
      Status st = co_await self->parts_.shard_task_mgr->reload();
      Result<int64_t> now = co_await self->leader_->held_term();
      if (!st) {
        NUSK_ERROR(kTarget, "leader term {}: reading the store again failed, tried again, err={}", term,
                   st.error().chain());
      } else if (now && *now == term) {
        self->leader_->set_ready(term);
        NUSK_INFO(
            kTarget, "leader term {} ready: the store was read again in {} ms", term,
            std::chrono::duration_cast<std::chrono::milliseconds>(self->time_->mono_now() - began).count());
      }
      // A term lost meanwhile: the next one is read for when it is won.
    }
    co_await self->time_->sleep_for(self->options_.term_poll);
  }
}

awaitable<void> MetaServiceCore::wait_stopped(std::string_view name, const std::function<bool()>& stopped) {
  const rt::MonoTime give_up = time_->mono_now() + options_.stop_wait_bound;
  while (!stopped()) {
    if (time_->mono_now() >= give_up) {
      NUSK_ERROR(kTarget, "Stop meta service: {} has not stopped within {} ms, going on", name,
                 std::chrono::duration_cast<std::chrono::milliseconds>(options_.stop_wait_bound).count());
      co_return;
    }
    co_await time_->sleep_for(options_.stop_poll);
  }
}

awaitable<void> MetaServiceCore::stop() {
  if (stopping_.exchange(true)) co_return;
  if (term_task_) term_task_->abort();
  NUSK_INFO(kTarget, "Stop meta service: shard_task_manager");
  parts_.shard_task_mgr->stop();
  std::function<bool()> shard_tasks_stopped = [mgr = parts_.shard_task_mgr] { return mgr->stopped(); };
  co_await wait_stopped("shard_task_manager", shard_tasks_stopped);

  NUSK_INFO(kTarget, "Stop meta service: worker_node_mgr");
  parts_.worker_node_mgr->stop();
  std::function<bool()> workers_stopped = [mgr = parts_.worker_node_mgr] { return mgr->stopped(); };
  co_await wait_stopped("worker_node_mgr", workers_stopped);

  if (parts_.import_task_mgr) co_await parts_.import_task_mgr->stop();
  // Nothing calls readers once the service is down; the cleanup loop would
  // otherwise stay parked on its timer until the process ends.
  parts_.reader_pool->stop();
  NUSK_INFO(kTarget, "Stop meta service: finished");
}

awaitable<Result<grpc::WorkerNodeHeartbeatResponse>> MetaServiceCore::report_worker_node_status(
    grpc::WorkerNodeHeartbeatRequest req) {
  if (std::optional<std::string> why = node_addr_refusal(req.addr, NodeRole::Worker)) {
    // Registers nothing: the address would become a registry key, a client
    // endpoint and a shard's writer ("" reads as no writer at all).
    NUSK_WARN(kServerTarget, "worker_node_heartbeat: refused addr={}: {}", node_addr_for_log(req.addr), *why);
    grpc::WorkerNodeHeartbeatResponse refused;
    refused.status = int32_t(grpc::ErrorCode::UnknownError);
    co_return refused;
  }
  // One endpoint, one node: the address takes its one spelling before it
  // becomes a key.
  req.addr = canonical_node_addr(req.addr);
  // The manager answers a heartbeat without a status itself (kNoStatus).
  // The import writes go to the import manager once the worker's heartbeat
  // was taken: a task its worker no longer builds is given back.
  std::string addr = req.addr;
  std::vector<grpc::ImportWriteStatus> writes = std::move(req.import_writes);
  Result<grpc::WorkerNodeHeartbeatResponse> r =
      co_await parts_.worker_node_mgr->report_worker_node_status(std::move(req));
  if (r && r->status == 0 && parts_.import_task_mgr) parts_.import_task_mgr->worker_heartbeat(addr, writes);
  // A scheduled shard the worker does not hold may have been dropped by
  // another instance's removal of its index: the store is looked at, once
  // per index (a worker that lost every shard reports none of many).
  if (r) {
    std::set<std::pair<int64_t, int64_t>> looked;
    for (const grpc::AddShardRequest& add : r->to_add) {
      if (!add.shard || !add.index_info) continue;
      if (!looked.emplace(add.index_info->table_id, add.index_info->index_id).second) continue;
      parts_.shard_task_mgr->look_whether_removed(
          add.index_info->table_id, add.index_info->index_id,
          ::nusk::common::shard::RangeBound::from_start_bytes(add.shard->start_key));
    }
  }
  co_return r;
}

awaitable<Result<grpc::ReaderNodeHeartbeatResponse>> MetaServiceCore::report_reader_node_status(
    grpc::ReaderNodeHeartbeatRequest req) {
  if (std::optional<std::string> why = node_addr_refusal(req.addr, NodeRole::Reader)) {
    NUSK_WARN(kServerTarget, "reader_node_heartbeat: refused addr={}: {}", node_addr_for_log(req.addr), *why);
    grpc::ReaderNodeHeartbeatResponse refused;
    refused.status = int32_t(grpc::ErrorCode::UnknownError);
    refused.error_message = "refused node address: " + *why;
    co_return refused;
  }
  req.addr = canonical_node_addr(req.addr);
  Result<grpc::ReaderNodeHeartbeatResponse> r = co_await parts_.reader_pool->handle_heartbeat(req);
  co_return r;
}

awaitable<grpc::GetImportStoragePrefixResponse> MetaServiceCore::get_import_storage_prefix(
    grpc::GetImportStoragePrefixRequest req) {
  grpc::GetImportStoragePrefixResponse r =
      co_await importer::get_import_storage_prefix(*parts_.config, *parts_.store, std::move(req));
  co_return r;
}

awaitable<grpc::FinishImportResponse> MetaServiceCore::finish_partition_upload(
    grpc::FinishImportPartitionUploadRequest req) {
  grpc::FinishImportResponse r = co_await importer::finish_partition_upload(*parts_.store, std::move(req));
  co_return r;
}

awaitable<grpc::FinishImportResponse> MetaServiceCore::finish_partition_build(
    grpc::FinishImportPartitionBuildRequest req) {
  uint64_t task_id = req.task_id;
  grpc::FinishImportResponse r = co_await importer::finish_partition_build(*parts_.store, std::move(req));
  // Settled: the worker that held the task holds it no longer. Kept while
  // the report did not land, so that a removal of the worker still gives
  // the task back.
  if (r.status == 0 && parts_.import_task_mgr) parts_.import_task_mgr->import_task_ended(task_id);
  co_return r;
}

awaitable<grpc::FinishImportResponse> MetaServiceCore::finish_index_upload(
    grpc::FinishImportIndexUploadRequest req) {
  grpc::FinishImportResponse r = co_await importer::finish_index_upload(*parts_.store, std::move(req));
  co_return r;
}

awaitable<Result<std::pair<grpc::ErrorCode, std::string>>>
MetaServiceCore::manual_schedule_compaction_by_shard(int64_t table_id, int64_t index_id,
                                                     std::string start_key, std::string end_key,
                                                     uint64_t level) {
  auto r = co_await parts_.shard_task_mgr->manual_schedule_compaction_by_shard(
      table_id, index_id, std::move(start_key), std::move(end_key), level);
  co_return r;
}

MetaServiceCoreRef build_core(const ServiceDeps& deps, CoreOptions options) {
  const config::MetaServiceConfig& config = *deps.config;
  auto [shard_tx, shard_rx] = rt::unbounded_channel<writer::shard_task::ShardTask>();
  auto [worker_tx, worker_rx] = rt::unbounded_channel<writer::worker_node_task::WorkerNodeTask>();

  MetaServiceCore::Parts parts;
  parts.config = deps.config;
  parts.store = deps.store;
  parts.worker_node_mgr = WorkerNodeMgr::create(
      shard_tx, worker_tx, std::move(worker_rx), config,
      writer::worker_node_meta::WorkerNodeDeps{deps.executor, deps.time, deps.workers, {}, deps.leadership});
  // The tasks this instance takes are held in its advertised name; a restart
  // looks at them once a silent worker would have been removed. While it
  // holds the leader term it follows those of every instance.
  importer::ImportTaskMgr::Dispatcher dispatcher{
      config.advertise_addr,
      std::chrono::milliseconds(config.worker_node.worker_node_down_timeout.as_millis()), deps.leadership};
  parts.import_task_mgr.emplace(importer::ImportTaskMgr::create(deps.executor, deps.time, deps.store,
                                                                worker_tx, std::move(dispatcher)));
  parts.worker_node_mgr->set_worker_removed_hook(parts.import_task_mgr->worker_removed_hook());
  parts.shard_cache_mgr = ShardCacheManager::create(config, deps.time);
  parts.shard_task_mgr = ShardTaskManager::create(deps.executor, deps.store, parts.worker_node_mgr, config,
                                                  shard_tx, std::move(shard_rx), deps.time, deps.leadership);
  parts.reader_pool = ReaderPool::create(config, parts.shard_cache_mgr, deps.time, deps.readers);
  auto processor = std::make_shared<CacheEventProcessor>(parts.shard_cache_mgr, parts.reader_pool);
  parts.cache_event_subscriber = ReadCacheSubscriber::create(
      deps.executor, "read_cache", std::move(processor), parts.shard_task_mgr->event_publisher().subscribe());
  return std::make_shared<MetaServiceCore>(std::move(parts), deps.executor, deps.time, deps.leadership,
                                           options);
}

}  // namespace nusk::meta::service
