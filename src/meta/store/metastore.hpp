#pragma once
// The one interface through which the service reads and writes its persistent
// metadata, and its implementation over the database connection pools.
// Every operation takes its own pooled connection; the store keeps no state.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/nusk_grpc/messages/schema.hpp"
#include "components/nusk_import/types.hpp"
#include "components/nusk_service_discovery/election/leadership.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/time.hpp"
#include "src/common/connection_pool.hpp"
#include "src/meta/shard_info/shard_info.hpp"
#include "src/meta/store/import_task.hpp"
#include "src/meta/store/index.hpp"
#include "src/meta/store/restore.hpp"
#include "src/meta/store/schema.hpp"
#include "src/meta/store/shard.hpp"

namespace nusk::meta::store {

inline constexpr std::string_view kTarget = "nusk::meta::store::metastore";

namespace shard {
class UpdateBatcher;
}

using boost::asio::awaitable;
using common::connection_pool::ZemraConnectionPool;
using import_task::ImportJobStat;
using import_task::RunningImportTask;
using index::RestoredIndex;
using meta::shard_info::ShardInfo;
using meta::shard_info::ShardInfoUpdate;

class MetaStore {
 public:
  virtual ~MetaStore() = default;

  virtual awaitable<Result<std::vector<RestoredIndex>>> restore_indexes() = 0;
  virtual awaitable<Status> init_index(const grpc::TableInfo& table_info, const grpc::IndexInfo& index_info,
                                       std::string cdc_s3_bucket, std::string cdc_s3_prefix) = 0;
  // The row of one index as restore_indexes reads it; none when there is none.
  virtual awaitable<Result<std::optional<RestoredIndex>>> read_index(int64_t table_id, int64_t index_id) = 0;
  // Deletes the index row and, in the same transaction, every shard row of
  // the index (also one inserted after the caller last looked); the shard
  // rows deleted. A first shard (init_first_shard) is written before or not
  // at all.
  virtual awaitable<Result<uint64_t>> drop_index(int64_t table_id, int64_t index_id) = 0;
  virtual awaitable<Result<std::vector<ShardInfo>>> restore_shards() = 0;
  // The records of restore_shards handed to `take` chunk by chunk while the
  // later rows are still read (shard::restore_chunks); by default all of
  // them as one chunk.
  virtual awaitable<Status> restore_shard_chunks(shard::ShardChunkFn take);
  virtual awaitable<Result<uint64_t>> init_shard(const ShardInfo& shard) = 0;
  // The first shard of an index, as init_shard, but only while the index row
  // is stored and the index has no shard row: otherwise refused with the
  // code shard::Errc::no_index_row or shard::Errc::index_has_shards, and
  // nothing written.
  virtual awaitable<Result<uint64_t>> init_first_shard(const ShardInfo& shard) = 0;
  // Deletes the row if it still matches the record (id, start key, epoch,
  // seq); the rows deleted, 0 when it does not (the row changed or is gone).
  virtual awaitable<Result<uint64_t>> remove_shard(const ShardInfo& shard) = 0;
  // batch_size 0 selects 1000 children per statement.
  virtual awaitable<Result<std::vector<ShardInfo>>> split_shards(const ShardInfo& parent,
                                                                 std::vector<ShardInfo> children,
                                                                 size_t batch_size) = 0;
  virtual awaitable<Result<ShardInfo>> merge_shards(std::vector<const ShardInfo*> olds, ShardInfo merged) = 0;
  // The deadline of a call that starts now and takes several of the
  // operations below one after the other (an update, then the read of its
  // row): handed to each, they all end by it. None for a store that has no
  // deadlines (each operation then has its own).
  virtual mysql::Deadline deadline() const { return std::nullopt; }
  // With `deadline`, the update ends by it, its wait for a batch and for a
  // connection, and the read-back of an unknown COMMIT outcome, included.
  virtual awaitable<Status> update_shard(std::string label, const ShardInfo& current, ShardInfoUpdate update,
                                         mysql::Deadline deadline = std::nullopt) = 0;
  // The row at (table, index, start key) as the restore reads it (the
  // newest, should several share the key); none when there is no such row.
  // Its statistics start on the store's time. With `deadline`, ends by it.
  virtual awaitable<Result<std::optional<ShardInfo>>> read_shard(int64_t table_id, int64_t index_id,
                                                                 std::string start_key,
                                                                 mysql::Deadline deadline = std::nullopt) = 0;
  // Every shard row of one index as the restore reads it, in start-key
  // order (rows that share a start key by shard id). With `deadline`, ends by it.
  virtual awaitable<Result<std::vector<ShardInfo>>> read_index_shards(
      int64_t table_id, int64_t index_id, mysql::Deadline deadline = std::nullopt) = 0;
  virtual awaitable<Result<uint64_t>> create_or_get_import_job(const import::JobMeta& job_meta) = 0;
  virtual awaitable<Status> finish_import_job_upload(const std::string& zemra_task_id) = 0;
  virtual awaitable<Status> finish_import_job(const std::vector<uint64_t>& job_ids) = 0;
  // Fails with the database client's error itself (server code in code()).
  virtual awaitable<Result<std::vector<ImportJobStat>>> get_jobs_should_finish() = 0;
  virtual awaitable<Status> add_import_task(const std::string& zemra_task_id, import::TaskParams params) = 0;
  // None when no task waits, also when the task table is missing
  // (mysql::Errc::no_such_table).
  // The task taken is held by `dispatcher` (this instance's address) under
  // the hand-over `handover` (a token the caller makes unique to this take),
  // with no worker yet.
  virtual awaitable<Result<std::optional<import::Task>>> next_import_task(std::string dispatcher,
                                                                          std::string handover) = 0;
  // Names the worker a task is handed to, before the request goes out; an
  // error (and no change) unless the task is running, held by `dispatcher`
  // under `handover`.
  virtual awaitable<Status> set_import_task_worker(uint64_t task_id, std::string dispatcher,
                                                   std::string worker, std::string handover) = 0;
  // Records that the worker named by set_import_task_worker took the task
  // (or may have); false (and no change) when the task is no longer running,
  // held by `dispatcher` under `handover` and sent to `worker`.
  virtual awaitable<Result<bool>> set_import_task_accepted(uint64_t task_id, std::string dispatcher,
                                                           std::string worker, std::string handover) = 0;
  // The running tasks held by `dispatcher`, and those whose holder cannot be
  // read (none is recorded, or not in the holder's form), by task id.
  virtual awaitable<Result<std::vector<RunningImportTask>>> running_import_tasks(std::string dispatcher) = 0;
  // Every running task, whoever holds it, by task id.
  virtual awaitable<Result<std::vector<RunningImportTask>>> every_running_import_task() = 0;
  virtual awaitable<Status> import_task_build_success(uint64_t task_id) = 0;
  // A message longer than its column is stored cut (fit_error_message), so
  // that the failure is recorded all the same; so are those of the two job
  // failures below.
  virtual awaitable<Status> import_task_build_fail(uint64_t task_id, std::string error_message) = 0;
  // A taken task that did not reach a worker, or that its worker no longer
  // builds, waits again (running -> init), held by nobody; only while it is
  // still under the hand-over `handover` (empty: a holder that names none),
  // so that a give-back tried again, or one that comes late, changes
  // nothing once the task was handed out anew.
  virtual awaitable<Status> return_import_task(uint64_t task_id, std::string handover) = 0;
  // Open jobs that can no longer finish end as failed with `error_message`.
  virtual awaitable<Status> fail_import_job(const std::vector<uint64_t>& job_ids,
                                            std::string error_message) = 0;
  // The open job of an import whose upload was reported failed ends as failed.
  virtual awaitable<Status> fail_import_job_upload(const std::string& zemra_task_id,
                                                   std::string error_message) = 0;
};

// Observes the duration of a timed operation (seconds) under its label.
using DelayObserver = std::function<void(std::string_view label, double seconds)>;
// The default observer: the nusk_backend_delay_duration histogram.
DelayObserver backend_delay_observer();

class MetaStoreImplZemra final : public MetaStore {
 public:
  using Leadership = service_discovery::election::Leadership;

  // `db` is "nusk" in the service; tests give a database of their own.
  // `time` times the operations and starts the statistics of restored shards.
  MetaStoreImplZemra(ZemraConnectionPool pool, std::shared_ptr<Leadership> leadership, rt::TimeRef time,
                     std::string db = std::string(kDatabase),
                     DelayObserver observer = backend_delay_observer());

  // The table check and creation of the bootstrap.
  static awaitable<Result<bool>> is_bootstrapped(const ZemraConnectionPool& pool,
                                                 std::string db = std::string(kDatabase));
  static awaitable<Status> ensure_meta_schema(const ZemraConnectionPool& pool,
                                              std::string db = std::string(kDatabase));

  awaitable<Result<std::vector<RestoredIndex>>> restore_indexes() override;
  awaitable<Status> init_index(const grpc::TableInfo& table_info, const grpc::IndexInfo& index_info,
                               std::string cdc_s3_bucket, std::string cdc_s3_prefix) override;
  awaitable<Result<std::optional<RestoredIndex>>> read_index(int64_t table_id, int64_t index_id) override;
  awaitable<Result<uint64_t>> drop_index(int64_t table_id, int64_t index_id) override;
  awaitable<Result<std::vector<ShardInfo>>> restore_shards() override;
  awaitable<Status> restore_shard_chunks(shard::ShardChunkFn take) override;
  awaitable<Result<uint64_t>> init_shard(const ShardInfo& shard) override;
  awaitable<Result<uint64_t>> init_first_shard(const ShardInfo& shard) override;
  awaitable<Result<uint64_t>> remove_shard(const ShardInfo& shard) override;
  awaitable<Result<std::vector<ShardInfo>>> split_shards(const ShardInfo& parent,
                                                         std::vector<ShardInfo> children,
                                                         size_t batch_size) override;
  awaitable<Result<ShardInfo>> merge_shards(std::vector<const ShardInfo*> olds, ShardInfo merged) override;
  mysql::Deadline deadline() const override { return pool_.deadline(); }
  awaitable<Status> update_shard(std::string label, const ShardInfo& current, ShardInfoUpdate update,
                                 mysql::Deadline deadline = std::nullopt) override;
  awaitable<Result<std::optional<ShardInfo>>> read_shard(int64_t table_id, int64_t index_id,
                                                         std::string start_key,
                                                         mysql::Deadline deadline = std::nullopt) override;
  awaitable<Result<std::vector<ShardInfo>>> read_index_shards(
      int64_t table_id, int64_t index_id, mysql::Deadline deadline = std::nullopt) override;
  awaitable<Result<uint64_t>> create_or_get_import_job(const import::JobMeta& job_meta) override;
  awaitable<Status> finish_import_job_upload(const std::string& zemra_task_id) override;
  awaitable<Status> finish_import_job(const std::vector<uint64_t>& job_ids) override;
  awaitable<Result<std::vector<ImportJobStat>>> get_jobs_should_finish() override;
  awaitable<Status> add_import_task(const std::string& zemra_task_id, import::TaskParams params) override;
  awaitable<Result<std::optional<import::Task>>> next_import_task(std::string dispatcher,
                                                                  std::string handover) override;
  awaitable<Status> set_import_task_worker(uint64_t task_id, std::string dispatcher, std::string worker,
                                           std::string handover) override;
  awaitable<Result<bool>> set_import_task_accepted(uint64_t task_id, std::string dispatcher,
                                                   std::string worker, std::string handover) override;
  awaitable<Result<std::vector<RunningImportTask>>> running_import_tasks(std::string dispatcher) override;
  awaitable<Result<std::vector<RunningImportTask>>> every_running_import_task() override;
  awaitable<Status> import_task_build_success(uint64_t task_id) override;
  awaitable<Status> import_task_build_fail(uint64_t task_id, std::string error_message) override;
  awaitable<Status> return_import_task(uint64_t task_id, std::string handover) override;
  awaitable<Status> fail_import_job(const std::vector<uint64_t>& job_ids, std::string error_message) override;
  awaitable<Status> fail_import_job_upload(const std::string& zemra_task_id,
                                           std::string error_message) override;

 private:
  ZemraConnectionPool pool_;
  std::shared_ptr<Leadership> leadership_;
  rt::TimeRef time_;
  std::string db_;
  DelayObserver observer_;
  // Shard row updates, committed together when they wait at the same moment.
  std::shared_ptr<shard::UpdateBatcher> updates_;
};

}  // namespace nusk::meta::store
