#pragma once
// A MetaStore held in memory, for tests of the logic above the store. It keeps
// the guards of the database store (epoch/seq on shard rows, one open import
// job per external task id, the unique external task id), allocates ids the
// same way (ascending, never reused, also not after a rolled-back change),
// stamps the leader term into inserted shards, and reports failures with the
// same messages. The typed store suite runs against both stores.
//
// Tests can make the next call of an operation fail (fail_next), or a write
// commit and then fail (commit_then_fail_next), and read the
// calls made so far (calls) and the rows (job, tasks, leader_term_of); a
// test's own store may derive from it to hold a call back.
// Operations complete without suspending; the store is safe to share across
// threads.

#include <deque>
#include <map>
#include <mutex>

#include "src/meta/store/metastore.hpp"

namespace nusk::meta::store {

enum class StoreOp {
  restore_indexes,
  init_index,
  drop_index,
  read_index,
  restore_shards,
  init_shard,
  init_first_shard,
  remove_shard,
  split_shards,
  merge_shards,
  update_shard,
  create_or_get_import_job,
  finish_import_job_upload,
  finish_import_job,
  get_jobs_should_finish,
  add_import_task,
  next_import_task,
  import_task_build_success,
  import_task_build_fail,
  return_import_task,
  fail_import_job,
  fail_import_job_upload,
  set_import_task_worker,
  running_import_tasks,
  set_import_task_accepted,
  read_shard,
  read_index_shards,
  every_running_import_task,
};
// The operation's method name.
std::string_view op_name(StoreOp op);

class MemMetaStore : public MetaStore {
 public:
  using Leadership = service_discovery::election::Leadership;

  struct JobRow {
    import::JobMeta meta;
    std::string status;  // init, running, finished, failed
    std::string step;    // init, upload_finished, finish
    std::string error_message;
  };
  struct TaskRow {
    uint64_t task_id = 0;
    uint64_t job_id = 0;
    import::TaskParams params;
    std::string status;  // init, running, finish, failed
    std::string error_message;
    std::optional<std::string> summary;  // the holder of a running task
  };

  // `observer` sees the timed operations under the labels of the database
  // store (with zero durations); `time` drives the statistics of restored
  // shards, as in the database store.
  MemMetaStore(std::shared_ptr<Leadership> leadership, rt::TimeRef time, DelayObserver observer = {});

  // The next call of `op` fails with `error` and changes nothing; several
  // injections for one operation are used in order.
  void fail_next(StoreOp op, Error error);
  // The next call of `op` does what it asks and then fails with `error`: a
  // commit whose answer was lost. Every write takes it (a read throws
  // std::invalid_argument); a call refused by the store's own guards answers
  // its refusal and leaves the injection for the next call; a fail_next of
  // the same call wins.
  void commit_then_fail_next(StoreOp op, Error error);
  // The answers of `op` lost so far after its commit, and whether one is
  // still to be lost.
  size_t answers_lost(StoreOp op) const;
  bool answer_loss_pending(StoreOp op) const;
  // Every call so far, in order, failed ones included.
  std::vector<StoreOp> calls() const;
  size_t count_calls(StoreOp op) const;
  void clear_calls();

  std::optional<JobRow> job(uint64_t job_id) const;
  size_t job_count() const;
  std::vector<TaskRow> tasks(uint64_t job_id) const;  // by task id
  // Writes a task's summary as it is, also a text the service never writes.
  void set_task_summary(uint64_t task_id, std::optional<std::string> summary);
  // The leader term stamped into a shard row, none when the row is gone.
  std::optional<int64_t> leader_term_of(uint64_t shard_id) const;
  // restore_shard_chunks hands the rows in chunks of `rows` (0: all in one),
  // as the database store does with a large table.
  void set_restore_chunk_rows(size_t rows);
  // restore_shard_chunks takes so long (on the store's time) after each
  // chunk, as a slow link to the database does.
  void set_restore_chunk_pause(rt::Duration pause);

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
  // The deadlines are the database's: the memory store answers at once.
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
  struct ShardRow {
    ShardInfo info;  // statistics unused
    int64_t leader_term = 0;
  };
  using ShardRows = std::map<uint64_t, ShardRow>;

  // Logs the call; the injected error of `op`, if any.
  std::optional<Error> enter(StoreOp op);
  // The error to answer after `op` has done its work, if any; mu_ is held.
  std::optional<Error> take_lost_answer(StoreOp op);
  void observe(std::string_view label) const;
  Result<std::vector<uint64_t>> add_shards(std::string_view label, ShardRows& rows,
                                           std::span<const ShardInfo> records, int64_t term);
  // Whether `rows` holds `record` as it stands (id, start key, epoch, seq).
  static Status find_exactly_one(std::string_view label, const ShardRows& rows, const ShardInfo& record);
  std::optional<uint64_t> open_job(const std::string& zemra_task_id) const;

  std::shared_ptr<Leadership> leadership_;
  rt::TimeRef time_;
  DelayObserver observer_;

  mutable std::mutex mu_;
  std::vector<StoreOp> calls_;
  std::map<StoreOp, size_t> call_counts_;  // of calls_, for counting at once
  std::map<StoreOp, std::deque<Error>> injected_;
  std::map<StoreOp, std::deque<Error>> lost_answers_;
  std::map<StoreOp, size_t> answers_lost_;
  std::map<std::pair<int64_t, int64_t>, RestoredIndex> indexes_;
  ShardRows shards_;
  uint64_t next_shard_id_ = 1;
  size_t restore_chunk_rows_ = 0;
  rt::Duration restore_chunk_pause_{0};
  std::map<uint64_t, JobRow> jobs_;
  uint64_t next_job_id_ = 1;
  std::map<uint64_t, TaskRow> tasks_;
  uint64_t next_task_id_ = 1;
};

}  // namespace nusk::meta::store
