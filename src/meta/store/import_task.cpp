/*
 * Keeps import jobs and their tasks in two tables and moves them through their states.
 * create_or_get_job opens a job, add_task fills it and finish_job_upload closes its upload;
 * next_task then hands out waiting tasks, and task_worker, task_accepted and task_returned follow
 * each hand-over until a build result arrives. get_jobs_should_finish supplies the counts for
 * ending jobs. Writes run through in_transaction, and races between instances are settled by
 * conditions in the SQL. The holder of a task is JSON in its summary column, where a hand-over
 * token ties later updates to one hand-out.
 */
#include "src/meta/store/import_task.hpp"

#include <fmt/format.h>

#include "platform/base/co_try.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "src/meta/store/transaction.hpp"

// Maps the holder's members to JSON keys for read_holder. The same keys are written by hand in
// holder_summary and named in the SQL paths such as '$.dispatcher', so a rename has to be made in
// all three places.
template <>
struct nusk::json::Record<nusk::meta::store::import_task::ImportTaskHolder> {
  using T = nusk::meta::store::import_task::ImportTaskHolder;
  static constexpr std::string_view name = "ImportTaskHolder";
  static constexpr auto fields() {
    return std::tuple{field("dispatcher", &T::dispatcher), field("worker", &T::worker),
                      field("outcome", &T::outcome), field("handover", &T::handover)};
  }
};

namespace nusk::meta::store::import_task {

using debug_fmt::dbg;
// Attempts of next_task when another instance takes the chosen task first.
constexpr int kTakeAttempts = 3;

void ImportJobStat::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "ImportJobStat")
      .field("job_id", job_id)
      .field("task_count", task_count)
      .field("finished_task_count", finished_task_count)
      .finish();
}

// Without an outcome and a hand-over the summary keeps the form of a task
// just taken, {"dispatcher":"...","worker":""}, as earlier versions wrote it.
std::string holder_summary(const ImportTaskHolder& h) {
  // The text is put together by hand so that the order of the keys is fixed and the optional ones
  // can be absent. With dispatcher d, worker w and outcome sent it reads
  // {"dispatcher":"d","worker":"w","outcome":"sent"}.
  std::string out =
      "{\"dispatcher\":" + json::to_json(h.dispatcher) + ",\"worker\":" + json::to_json(h.worker);
  if (h.outcome) out += ",\"outcome\":" + json::to_json(*h.outcome);
  // An absent key reads as SQL NULL, which the conditions below turn into ''. A JSON null written
  // here would unquote to the text null and no longer match an empty :handover.
  if (h.handover) out += ",\"handover\":" + json::to_json(*h.handover);
  out += "}";
  return out;
}

// Limits a text to kErrorMessageBytes, counting the marker that tells its full size, and cuts
// between UTF-8 sequences. If the limit were 20, a text of 30 ASCII bytes would get the 14-byte
// marker "... (30 bytes)" and keep its first 6 bytes.
std::string fit_error_message(std::string text) {
  if (text.size() <= kErrorMessageBytes) return text;
  std::string marker = fmt::format("... ({} bytes)", text.size());
  // The subtraction is unsigned, so the limit has to be at least as long as the marker; otherwise
  // room would wrap to a huge number.
  const size_t room = kErrorMessageBytes - marker.size();
  size_t cut = 0;
  while (cut < room) {
    size_t n = utf8_sequence_length(text, cut);
    if (n == 0) n = 1;  // a stray byte counts alone
    // A character that does not fit is dropped whole: with room 6 and cut 5, a two-byte letter is
    // left out and the text keeps 5 bytes.
    if (cut + n > room) break;
    cut += n;
  }
  text.resize(cut);
  text += marker;
  return text;
}

// Gives nullopt alike for a blank text, for one that is not an object and for one that cannot be
// read, so a caller has a single case for a holder that is not known.
std::optional<ImportTaskHolder> read_holder(std::string_view summary) {
  // The reader also takes an array of the values; the form is an object.
  size_t first = summary.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || summary[first] != '{') return std::nullopt;
  Result<ImportTaskHolder> h = json::from_json<ImportTaskHolder>(summary);
  if (!h) return std::nullopt;
  return std::move(*h);
}

// Closed jobs are left out, so a finished or failed job counts as no job for the calls that look
// one up by its external id.
std::string open_job_sql(std::string_view db) {
  return fmt::format(
      "SELECT job_id, table_id, index_ids\n    FROM {}.nusk_import_jobs\n    WHERE "
      "zemra_task_id=:zemra_task_id\n"
      "    AND status NOT IN ('finished', 'failed')",
      db);
}
std::string job_insert_sql(std::string_view db) {
  return fmt::format(
      "INSERT INTO {}.nusk_import_jobs\n    (zemra_task_id, table_id, index_ids, parameters, status, step)\n"
      "    VALUES(:zemra_task_id,:table_id,:index_ids,:param,:status,:step)",
      db);
}
// Only the step changes. The status stays as it is, so tasks of the job go on being handed out,
// and task_counts_sql starts to report the job.
std::string upload_finished_sql(std::string_view db) {
  return fmt::format(
      "UPDATE {}.nusk_import_jobs\n    SET step='upload_finished', update_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE zemra_task_id=:zemra_task_id",
      db);
}
std::string task_insert_sql(std::string_view db) {
  return fmt::format(
      "INSERT INTO {}.nusk_import_jobs_task\n    (job_id, parameters, status)\n    "
      "VALUES(:job_id,:param,:status)",
      db);
}
// Only tasks of open jobs: a job closed as failed adds no more fragments.
// Locks the job's row: the uploads of one job take their turns, so that two
// tries of one partition at once add its tasks once.
std::string job_lock_sql(std::string_view db) {
  // The lock lasts until the surrounding transaction ends, so this has to run in the same
  // transaction as the insert it orders.
  return fmt::format("SELECT job_id FROM {}.nusk_import_jobs\n    WHERE job_id=:job_id FOR UPDATE", db);
}
// A task of the job for the same partition: the same key range and location,
// compared as bytes (the collation of a JSON value pads).
std::string same_partition_sql(std::string_view db) {
  // One row is enough, because the caller only asks whether such a task exists.
  return fmt::format(
      "SELECT task_id FROM {}.nusk_import_jobs_task\n    WHERE job_id=:job_id\n"
      "    AND CAST(JSON_UNQUOTE(JSON_EXTRACT(parameters, '$.start_key')) AS BINARY)=CAST(:start_key AS "
      "BINARY)\n"
      "    AND CAST(JSON_UNQUOTE(JSON_EXTRACT(parameters, '$.end_key')) AS BINARY)=CAST(:end_key AS BINARY)\n"
      "    AND CAST(JSON_UNQUOTE(JSON_EXTRACT(parameters, '$.location')) AS BINARY)=CAST(:location AS "
      "BINARY)\n"
      "    LIMIT 1",
      db);
}
std::string waiting_task_sql(std::string_view db) {
  // A plain read that locks nothing: two instances may choose the same oldest task, and
  // task_running_sql decides between them. The join leaves out tasks whose job is closed.
  return fmt::format(
      "SELECT t.task_id, t.job_id, t.parameters FROM {0}.nusk_import_jobs_task AS t\n"
      "    JOIN {0}.nusk_import_jobs AS j ON j.job_id=t.job_id\n"
      "    WHERE t.status = 'init' AND j.status IN ('init', 'running')\n"
      "    ORDER BY t.create_time ASC\n    LIMIT 1;",
      db);
}
std::string job_running_sql(std::string_view db) {
  // The condition on 'init' lets only the first task of a job change the row, so start_time keeps
  // the moment the job began.
  return fmt::format(
      "UPDATE {}.nusk_import_jobs\n"
      "    SET status='running', start_time=CURRENT_TIMESTAMP(6), update_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE job_id=:job_id and status='init'",
      db);
}
// Guarded by the status as well, so that two instances cannot both take it,
// and by its job's status (a locking read), so that a job failed since the
// waiting task was chosen hands nothing out.
std::string task_running_sql(std::string_view db) {
  return fmt::format(
      "UPDATE {0}.nusk_import_jobs_task\n"
      "    SET status='running', start_time=CURRENT_TIMESTAMP(6), update_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE task_id=:task_id and status='init'\n"
      "    AND job_id IN (SELECT job_id FROM {0}.nusk_import_jobs WHERE status IN ('init', 'running'))",
      db);
}
std::string task_built_sql(std::string_view db) {
  // There is no condition on the status: a successful build counts even if the task was marked
  // failed or put back to waiting in the meantime.
  return fmt::format(
      "UPDATE {}.nusk_import_jobs_task\n    SET status='finish', end_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE task_id=:task_id",
      db);
}
// A task built by one worker stays built when another that was given it
// before (and removed meanwhile) reports a failure later.
std::string task_failed_sql(std::string_view db) {
  return fmt::format(
      "UPDATE {}.nusk_import_jobs_task\n"
      "    SET status='failed', error_message=:error_message, end_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE task_id=:task_id and status<>'finish'",
      db);
}
// Every open job whose upload is finished, also one without tasks (its status
// stays "init": no task of it is ever taken), so that each reaches an end.
std::string task_counts_sql(std::string_view db) {
  // The LEFT JOIN gives a job without tasks one row with a NULL task_id, which count(t.task_id)
  // skips, so its figures are 0, 0 and 0. A job with two built tasks, one failed and one waiting
  // gives 4, 2 and 1.
  return fmt::format(
      "SELECT j.job_id, count(t.task_id) AS tsk_cnt,\n"
      "    COALESCE(SUM(IF(t.status='finish', 1, 0)), 0) AS tsk_finish_cnt,\n"
      "    COALESCE(SUM(IF(t.status='failed', 1, 0)), 0) AS tsk_failed_cnt\n"
      "    FROM {0}.nusk_import_jobs as j LEFT JOIN {0}.nusk_import_jobs_task as t ON j.job_id=t.job_id\n"
      "    WHERE j.step='upload_finished' AND j.status IN ('init', 'running')\n    GROUP BY j.job_id",
      db);
}

namespace {
// For n = 3 this gives ":job_id_0,:job_id_1,:job_id_2". For 0 it gives nothing, and "in ()" is not
// valid SQL, which is why finish_job and fail_jobs turn an empty list away first.
std::string job_id_placeholders(size_t n) {
  std::string ph;
  for (size_t i = 0; i < n; ++i) ph += fmt::format("{}:job_id_{}", i ? "," : "", i);
  return ph;
}
// Uses the same names and numbering as job_id_placeholders, so the n given there has to be the
// size of this vector.
mysql::Params job_id_params(const std::vector<uint64_t>& job_ids) {
  mysql::Params p;
  for (size_t i = 0; i < job_ids.size(); ++i) p.add(fmt::format("job_id_{}", i), job_ids[i]);
  return p;
}
}  // namespace

// Sets the jobs to finished whatever their present status, unlike jobs_failed_sql, which leaves
// closed jobs alone.
std::string jobs_finished_sql(std::string_view db, size_t n) {
  std::string ph = job_id_placeholders(n);
  return fmt::format(
      "UPDATE {}.nusk_import_jobs\n"
      "    SET status='finished', step='finish', update_time=CURRENT_TIMESTAMP(6), "
      "end_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE job_id in ({})",
      db, ph);
}
// Only the hand-over it undoes: a give-back tried again after its answer was
// lost, or one that comes late, finds the task handed out anew and leaves it.
std::string task_returned_sql(std::string_view db) {
  // COALESCE turns a summary without a token into '', so a task handed out without one can be
  // given back with an empty :handover.
  return fmt::format(
      "UPDATE {}.nusk_import_jobs_task\n"
      "    SET status='init', start_time=NULL, update_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE task_id=:task_id and status='running'\n    AND "
      "CAST(COALESCE(JSON_UNQUOTE(JSON_EXTRACT(summary, '$.handover')), '') AS BINARY)=CAST(:handover AS "
      "BINARY)",
      db);
}
// A job that is closed already keeps its status, message and end time; its id in the list simply
// changes no row.
std::string jobs_failed_sql(std::string_view db, size_t n) {
  return fmt::format(
      "UPDATE {}.nusk_import_jobs\n"
      "    SET status='failed', error_message=:error_message, update_time=CURRENT_TIMESTAMP(6), "
      "end_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE status NOT IN ('finished', 'failed') AND job_id in ({})",
      db, job_id_placeholders(n));
}
std::string upload_failed_sql(std::string_view db) {
  return fmt::format(
      "UPDATE {}.nusk_import_jobs\n"
      "    SET status='failed', error_message=:error_message, update_time=CURRENT_TIMESTAMP(6), "
      "end_time=CURRENT_TIMESTAMP(6)\n"
      "    WHERE zemra_task_id=:zemra_task_id AND status NOT IN ('finished', 'failed')",
      db);
}

// The holder of a task just taken, in the transaction that takes it.
std::string task_holder_sql(std::string_view db) {
  // The condition holds here because task_running_sql set the status earlier in the same
  // transaction.
  return fmt::format(
      "UPDATE {}.nusk_import_jobs_task\n    SET summary=:summary\n    WHERE task_id=:task_id and "
      "status='running'",
      db);
}
namespace {
// The condition that the running task is still under the hand-over
// `:handover` (empty: a summary that names none).
constexpr std::string_view kSameHandover =
    "CAST(COALESCE(JSON_UNQUOTE(JSON_EXTRACT(summary, '$.handover')), '') AS BINARY)=CAST(:handover AS "
    "BINARY)";
}  // namespace

// The texts inside the summary compare as bytes: a JSON value's collation
// pads, so "m " would be "m".
std::string task_worker_sql(std::string_view db) {
  // Matches only while the task is running under this dispatcher and this hand-over. If it was
  // given back or handed out anew in between, no row changes, and name_task_worker reports that as
  // an error.
  return fmt::format(
      "UPDATE {}.nusk_import_jobs_task\n    SET summary=:summary\n"
      "    WHERE task_id=:task_id and status='running'\n"
      "    AND CAST(JSON_UNQUOTE(JSON_EXTRACT(summary, '$.dispatcher')) AS BINARY)=CAST(:dispatcher AS "
      "BINARY)\n    AND {}",
      db, kSameHandover);
}
// The worker and the outcome are conditions too, so only the worker the task was sent to can
// accept it, and a repeat finds an outcome other than 'sent' and changes nothing. The literal
// 'sent' has to stay equal to kOutcomeSent, which name_task_worker writes.
std::string task_accepted_sql(std::string_view db) {
  return fmt::format(
      "UPDATE {}.nusk_import_jobs_task\n    SET summary=:summary\n"
      "    WHERE task_id=:task_id and status='running'\n"
      "    AND CAST(JSON_UNQUOTE(JSON_EXTRACT(summary, '$.dispatcher')) AS BINARY)=CAST(:dispatcher AS "
      "BINARY)\n"
      "    AND CAST(JSON_UNQUOTE(JSON_EXTRACT(summary, '$.worker')) AS BINARY)=CAST(:worker AS BINARY)\n"
      "    AND CAST(JSON_UNQUOTE(JSON_EXTRACT(summary, '$.outcome')) AS BINARY)=CAST('sent' AS BINARY)\n"
      "    AND {}",
      db, kSameHandover);
}
// In the transaction of a give-back: a waiting task is held by nobody.
std::string task_holder_cleared_sql(std::string_view db) {
  return fmt::format(
      "UPDATE {}.nusk_import_jobs_task\n    SET summary=NULL\n    WHERE task_id=:task_id and status='init'",
      db);
}
// Besides the dispatcher's own tasks this returns those whose summary is NULL or names no
// dispatcher, so a running task without a known holder shows up for whichever dispatcher asks.
std::string running_tasks_sql(std::string_view db) {
  return fmt::format(
      "SELECT task_id, job_id, parameters, summary FROM {}.nusk_import_jobs_task\n"
      "    WHERE status='running' AND (summary IS NULL\n"
      "    OR JSON_UNQUOTE(JSON_EXTRACT(summary, '$.dispatcher')) IS NULL\n"
      "    OR CAST(JSON_UNQUOTE(JSON_EXTRACT(summary, '$.dispatcher')) AS BINARY)=CAST(:dispatcher AS "
      "BINARY))\n"
      "    ORDER BY task_id",
      db);
}

// Has no :dispatcher placeholder, so running_tasks binds no parameter when it picks this text.
std::string every_running_task_sql(std::string_view db) {
  return fmt::format(
      "SELECT task_id, job_id, parameters, summary FROM {}.nusk_import_jobs_task\n"
      "    WHERE status='running'\n    ORDER BY task_id",
      db);
}

// Looks up the open job of an external id: nullopt if there is none, an error if a row cannot be
// read or more than one is open. It starts no transaction of its own, so inside open_or_add_job
// and insert_tasks it reads as part of theirs.
awaitable<Result<std::optional<import::JobMeta>>> inner_get_import_job_meta(PooledConn& conn, std::string db,
                                                                            std::string zemra_task_id) {
  mysql::Params p;
  p.add("zemra_task_id", zemra_task_id);
  NUSK_CO_AWAIT_TRY(res, conn.exec(open_job_sql(db), std::move(p)));
  std::vector<import::JobMeta> jobs;
  for (const auto& row : res.rows) {
    import::JobMeta j;
    j.zemra_task_id = zemra_task_id;
    auto job_id = row.u64(0);
    auto table_id = row.i64(1);
    auto text = row.view(2);
    // A failure to read the column is carried into ids, so that one check below covers all three
    // columns.
    Result<std::vector<int64_t>> ids =
        text ? import::index_ids_from_text(*text) : std::unexpected(text.error());
    if (!job_id || !table_id || !ids) {
      // The first column that failed supplies the error. The message uses the raw text of column
      // 0, since the job id itself may be what could not be read.
      Error e = !job_id ? job_id.error() : !table_id ? table_id.error() : ids.error();
      co_return std::unexpected(
          e.context(fmt::format("unreadable import job row of zemra_task_id={:?}, job_id={}",
                                dbg(zemra_task_id), row.at(0).value_or("NULL"))));
    }
    j.job_id = *job_id;
    j.table_id = *table_id;
    j.index_ids = std::move(*ids);
    jobs.push_back(std::move(j));
  }
  if (jobs.empty()) co_return std::nullopt;
  if (jobs.size() > 1)
    co_return make_error(fmt::format("Failed to find job_meta for task, zemra_task_id={:?}, found={:?}",
                                     dbg(zemra_task_id), dbg(jobs)));
  co_return std::move(jobs.front());
}

namespace {

// What one attempt of create_or_get_job found or added, for the log line
// once it is committed.
struct JobAttempt {
  // Open means that nothing was written, Inserted that the server reported the new id, and
  // ReadBack that the insert succeeded without an id and the row was looked up again.
  enum class How { Open, Inserted, ReadBack };
  uint64_t job_id = 0;
  How how = How::Open;
  import::JobMeta read_back;  // How::ReadBack: the row read after the insert
};

// One attempt of create_or_get_job, in its transaction: the open job, or the
// job it adds. A duplicate entry (another instance added the job since the
// read) fails it.
awaitable<Result<JobAttempt>> open_or_add_job(PooledConn& conn, std::string db,
                                              const import::JobMeta& job_meta) {
  NUSK_CO_AWAIT_TRY(open, inner_get_import_job_meta(conn, db, job_meta.zemra_task_id));
  if (open) co_return JobAttempt{open->job_id, JobAttempt::How::Open, {}};  // nothing written
  mysql::Params p;
  p.add("zemra_task_id", job_meta.zemra_task_id)
      .add("table_id", job_meta.table_id)
      .add("index_ids", import::index_ids_to_text(job_meta.index_ids))
      .add("param", std::string("{}"))
      .add("status", std::string("init"))
      .add("step", std::string("init"));
  NUSK_CO_AWAIT_TRY(ins, conn.exec(job_insert_sql(db), std::move(p)));
  // An id of 0 means that the server reported none for the insert, so it has to come from the
  // table. The read runs in the same transaction and therefore sees the row just added.
  if (ins.last_insert_id != 0) co_return JobAttempt{ins.last_insert_id, JobAttempt::How::Inserted, {}};
  NUSK_CO_AWAIT_TRY(again, inner_get_import_job_meta(conn, db, job_meta.zemra_task_id));
  if (!again)
    co_return make_error(fmt::format("Import - failed to get import job after create, zemra_task_id={}",
                                     job_meta.zemra_task_id));
  uint64_t id = again->job_id;
  co_return JobAttempt{id, JobAttempt::How::ReadBack, std::move(*again)};
}

// What add_task did, for its log line once committed.
struct AddedTasks {
  import::JobMeta job;
  bool added = true;  // false: the partition's tasks were there already
};

// The statements of add_task, in its transaction. A partition whose tasks
// the job has already (an upload tried again after an answer that was lost)
// adds nothing: each would be built again into the job's output.
awaitable<Result<AddedTasks>> insert_tasks(PooledConn& conn, std::string db, std::string zemra_task_id,
                                           import::TaskParams params) {
  // Awaited without the macro, so that a failed lookup gets a message naming add_task and the
  // external id.
  auto job = co_await inner_get_import_job_meta(conn, db, zemra_task_id);
  if (!job)
    co_return make_error(
        fmt::format("Import - Failed to find job_meta for add_task, zemra_task_id={}, error={}",
                    zemra_task_id, job.error().message()));
  // This is also the answer for a job that is closed, since the lookup returns open jobs only.
  if (!*job)
    co_return make_error(
        fmt::format("Import - Failed to find job_meta for add_task, zemra_task_id={}", zemra_task_id));
  import::JobMeta jm = std::move(**job);
  mysql::Params lp;
  lp.add("job_id", jm.job_id);
  // Has to come before the partition check and the insert; the lock is held until the transaction
  // that add_task opened ends.
  NUSK_CO_AWAIT_CHECK(conn.exec(job_lock_sql(db), std::move(lp)));
  mysql::Params sp;
  sp.add("job_id", jm.job_id)
      .add("start_key", params.start_key)
      .add("end_key", params.end_key)
      .add("location", params.location);
  NUSK_CO_AWAIT_TRY(same, conn.exec(same_partition_sql(db), std::move(sp)));
  // Leaves before anything is written. The flag only changes the log line: add_task reports
  // success either way, so an upload tried again gets the same answer as the first.
  if (!same.rows.empty()) co_return AddedTasks{std::move(jm), false};
  // params is given away here, which is possible only after its keys and location were bound for
  // the check above.
  auto tasks =
      import::TaskParams::split_with_job_info(std::move(params), jm.table_id, jm.index_ids, jm.job_id);
  std::vector<mysql::Params> sets;
  sets.reserve(tasks.size());
  for (const auto& t : tasks) {
    mysql::Params p;
    p.add("job_id", jm.job_id).add("param", json::to_json(t)).add("status", std::string("init"));
    sets.push_back(std::move(p));
  }
  // One parameter set per task. Since the batch is part of the transaction, the job gets all tasks
  // of the partition or none.
  NUSK_CO_AWAIT_CHECK(conn.exec_batch(task_insert_sql(db), std::move(sets)));
  co_return AddedTasks{std::move(jm), true};
}

}  // namespace

// Repeats open_or_add_job, each time in a new transaction, as long as the insert meets a duplicate
// entry; the next read then finds the job the other instance added. A closed job with the same
// external id is not found by that read but still occupies the unique key, so such a call uses up
// its retries and ends in the error below.
awaitable<Result<uint64_t>> create_or_get_job(PooledConn& conn, std::string db, import::JobMeta job_meta) {
  constexpr int kMaxRetries = 3;
  int retries = 0;
  for (;;) {
    // This only creates the coroutine. It starts when in_transaction awaits it, so its statements
    // fall inside the transaction, and conn and job_meta, which it holds by reference, must live
    // until then.
    awaitable<Result<JobAttempt>> attempt = open_or_add_job(conn, db, job_meta);
    Result<JobAttempt> got = co_await in_transaction(conn, std::move(attempt));
    if (got) {
      if (got->how == JobAttempt::How::Inserted)
        NUSK_INFO(kTarget, "Import - import job added, job_id={} from_job_meta={:?}", got->job_id,
                  dbg(job_meta));
      if (got->how == JobAttempt::How::ReadBack)
        NUSK_INFO(kTarget, "Import - import job added, job_id={} added_job_meta={:?}", got->job_id,
                  dbg(got->read_back));
      co_return got->job_id;
    }
    Error err = std::move(got).error();
    if (err.code() != mysql::Errc::duplicate_entry) co_return std::unexpected(std::move(err));
    // The check stands before the increment, so there are four attempts in all: the first and
    // three retries.
    if (retries == kMaxRetries)
      co_return make_error(
          fmt::format("Failed to create or get import job, zemra_task_id={} retries={} error={}",
                      job_meta.zemra_task_id, retries, err.message()));
    ++retries;
    NUSK_INFO(kTarget, "Import - import job meet duplicated entry, retry. zemra_task_id={} retries={}",
              job_meta.zemra_task_id, retries);
  }
}

awaitable<Status> add_task(PooledConn& conn, std::string db, std::string zemra_task_id,
                           import::TaskParams params) {
  awaitable<Result<AddedTasks>> insert =
      insert_tasks(conn, std::move(db), std::move(zemra_task_id), std::move(params));
  // The log lines come after this returns, so they speak only of tasks that are committed.
  NUSK_CO_AWAIT_TRY(got, in_transaction(conn, std::move(insert)));
  if (got.added) {
    NUSK_INFO(kTarget, "Import - import job task added, job_meta={:?}", dbg(got.job));
  } else {
    NUSK_INFO(kTarget, "Import - import job task of this partition added before, job_meta={:?}",
              dbg(got.job));
  }
  co_return Status{};
}

// The number of changed rows is not looked at, so an external id without a job is a success as
// well.
awaitable<Status> finish_job_upload(PooledConn& conn, std::string db, std::string zemra_task_id) {
  mysql::Params p;
  p.add("zemra_task_id", zemra_task_id);
  awaitable<Result<mysql::ExecResult>> update = conn.exec(upload_finished_sql(db), std::move(p));
  NUSK_CO_AWAIT_CHECK(in_transaction(conn, std::move(update)));
  NUSK_INFO(kTarget, "Import - import job finish upload, zemra_task_id={:?}", dbg(zemra_task_id));
  co_return Status{};
}

namespace {

// Another instance took the task chosen, or its job closed, since the read:
// the attempt's writes are rolled back and the next attempt looks again.
constexpr ErrorCategory kTakeErrors{"import_task_take"};
// An internal signal from take_waiting_task to next_task, which tells a lost race from a real
// failure and does not pass this code on to its caller.
constexpr ErrCode kTakenMeanwhile(kTakeErrors, 1);

// One attempt of next_task, in its transaction: the oldest waiting task, now
// running and held by `dispatcher`; none when no task waits.
awaitable<Result<std::optional<import::Task>>> take_waiting_task(PooledConn& conn, std::string db,
                                                                 std::string dispatcher,
                                                                 std::string handover) {
  NUSK_CO_AWAIT_TRY(res, conn.query(waiting_task_sql(db)));
  if (res.rows.empty()) co_return std::nullopt;
  const auto& row = res.rows.front();
  auto task_id = row.u64(0);
  auto job_id = row.u64(1);
  auto text = row.view(2);
  Result<import::TaskParams> params =
      text ? json::from_json<import::TaskParams>(*text) : std::unexpected(text.error());
  // The row is read in full before the first write, so one that cannot be read ends the attempt
  // with nothing changed.
  if (!task_id || !job_id || !params) {
    Error e = !task_id ? task_id.error() : !job_id ? job_id.error() : params.error();
    co_return std::unexpected(
        e.context(fmt::format("unreadable import task row, task_id={}", row.at(0).value_or("NULL"))));
  }
  import::Task task{*task_id, *job_id, std::move(*params)};

  mysql::Params jp;
  jp.add("job_id", task.job_id);
  // Zero changed rows is the usual case from the second task of a job on, as the job is running
  // already, and so is only logged. A job closed since the read gives zero too and is caught by
  // the task update below.
  NUSK_CO_AWAIT_TRY(job_upd, conn.exec(job_running_sql(db), std::move(jp)));
  if (job_upd.affected_rows != 1)
    NUSK_DEBUG(kTarget, "Failed to update job status to processing, affected_rows={}, task={:?}",
               job_upd.affected_rows, dbg(task));

  mysql::Params tp;
  tp.add("task_id", task.task_id);
  NUSK_CO_AWAIT_TRY(task_upd, conn.exec(task_running_sql(db), std::move(tp)));
  // Returning an error instead of an empty result is what makes the transaction roll back, and
  // with it the job's change to running made just above.
  if (task_upd.affected_rows != 1)
    co_return make_error(fmt::format("import task_id={} was taken meanwhile", task.task_id), kTakenMeanwhile);
  mysql::Params hp;
  std::optional<std::string> token;
  // An empty token is left out of the summary, so later calls that pass an empty hand-over match
  // this task.
  if (!handover.empty()) token = handover;
  // The worker is empty and the outcome absent until task_worker fills in both. Taking the task
  // and naming its holder are committed together.
  hp.add("summary", holder_summary(ImportTaskHolder{dispatcher, std::string(), std::nullopt, token}))
      .add("task_id", task.task_id);
  NUSK_CO_AWAIT_CHECK(conn.exec(task_holder_sql(db), std::move(hp)));
  co_return task;
}

}  // namespace

// Tries up to kTakeAttempts times, and each attempt chooses anew, because a task lost to another
// instance no longer waits. If every attempt loses, the answer is the same nullopt as when no task
// waits.
awaitable<Result<std::optional<import::Task>>> next_task(PooledConn& conn, std::string db,
                                                         std::string dispatcher, std::string handover) {
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    awaitable<Result<std::optional<import::Task>>> take = take_waiting_task(conn, db, dispatcher, handover);
    Result<std::optional<import::Task>> got = co_await in_transaction(conn, std::move(take));
    if (!got && got.error().code() == kTakenMeanwhile) continue;
    if (got && *got)
      NUSK_INFO(kTarget, "Import - import job task to process={:?}, set status to running", dbg(**got));
    // Passes on a task, an empty result or any other error unchanged; only the lost race goes
    // round again.
    co_return got;
  }
  co_return std::nullopt;
}

awaitable<Status> task_build_success(PooledConn& conn, std::string db, uint64_t task_id) {
  mysql::Params p;
  p.add("task_id", task_id);
  awaitable<Result<mysql::ExecResult>> update = conn.exec(task_built_sql(db), std::move(p));
  NUSK_CO_AWAIT_CHECK(in_transaction(conn, std::move(update)));
  NUSK_INFO(kTarget, "Import - import job task finish build, task_id={}", task_id);
  co_return Status{};
}

// A task that is built already keeps its state, because the SQL skips it, and the call succeeds
// all the same.
awaitable<Status> task_build_failed(PooledConn& conn, std::string db, uint64_t task_id,
                                    std::string error_message) {
  mysql::Params p;
  // Shortened before it is bound, so the column and the log line both get the fitted text.
  error_message = fit_error_message(std::move(error_message));
  p.add("task_id", task_id).add("error_message", error_message);
  awaitable<Result<mysql::ExecResult>> update = conn.exec(task_failed_sql(db), std::move(p));
  NUSK_CO_AWAIT_CHECK(in_transaction(conn, std::move(update)));
  // The worker's text, which may echo a storage location with its keys.
  NUSK_INFO(kTarget, "Import - import job task build failed, task_id={} err={}", task_id,
            import::redact_location(error_message));
  co_return Status{};
}

awaitable<Result<std::vector<ImportJobStat>>> get_jobs_should_finish(PooledConn& conn, std::string db) {
  NUSK_CO_AWAIT_TRY(res, conn.query(task_counts_sql(db)));
  std::vector<ImportJobStat> out;
  out.reserve(res.rows.size());
  for (const auto& row : res.rows) {
    auto job_id = row.u64(0);
    auto total = row.i64(1);
    auto finished = row.i64(2);
    auto failed = row.i64(3);
    // One figure that cannot be read fails the whole call, so a caller does not get a list in
    // which a job is silently absent.
    if (!job_id || !total || !finished || !failed) {
      Error e = !job_id     ? job_id.error()
                : !total    ? total.error()
                : !finished ? finished.error()
                            : failed.error();
      co_return std::unexpected(
          e.context(fmt::format("unreadable import job figures, job_id={}", row.at(0).value_or("NULL"))));
    }
    out.push_back(ImportJobStat{*job_id, *total, *finished, *failed});
  }
  co_return out;
}

awaitable<Status> finish_job(PooledConn& conn, std::string db, std::vector<uint64_t> job_ids) {
  if (job_ids.empty()) co_return make_error("No job IDs provided to finish.");
  awaitable<Result<mysql::ExecResult>> update =
      conn.exec(jobs_finished_sql(db, job_ids.size()), job_id_params(job_ids));
  NUSK_CO_AWAIT_CHECK(in_transaction(conn, std::move(update)));
  NUSK_INFO(kTarget, "Import - import job finished, job_ids={:?}", dbg(job_ids));
  co_return Status{};
}

namespace {

// The statements of task_returned, in its transaction.
awaitable<Status> put_back_task(PooledConn& conn, std::string db, uint64_t task_id, std::string handover) {
  mysql::Params p;
  p.add("task_id", task_id).add("handover", handover);
  NUSK_CO_AWAIT_TRY(moved, conn.exec(task_returned_sql(db), std::move(p)));
  // The holder is cleared only if this call moved the task. With no row moved the task may be
  // running under a newer hand-over, whose summary has to stay.
  if (moved.affected_rows == 1) {
    mysql::Params cp;
    cp.add("task_id", task_id);
    NUSK_CO_AWAIT_CHECK(conn.exec(task_holder_cleared_sql(db), std::move(cp)));
  }
  // A give-back that moved nothing is a success too, so it can be sent again when its first answer
  // was lost.
  co_return Status{};
}

// The statement of task_worker, in its transaction.
awaitable<Status> name_task_worker(PooledConn& conn, std::string db, uint64_t task_id, std::string dispatcher,
                                   std::string worker, std::string handover) {
  mysql::Params p;
  std::optional<std::string> token;
  if (!handover.empty()) token = handover;
  // The update replaces the whole summary, so the dispatcher and the token are written again along
  // with the worker; leaving one out would make the later conditions on it fail.
  p.add("summary", holder_summary(ImportTaskHolder{dispatcher, worker, std::string(kOutcomeSent), token}))
      .add("task_id", task_id)
      .add("dispatcher", dispatcher)
      .add("handover", handover);
  NUSK_CO_AWAIT_TRY(upd, conn.exec(task_worker_sql(db), std::move(p)));
  // Rows changed: a dispatch names its worker once, after a take that left
  // the worker empty, so a row it applies to always changes.
  if (upd.affected_rows != 1)
    co_return make_error(
        fmt::format("import task_id={} is not running under dispatcher {:?}", task_id, dbg(dispatcher)));
  co_return Status{};
}

// The statement of task_accepted, in its transaction: whether it changed the
// task.
awaitable<Result<bool>> mark_task_accepted(PooledConn& conn, std::string db, uint64_t task_id,
                                           std::string dispatcher, std::string worker, std::string handover) {
  mysql::Params p;
  std::optional<std::string> token;
  if (!handover.empty()) token = handover;
  p.add("summary", holder_summary(ImportTaskHolder{dispatcher, worker, std::string(kOutcomeAccepted), token}))
      .add("task_id", task_id)
      .add("dispatcher", dispatcher)
      .add("worker", worker)
      .add("handover", handover);
  NUSK_CO_AWAIT_TRY(upd, conn.exec(task_accepted_sql(db), std::move(p)));
  // No changed row is an ordinary false here, whereas name_task_worker treats the same case as an
  // error.
  co_return upd.affected_rows == 1;
}

}  // namespace

awaitable<Status> task_returned(PooledConn& conn, std::string db, uint64_t task_id, std::string handover) {
  awaitable<Status> put_back = put_back_task(conn, std::move(db), task_id, std::move(handover));
  NUSK_CO_AWAIT_CHECK(in_transaction(conn, std::move(put_back)));
  NUSK_INFO(kTarget, "Import - import job task waits again, task_id={}", task_id);
  co_return Status{};
}

awaitable<Status> task_worker(PooledConn& conn, std::string db, uint64_t task_id, std::string dispatcher,
                              std::string worker, std::string handover) {
  // worker is copied while the other texts are moved, because the log line after the commit still
  // needs it.
  awaitable<Status> name =
      name_task_worker(conn, std::move(db), task_id, std::move(dispatcher), worker, std::move(handover));
  NUSK_CO_AWAIT_CHECK(in_transaction(conn, std::move(name)));
  NUSK_INFO(kTarget, "Import - import job task handed to worker={:?}, task_id={}", dbg(worker), task_id);
  co_return Status{};
}

awaitable<Result<bool>> task_accepted(PooledConn& conn, std::string db, uint64_t task_id,
                                      std::string dispatcher, std::string worker, std::string handover) {
  awaitable<Result<bool>> mark =
      mark_task_accepted(conn, std::move(db), task_id, std::move(dispatcher), worker, std::move(handover));
  NUSK_CO_AWAIT_TRY(accepted, in_transaction(conn, std::move(mark)));
  // The task was given back, handed out anew, sent to another worker or accepted before; nothing
  // is logged, and the caller learns it from the value.
  if (!accepted) co_return false;
  NUSK_INFO(kTarget, "Import - import job task accepted by worker={:?}, task_id={}", dbg(worker), task_id);
  co_return true;
}

// With a dispatcher this lists its tasks and those without a known holder, without one every
// running task. The parameter and the SQL text are chosen by the same test, since only the first
// text has a :dispatcher to bind.
awaitable<Result<std::vector<RunningImportTask>>> running_tasks(PooledConn& conn, std::string db,
                                                                std::optional<std::string> dispatcher) {
  mysql::Params p;
  if (dispatcher) p.add("dispatcher", *dispatcher);
  std::string sql = dispatcher ? running_tasks_sql(db) : every_running_task_sql(db);
  NUSK_CO_AWAIT_TRY(res, conn.exec(sql, std::move(p)));
  std::vector<RunningImportTask> out;
  out.reserve(res.rows.size());
  for (const auto& row : res.rows) {
    auto task_id = row.u64(0);
    auto job_id = row.u64(1);
    // Without its ids a row is of no use, so this fails the call, whereas unreadable parameters
    // below only cause a warning.
    if (!task_id || !job_id) {
      Error e = !task_id ? task_id.error() : job_id.error();
      co_return std::unexpected(
          e.context(fmt::format("unreadable import task row, task_id={}", row.at(0).value_or("NULL"))));
    }
    // The parameters only describe the task; a row whose parameters cannot
    // be read still names its holder.
    auto text = row.view(2);
    Result<import::TaskParams> params =
        text ? json::from_json<import::TaskParams>(*text) : std::unexpected(text.error());
    if (!params)
      NUSK_WARN(kTarget, "Import - unreadable parameters of running import task_id={}, err={}", *task_id,
                params.error().message());
    // Parameters that could not be read are replaced by an empty TaskParams. The summary is passed
    // on as it was read, a NULL included, and is not parsed here.
    out.push_back(
        RunningImportTask{import::Task{*task_id, *job_id, params.value_or(import::TaskParams{})}, row.at(3)});
  }
  co_return out;
}

awaitable<Status> fail_jobs(PooledConn& conn, std::string db, std::vector<uint64_t> job_ids,
                            std::string error_message) {
  if (job_ids.empty()) co_return make_error("No job IDs provided to fail.");
  error_message = fit_error_message(std::move(error_message));
  // The ids are bound as job_id_0, job_id_1 and so on, and the message is added to the same set;
  // names link them to the SQL, so their order does not matter.
  mysql::Params p = job_id_params(job_ids);
  p.add("error_message", error_message);
  awaitable<Result<mysql::ExecResult>> update = conn.exec(jobs_failed_sql(db, job_ids.size()), std::move(p));
  NUSK_CO_AWAIT_CHECK(in_transaction(conn, std::move(update)));
  NUSK_INFO(kTarget, "Import - import job failed, job_ids={:?} err={}", dbg(job_ids), error_message);
  co_return Status{};
}

// Closes the job by its external id and leaves its task rows alone. Waiting tasks are no longer
// handed out after that, since waiting_task_sql also asks for an open job.
awaitable<Status> fail_job_upload(PooledConn& conn, std::string db, std::string zemra_task_id,
                                  std::string error_message) {
  error_message = fit_error_message(std::move(error_message));
  mysql::Params p;
  p.add("zemra_task_id", zemra_task_id).add("error_message", error_message);
  awaitable<Result<mysql::ExecResult>> update = conn.exec(upload_failed_sql(db), std::move(p));
  NUSK_CO_AWAIT_CHECK(in_transaction(conn, std::move(update)));
  NUSK_INFO(kTarget, "Import - import job upload failed, zemra_task_id={:?} err={}", dbg(zemra_task_id),
            error_message);
  co_return Status{};
}

}  // namespace nusk::meta::store::import_task
