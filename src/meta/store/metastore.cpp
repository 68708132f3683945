/*
 * Runs the meta store's operations against the database. A typical method takes a connection from
 * the pool, awaits the matching statement function and returns its result; if no connection can be
 * had, the call ends there with that error. Shard inserts, splits and merges also fetch the leader
 * term before they write, and creating or dropping an index runs inside a transaction. Shard
 * updates take another path: they go to a shared batcher, and a second step turns its outcome into
 * the answer. Index and shard writes report how long they took to the observer.
 */
#include "src/meta/store/metastore.hpp"

#include <chrono>

#include "platform/base/co_try.hpp"
#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/store/bootstrap.hpp"
#include "src/meta/store/shard.hpp"
#include "src/meta/store/transaction.hpp"
#include "src/meta/store/update_batch.hpp"

namespace nusk::meta::store {

namespace {

// Observes the time from its construction to its destruction once.
class DelayTimer {
 public:
  // Keeps references and a view, no copies, so the observer, the clock and the label's text must
  // outlive the timer. The methods below pass members of the store and string literals. As a local
  // of a coroutine the timer lives in its frame and so spans the awaits that follow it.
  DelayTimer(const DelayObserver& obs, const rt::TimeSource& time, std::string_view label)
      : obs_(obs), time_(time), label_(label), start_(time.mono_now()) {}
  // Runs on every way out of the scope, so failed operations are measured like successful ones.
  // The observer may be empty, and then there is nothing to call.
  ~DelayTimer() {
    if (!obs_) return;
    // A duration with a double count and the default period is in seconds, so 250 ms is reported
    // as 0.25.
    std::chrono::duration<double> d = time_.mono_now() - start_;
    obs_(label_, d.count());
  }
  // A copy would report the same operation a second time when it is destroyed.
  DelayTimer(const DelayTimer&) = delete;
  DelayTimer& operator=(const DelayTimer&) = delete;

 private:
  const DelayObserver& obs_;
  const rt::TimeSource& time_;
  std::string_view label_;
  rt::MonoTime start_;
};

// The statements of drop_index. The index row first: its lock makes a
// first-shard insert of the index (shard::init_first) either commit before
// the shard rows are deleted here, or find the row gone.
awaitable<Result<uint64_t>> drop_index_rows(mysql::PooledConn& conn, std::string db, int64_t table_id,
                                            int64_t index_id) {
  // An error here returns before the shard rows are touched. Both statements must share one
  // transaction, which the caller opens: otherwise the row lock would end with the first statement
  // and a first shard could slip in between.
  NUSK_CO_AWAIT_CHECK(index::drop(conn, db, table_id, index_id));
  // The count returned is that of the shard delete alone; the index row is not part of it.
  co_return co_await shard::remove_index_rows(conn, std::move(db), table_id, index_id);
}

}  // namespace

// The lambda captures nothing and picks the histogram's series by label on each call, so one
// observer serves all timed operations.
DelayObserver backend_delay_observer() {
  return [](std::string_view label, double seconds) {
    metrics::BACKEND_DELAY_DURATION_HISTOGRAM->with_label_values({label}).observe(seconds);
  };
}

// The batcher is built from the member pool_, as the parameter has been moved from by then. This
// needs pool_ to be declared before updates_ in the class, since members are initialised in
// declaration order.
MetaStoreImplZemra::MetaStoreImplZemra(ZemraConnectionPool pool, std::shared_ptr<Leadership> leadership,
                                       rt::TimeRef time, std::string db, DelayObserver observer)
    : pool_(std::move(pool)),
      leadership_(std::move(leadership)),
      time_(std::move(time)),
      db_(std::move(db)),
      observer_(std::move(observer)),
      updates_(shard::UpdateBatcher::create(pool_, {})) {}

// The store:: prefix is needed: without it the name would resolve to this method itself and not to
// the free function. No member of a store is used, so the check can be made before one is built.
awaitable<Result<bool>> MetaStoreImplZemra::is_bootstrapped(const ZemraConnectionPool& pool, std::string db) {
  co_return co_await store::is_bootstrapped(pool, std::move(db));
}

awaitable<Status> MetaStoreImplZemra::ensure_meta_schema(const ZemraConnectionPool& pool, std::string db) {
  co_return co_await store::ensure_meta_schema(pool, std::move(db));
}

awaitable<Result<std::vector<RestoredIndex>>> MetaStoreImplZemra::restore_indexes() {
  NUSK_INFO(kTarget, "Restoring indexes from meta table");
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await index::restore(conn, db_);
}

awaitable<Status> MetaStoreImplZemra::init_index(const grpc::TableInfo& table_info,
                                                 const grpc::IndexInfo& index_info, std::string cdc_s3_bucket,
                                                 std::string cdc_s3_prefix) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  // Started once the connection is there, so waiting for the pool is not measured, and a call that
  // gets no connection reports nothing.
  DelayTimer timer(observer_, *time_, "index_init");
  // The insert is only created here and handed over to be awaited by in_transaction. Awaiting it
  // here instead would run its statements outside the transaction.
  awaitable<Status> insert =
      index::init(conn, db_, table_info, index_info, std::move(cdc_s3_bucket), std::move(cdc_s3_prefix));
  co_return co_await in_transaction(conn, std::move(insert));
}

awaitable<Result<std::optional<RestoredIndex>>> MetaStoreImplZemra::read_index(int64_t table_id,
                                                                               int64_t index_id) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await index::read(conn, db_, table_id, index_id);
}

awaitable<Result<uint64_t>> MetaStoreImplZemra::drop_index(int64_t table_id, int64_t index_id) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  DelayTimer timer(observer_, *time_, "index_drop");
  // Index row and shard rows must go together: if the second delete fails, the first must not
  // remain. The count of removed shards passes through in_transaction to the caller.
  awaitable<Result<uint64_t>> drop = drop_index_rows(conn, db_, table_id, index_id);
  co_return co_await in_transaction(conn, std::move(drop));
}

awaitable<Result<std::vector<ShardInfo>>> MetaStoreImplZemra::restore_shards() {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await shard::restore(conn, db_, time_);
}

// The connection is held until the last chunk has been taken, so a slow callback keeps it from
// other users of the pool for that long.
awaitable<Status> MetaStoreImplZemra::restore_shard_chunks(shard::ShardChunkFn take) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await shard::restore_chunks(conn, db_, time_, take);
}

// The fallback for a store that does not read in chunks: all rows are loaded first and handed over
// as one chunk. If the read fails, the callback is not called; if there are no rows, it is called
// once with an empty list. An error from the callback becomes the answer.
awaitable<Status> MetaStore::restore_shard_chunks(shard::ShardChunkFn take) {
  Result<std::vector<ShardInfo>> all = co_await restore_shards();
  if (!all) co_return std::unexpected(std::move(all).error());
  co_return co_await take(*all);
}

awaitable<Result<uint64_t>> MetaStoreImplZemra::init_shard(const ShardInfo& s) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  // Fetched after the wait for a connection, so a long wait does not leave an old term in hand. If
  // the term cannot be had, nothing is inserted.
  NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
  DelayTimer timer(observer_, *time_, "shard_init");
  co_return co_await shard::init(conn, db_, s, term);
}

awaitable<Result<uint64_t>> MetaStoreImplZemra::init_first_shard(const ShardInfo& s) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
  // Uses the same label as init_shard, so the two kinds of insert end up in one series.
  DelayTimer timer(observer_, *time_, "shard_init");
  co_return co_await shard::init_first(conn, db_, s, term);
}

// No leader term is needed here, as no new row is written that would carry one.
awaitable<Result<uint64_t>> MetaStoreImplZemra::remove_shard(const ShardInfo& s) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  DelayTimer timer(observer_, *time_, "shard_remove");
  co_return co_await shard::remove_shard(conn, db_, s);
}

// One term is fetched for the whole split, so all children carry the same one whatever the batch
// size. The parent is held by reference and must stay alive until the call completes.
awaitable<Result<std::vector<ShardInfo>>> MetaStoreImplZemra::split_shards(const ShardInfo& parent,
                                                                           std::vector<ShardInfo> children,
                                                                           size_t batch_size) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
  DelayTimer timer(observer_, *time_, "shard_split");
  co_return co_await shard::split_shards(conn, db_, parent, std::move(children), batch_size, term);
}

// Only the pointers are moved on: the caller must keep the old shards alive until the merge has
// completed.
awaitable<Result<ShardInfo>> MetaStoreImplZemra::merge_shards(std::vector<const ShardInfo*> olds,
                                                              ShardInfo merged) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  NUSK_CO_AWAIT_TRY(term, leadership_->leader_term());
  DelayTimer timer(observer_, *time_, "shard_merge");
  co_return co_await shard::merge_shards(conn, db_, std::move(olds), std::move(merged), term);
}

awaitable<Status> MetaStoreImplZemra::update_shard(std::string label, const ShardInfo& current,
                                                   ShardInfoUpdate update, mysql::Deadline deadline) {
  // Placed first, unlike in the other writes, so it also covers the time spent in the batcher and
  // reports calls that change nothing.
  DelayTimer timer(observer_, *time_, "shard_update");
  // Returns success without asking the database, so it does not prove that the row still exists or
  // is still at this epoch and seq.
  if (!shard::update_changes(current, update)) co_return Status{};
  // The label is passed without a move because settle_update needs it again below.
  shard::RowUpdate row = shard::row_update(db_, label, current, update);
  shard::UpdateBatcher::Outcome out = co_await updates_->run(std::move(row), deadline);
  // The batcher's outcome is not yet the answer: settle_update gets the affected result together
  // with the expected row and the wanted change, plus a pool in case it needs the database again.
  // The current shard is read after the wait, so the caller must keep it alive until then.
  co_return co_await shard::settle_update(std::move(out.pool), db_, std::move(label), current, update,
                                          std::move(out.affected), deadline);
}

awaitable<Result<std::optional<ShardInfo>>> MetaStoreImplZemra::read_shard(int64_t table_id, int64_t index_id,
                                                                           std::string start_key,
                                                                           mysql::Deadline deadline) {
  // The deadline goes in with the request for the connection; the read below is not given it
  // separately.
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn(deadline));
  co_return co_await shard::read_one(conn, db_, table_id, index_id, std::move(start_key), time_);
}

awaitable<Result<std::vector<ShardInfo>>> MetaStoreImplZemra::read_index_shards(int64_t table_id,
                                                                                int64_t index_id,
                                                                                mysql::Deadline deadline) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn(deadline));
  co_return co_await shard::read_index_rows(conn, db_, table_id, index_id, time_);
}

// This and the import methods below have no timer, so they do not show up in the delay metrics.
awaitable<Result<uint64_t>> MetaStoreImplZemra::create_or_get_import_job(const import::JobMeta& job_meta) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::create_or_get_job(conn, db_, job_meta);
}

awaitable<Status> MetaStoreImplZemra::finish_import_job_upload(const std::string& zemra_task_id) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::finish_job_upload(conn, db_, zemra_task_id);
}

// The ids are held by reference across the awaits, so the list must live until the call completes.
awaitable<Status> MetaStoreImplZemra::finish_import_job(const std::vector<uint64_t>& job_ids) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::finish_job(conn, db_, job_ids);
}

awaitable<Result<std::vector<ImportJobStat>>> MetaStoreImplZemra::get_jobs_should_finish() {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::get_jobs_should_finish(conn, db_);
}

awaitable<Status> MetaStoreImplZemra::add_import_task(const std::string& zemra_task_id,
                                                      import::TaskParams params) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::add_task(conn, db_, zemra_task_id, std::move(params));
}

awaitable<Result<std::optional<import::Task>>> MetaStoreImplZemra::next_import_task(std::string dispatcher,
                                                                                    std::string handover) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  auto r = co_await import_task::next_task(conn, db_, std::move(dispatcher), std::move(handover));
  // A missing table is answered as "no task", so a dispatcher that polls before the schema exists
  // sees an empty queue and no failure. Other errors pass through unchanged, and so does an error
  // from getting the connection, which has returned before this line.
  if (!r && r.error().code() == mysql::Errc::no_such_table) co_return std::nullopt;
  co_return r;
}

awaitable<Status> MetaStoreImplZemra::set_import_task_worker(uint64_t task_id, std::string dispatcher,
                                                             std::string worker, std::string handover) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::task_worker(conn, db_, task_id, std::move(dispatcher), std::move(worker),
                                              std::move(handover));
}

awaitable<Result<bool>> MetaStoreImplZemra::set_import_task_accepted(uint64_t task_id, std::string dispatcher,
                                                                     std::string worker,
                                                                     std::string handover) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::task_accepted(conn, db_, task_id, std::move(dispatcher), std::move(worker),
                                                std::move(handover));
}

awaitable<Result<std::vector<RunningImportTask>>> MetaStoreImplZemra::running_import_tasks(
    std::string dispatcher) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  // Always holds a value, even for an empty name, so the query stays limited to one dispatcher. An
  // optional without a value is what every_running_import_task passes to lift that limit.
  std::optional<std::string> held_by(std::move(dispatcher));
  co_return co_await import_task::running_tasks(conn, db_, std::move(held_by));
}

awaitable<Result<std::vector<RunningImportTask>>> MetaStoreImplZemra::every_running_import_task() {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::running_tasks(conn, db_, std::nullopt);
}

awaitable<Status> MetaStoreImplZemra::import_task_build_success(uint64_t task_id) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::task_build_success(conn, db_, task_id);
}

awaitable<Status> MetaStoreImplZemra::import_task_build_fail(uint64_t task_id, std::string error_message) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::task_build_failed(conn, db_, task_id, std::move(error_message));
}

awaitable<Status> MetaStoreImplZemra::return_import_task(uint64_t task_id, std::string handover) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::task_returned(conn, db_, task_id, std::move(handover));
}

// All ids go to the database layer in one call on one connection, with one message shared by all
// the jobs.
awaitable<Status> MetaStoreImplZemra::fail_import_job(const std::vector<uint64_t>& job_ids,
                                                      std::string error_message) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::fail_jobs(conn, db_, job_ids, std::move(error_message));
}

// Names the job by its external task id, where fail_import_job takes job ids, so the caller need
// not know the id the store gave the job.
awaitable<Status> MetaStoreImplZemra::fail_import_job_upload(const std::string& zemra_task_id,
                                                             std::string error_message) {
  NUSK_CO_AWAIT_TRY(conn, pool_.get_conn());
  co_return co_await import_task::fail_job_upload(conn, db_, zemra_task_id, std::move(error_message));
}

}  // namespace nusk::meta::store
