#pragma once
// Import jobs and their tasks: the statements and their transactions, each
// routine on one open connection.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/nusk_import/types.hpp"
#include "platform/base/error.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/mysql/pool.hpp"

namespace nusk::meta::store::import_task {

inline constexpr std::string_view kTarget = "nusk::meta::store::import_task";

// The task figures of one open job whose upload is finished.
struct ImportJobStat {
  uint64_t job_id = 0;
  int64_t task_count = 0;
  int64_t finished_task_count = 0;
  // Tasks whose build failed: such a job can no longer finish.
  int64_t failed_task_count = 0;

  bool operator==(const ImportJobStat&) const = default;
  void fmt_debug(debug_fmt::Formatter& f) const;
};

// Who holds a running task: the service instance that took it (its
// advertised address), the worker node it was handed to (empty until the
// request is about to go out), how far the hand-over went ("sent" once the
// worker is named, "accepted" once the worker took the task, or may have
// taken it) and the hand-over itself: a token of the take, unique to it, so
// that a give-back returns only the hand-over it undoes. Kept in the task
// row's `summary` as
// {"dispatcher":"...","worker":"...","outcome":"...","handover":"..."}, so
// that an instance started again finds the tasks it held before and what
// became of them. A summary of an earlier version names no outcome and no
// hand-over (none here).
struct ImportTaskHolder {
  std::string dispatcher;
  std::string worker;
  std::optional<std::string> outcome;
  std::optional<std::string> handover = std::nullopt;

  bool operator==(const ImportTaskHolder&) const = default;
};
inline constexpr std::string_view kOutcomeSent = "sent";
inline constexpr std::string_view kOutcomeAccepted = "accepted";
// The compact JSON text of `h`.
std::string holder_summary(const ImportTaskHolder& h);
// None when `summary` is not a JSON object of that form.
std::optional<ImportTaskHolder> read_holder(std::string_view summary);

// The bytes an `error_message` column holds (TEXT).
inline constexpr size_t kErrorMessageBytes = 65535;
// A diagnostic text as it is stored: whole when it fits kErrorMessageBytes;
// otherwise its start, cut at a character boundary, followed by
// "... (N bytes)" with its whole length N, in kErrorMessageBytes at most.
std::string fit_error_message(std::string text);

// A running task with its `summary` as stored (none: NULL).
struct RunningImportTask {
  import::Task task;
  std::optional<std::string> summary;

  bool operator==(const RunningImportTask&) const = default;
};

// Statement texts (the database name first, "nusk" in the service).
std::string open_job_sql(std::string_view db);
std::string job_insert_sql(std::string_view db);
std::string upload_finished_sql(std::string_view db);
std::string task_insert_sql(std::string_view db);
std::string job_lock_sql(std::string_view db);
std::string same_partition_sql(std::string_view db);
std::string waiting_task_sql(std::string_view db);
std::string job_running_sql(std::string_view db);
std::string task_running_sql(std::string_view db);
std::string task_built_sql(std::string_view db);
std::string task_failed_sql(std::string_view db);
std::string task_counts_sql(std::string_view db);
std::string jobs_finished_sql(std::string_view db, size_t n);
std::string task_returned_sql(std::string_view db);
std::string jobs_failed_sql(std::string_view db, size_t n);
std::string upload_failed_sql(std::string_view db);
std::string task_holder_sql(std::string_view db);
std::string task_worker_sql(std::string_view db);
std::string task_accepted_sql(std::string_view db);
std::string task_holder_cleared_sql(std::string_view db);
std::string running_tasks_sql(std::string_view db);
std::string every_running_task_sql(std::string_view db);

using boost::asio::awaitable;
using mysql::PooledConn;

// The open job (status neither finished nor failed) of an external task id,
// inside the caller's transaction.
awaitable<Result<std::optional<import::JobMeta>>> inner_get_import_job_meta(PooledConn& conn, std::string db,
                                                                            std::string zemra_task_id);

awaitable<Result<uint64_t>> create_or_get_job(PooledConn& conn, std::string db, import::JobMeta job_meta);
// One task per index of the open job for the partition `params`; nothing
// when the job has its tasks already (the same key range and location).
awaitable<Status> add_task(PooledConn& conn, std::string db, std::string zemra_task_id,
                           import::TaskParams params);
awaitable<Status> finish_job_upload(PooledConn& conn, std::string db, std::string zemra_task_id);
// The oldest waiting task, now running and held by `dispatcher` under
// `handover` (no worker yet); none when no task waits. Exclusive across
// instances: a task moves to running only while it is still waiting.
awaitable<Result<std::optional<import::Task>>> next_task(PooledConn& conn, std::string db,
                                                         std::string dispatcher, std::string handover);
awaitable<Status> task_build_success(PooledConn& conn, std::string db, uint64_t task_id);
// The message is stored as fit_error_message makes it: a failure too long for
// its column is still recorded.
awaitable<Status> task_build_failed(PooledConn& conn, std::string db, uint64_t task_id,
                                    std::string error_message);
awaitable<Result<std::vector<ImportJobStat>>> get_jobs_should_finish(PooledConn& conn, std::string db);
awaitable<Status> finish_job(PooledConn& conn, std::string db, std::vector<uint64_t> job_ids);
// A task that was taken but never reached a worker waits again (only while it
// is still running under the hand-over `handover`: a settled task stays
// settled, one handed out anew stays with its new holder), held by nobody.
awaitable<Status> task_returned(PooledConn& conn, std::string db, uint64_t task_id, std::string handover);
// Names `worker` as the holder of a task that is running and held by
// `dispatcher` under `handover`; an error (and no change) otherwise.
awaitable<Status> task_worker(PooledConn& conn, std::string db, uint64_t task_id, std::string dispatcher,
                              std::string worker, std::string handover);
// Records that `worker` took a task that is running, held by `dispatcher`
// under `handover` and sent to `worker`; false (and no change) when the task
// is no longer in that state (settled or given back meanwhile).
awaitable<Result<bool>> task_accepted(PooledConn& conn, std::string db, uint64_t task_id,
                                      std::string dispatcher, std::string worker, std::string handover);
// The running tasks held by `dispatcher`, and those whose summary names no
// dispatcher (NULL, or not of the holder's form), by task id; a task held by
// another instance is not among them. No dispatcher: every running task.
awaitable<Result<std::vector<RunningImportTask>>> running_tasks(PooledConn& conn, std::string db,
                                                                std::optional<std::string> dispatcher);
// Closes open jobs as failed, keeping `error_message` (as fit_error_message
// makes it).
awaitable<Status> fail_jobs(PooledConn& conn, std::string db, std::vector<uint64_t> job_ids,
                            std::string error_message);
// Closes the open job of an import whose upload failed, keeping
// `error_message` (as fit_error_message makes it).
awaitable<Status> fail_job_upload(PooledConn& conn, std::string db, std::string zemra_task_id,
                                  std::string error_message);

}  // namespace nusk::meta::store::import_task
