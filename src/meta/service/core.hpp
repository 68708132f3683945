#pragma once
// The service core: the metadata store and every manager of the service,
// shared by the server object, the gRPC handlers and the status port. It is
// built in one place (build_core) from the dependency set, so the server and
// the tests run the same build order.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/importer/import_task_mgr.hpp"
#include "src/meta/reader/reader_pool/reader_pool.hpp"
#include "src/meta/reader/shard_cache/manager.hpp"
#include "src/meta/service_deps.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/status_server/core.hpp"

namespace nusk::meta::service {

using boost::asio::awaitable;

inline constexpr std::string_view kTarget = "nusk::meta::service";
// The handlers' caught-error lines go under the server's target
// (kServerTarget, src/meta/service_deps.hpp).

using reader::reader_pool::ReaderPool;
using reader::shard_cache::manager::CacheEventProcessor;
using reader::shard_cache::manager::ShardCacheManager;
using writer::shard_task_mgr::ShardTaskManager;
using writer::worker_node_mgr::WorkerNodeMgr;
using ReadCacheSubscriber = writer::shard_event::ShardEventSubscriber<CacheEventProcessor>;

struct CoreOptions {
  // How often the stop tests a manager's stopped flag, and how long it waits
  // for one manager before it logs and goes on: a manager stuck in a call
  // must not keep the process from ending.
  rt::Duration stop_poll = std::chrono::seconds(1);
  rt::Duration stop_wait_bound = std::chrono::seconds(30);
  // How often the held leader term is looked at: a term won is read for
  // (the store read again) this long after at most. A look is one read of
  // the term under its lock: cheap against the time a failover waits here.
  rt::Duration term_poll = std::chrono::milliseconds(20);
};

class MetaServiceCore final : public status_server::StatusCore,
                              public std::enable_shared_from_this<MetaServiceCore> {
 public:
  struct Parts {
    std::shared_ptr<ReadCacheSubscriber> cache_event_subscriber;
    std::shared_ptr<const config::MetaServiceConfig> config;
    std::shared_ptr<store::MetaStore> store;
    std::shared_ptr<WorkerNodeMgr> worker_node_mgr;
    std::shared_ptr<ReaderPool> reader_pool;
    std::shared_ptr<ShardCacheManager> shard_cache_mgr;
    std::shared_ptr<ShardTaskManager> shard_task_mgr;
    std::optional<importer::ImportTaskMgr> import_task_mgr;
  };
  MetaServiceCore(Parts parts, rt::Executor ex, rt::TimeRef time,
                  std::shared_ptr<service_discovery::election::LeaderReady> leader, CoreOptions options);
  // Drops the "read_cache" subscription (its loop quits by itself).
  ~MetaServiceCore() override;

  // Restores the indexes and shards, then starts the reader cleanup loop and
  // the follower of the leader term: each term this instance wins has the
  // store read again (ShardTaskManager::reload) before it is ready. The
  // restore error, if any; nothing is started then.
  awaitable<Status> start();
  // Stops the shard task manager, then the worker node manager (each waited
  // for, within the bound), then the import loops and the reader cleanup
  // loop. A second call does nothing.
  awaitable<void> stop();

  // The heartbeat entries of the two node kinds.
  awaitable<Result<grpc::WorkerNodeHeartbeatResponse>> report_worker_node_status(
      grpc::WorkerNodeHeartbeatRequest req);
  awaitable<Result<grpc::ReaderNodeHeartbeatResponse>> report_reader_node_status(
      grpc::ReaderNodeHeartbeatRequest req);

  // The import methods, answered with their finished replies.
  awaitable<grpc::GetImportStoragePrefixResponse> get_import_storage_prefix(
      grpc::GetImportStoragePrefixRequest req);
  awaitable<grpc::FinishImportResponse> finish_partition_upload(grpc::FinishImportPartitionUploadRequest req);
  awaitable<grpc::FinishImportResponse> finish_partition_build(grpc::FinishImportPartitionBuildRequest req);
  awaitable<grpc::FinishImportResponse> finish_index_upload(grpc::FinishImportIndexUploadRequest req);

  // The operator command of the status port.
  awaitable<Result<std::pair<grpc::ErrorCode, std::string>>> manual_schedule_compaction_by_shard(
      int64_t table_id, int64_t index_id, std::string start_key, std::string end_key,
      uint64_t level) override;

  const config::MetaServiceConfig& config() const { return *parts_.config; }
  const std::shared_ptr<store::MetaStore>& store() const { return parts_.store; }
  WorkerNodeMgr& worker_node_mgr() const { return *parts_.worker_node_mgr; }
  ReaderPool& reader_pool() const { return *parts_.reader_pool; }
  ShardCacheManager& shard_cache_mgr() const { return *parts_.shard_cache_mgr; }
  // The same, for a caller that looks at the mirror after the core is gone.
  const std::shared_ptr<ShardCacheManager>& shard_cache_mgr_ref() const { return parts_.shard_cache_mgr; }
  ShardTaskManager& shard_task_mgr() const { return *parts_.shard_task_mgr; }

 private:
  // Tests `stopped` at once and then every poll period, up to the bound.
  awaitable<void> wait_stopped(std::string_view name, const std::function<bool()>& stopped);

  // Until stopped: a held term that is not ready is read for, then made ready
  // while it is still held; a failed reading is tried again at the next look.
  static awaitable<void> follow_term(std::shared_ptr<MetaServiceCore> self);

  Parts parts_;
  rt::Executor ex_;
  rt::TimeRef time_;
  std::shared_ptr<service_discovery::election::LeaderReady> leader_;
  CoreOptions options_;
  std::optional<rt::TaskHandle<void>> term_task_;
  std::atomic<bool> stopping_{false};
};

using MetaServiceCoreRef = std::shared_ptr<MetaServiceCore>;

// Builds every manager from the dependency set, in this order: the two task
// queues, the worker node manager, the import job manager (its loops start
// running), the shard cache manager, the shard task manager (its runners, publisher and patrol start
// running), the reader pool, the cache event processor with its "read_cache" subscription; then the core.
// Nothing is restored yet (see MetaServiceCore::start).
MetaServiceCoreRef build_core(const ServiceDeps& deps, CoreOptions options = {});

}  // namespace nusk::meta::service
