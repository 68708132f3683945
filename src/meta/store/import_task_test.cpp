#include "src/meta/store/import_task.hpp"

#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "src/meta/store/testing.hpp"

namespace nusk::meta::store {
namespace {

using import::JobMeta;
using import::TaskParams;
using testing::StoreTest;

JobMeta job(std::string id, int64_t table = 7, std::vector<int64_t> indexes = {3, 5}) {
  JobMeta j;
  j.zemra_task_id = std::move(id);
  j.table_id = table;
  j.index_ids = std::move(indexes);
  return j;
}

TaskParams partition(std::string start) {
  TaskParams p;
  p.start_key = std::move(start);
  p.end_key = "ff";
  p.location = "s3://bucket/part";
  return p;
}

template <class Store>
class ImportStore : public Store {};
TYPED_TEST_SUITE(ImportStore, testing::StoreBackends, testing::BackendNames);

TYPED_TEST(ImportStore, JobIsCreatedOnceAndFoundAgain) {
  auto& store = *this->store_;
  auto id = this->run(store.create_or_get_import_job(job("zt-1")));
  ASSERT_TRUE(id) << id.error().message();
  auto row = this->job_row(*id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->meta, (JobMeta{"zt-1", 7, {3, 5}, *id}));
  EXPECT_EQ(this->job_state(*id), "init/init");
  if constexpr (testing::kIsDatabase<TypeParam>) {
    auto text = this->exec("SELECT index_ids, parameters FROM " + this->db_ + ".nusk_import_jobs");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->at(0), mysql::Row({"3,5", "{}"}));
  }
  EXPECT_EQ(this->run(store.create_or_get_import_job(job("zt-1", 9, {1}))), id);
  EXPECT_EQ(this->job_count(), 1);
  EXPECT_TRUE(this->observed_.empty());  // import operations are not timed
}

TYPED_TEST(ImportStore, FinishedJobBlocksANewOneAfterThreeRetries) {
  auto& store = *this->store_;
  auto id = this->run(store.create_or_get_import_job(job("zt-2")));
  ASSERT_TRUE(id);
  ASSERT_TRUE(this->run(store.finish_import_job({*id})));
  auto again = this->run(store.create_or_get_import_job(job("zt-2")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with(
      "Failed to create or get import job, zemra_task_id=zt-2 retries=3 error="))
      << again.error().message();
  EXPECT_NE(again.error().message().find("Duplicate entry"), std::string::npos);
  EXPECT_EQ(this->job_count(), 1);
}

TYPED_TEST(ImportStore, TasksMoveThroughTheirStatesAndFinishTheJob) {
  auto& store = *this->store_;
  EXPECT_EQ(this->run(store.next_import_task("meta-1", "")),
            Result<std::optional<import::Task>>(std::nullopt));
  auto none = this->run(store.add_import_task("zt-missing", partition("00")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Import - Failed to find job_meta for add_task, zemra_task_id=zt-missing");

  auto id = this->run(store.create_or_get_import_job(job("zt-3")));
  ASSERT_TRUE(id);
  ASSERT_TRUE(this->run(store.add_import_task("zt-3", partition("00"))));
  this->tick();
  ASSERT_TRUE(this->run(store.add_import_task("zt-3", partition("80"))));
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"init", "init", "init", "init"}));
  auto rows = this->task_rows(*id);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].params.index_id, 3);
  EXPECT_EQ(rows[0].params.table_id, 7);
  EXPECT_EQ(rows[0].params.job_id, *id);
  EXPECT_EQ(rows[0].params.location, "s3://bucket/part");
  EXPECT_EQ(rows[1].params.index_id, 5);
  EXPECT_EQ(this->job_state(*id), "init/init");

  // The oldest task first; the first taken sets the job running.
  std::vector<uint64_t> taken;
  for (int i = 0; i < 4; ++i) {
    auto t = this->run(store.next_import_task("meta-1", ""));
    ASSERT_TRUE(t && *t) << i;
    EXPECT_EQ((*t)->job_id, *id);
    EXPECT_EQ((*t)->parameters, rows[i].params);
    taken.push_back((*t)->task_id);
    if (i == 0) {
      EXPECT_EQ(this->job_state(*id), "running/init");
    }
  }
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  EXPECT_EQ(this->run(store.next_import_task("meta-1", "")),
            Result<std::optional<import::Task>>(std::nullopt));
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"running", "running", "running", "running"}));

  // Not listed before the upload is finished.
  EXPECT_EQ(this->run(store.get_jobs_should_finish()),
            Result<std::vector<ImportJobStat>>(std::vector<ImportJobStat>{}));
  ASSERT_TRUE(this->run(store.finish_import_job_upload("zt-3")));
  ASSERT_TRUE(this->run(store.finish_import_job_upload("zt-nobody")));
  EXPECT_EQ(this->job_state(*id), "running/upload_finished");

  ASSERT_TRUE(this->run(store.import_task_build_success(taken[0])));
  ASSERT_TRUE(this->run(store.import_task_build_success(taken[1])));
  ASSERT_TRUE(this->run(store.import_task_build_fail(taken[2], "it's broken")));
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"finish", "finish", "failed", "running"}));
  EXPECT_EQ(this->task_rows(*id)[2].error_message, "it's broken");
  if constexpr (testing::kIsDatabase<TypeParam>) {
    auto failed = this->exec("SELECT end_time IS NOT NULL, update_time=start_time FROM " + this->db_ +
                             ".nusk_import_jobs_task WHERE task_id=" + std::to_string(taken[2]));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->at(0), mysql::Row({"1", "1"}));
  }
  EXPECT_EQ(this->run(store.get_jobs_should_finish()),
            Result<std::vector<ImportJobStat>>(std::vector<ImportJobStat>{{*id, 4, 2, 1}}));

  auto empty = this->run(store.finish_import_job({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "No job IDs provided to finish.");
  auto other = this->run(store.create_or_get_import_job(job("zt-4")));
  ASSERT_TRUE(other);
  ASSERT_TRUE(this->run(store.finish_import_job({*id, *other})));
  EXPECT_EQ(this->job_state(*id), "finished/finish");
  EXPECT_EQ(this->job_state(*other), "finished/finish");
}

TYPED_TEST(ImportStore, ATaskIsTakenByOneCallerOnly) {
  auto& store = *this->store_;
  auto id = this->run(store.create_or_get_import_job(job("zt-5", 1, {1})));
  ASSERT_TRUE(id);
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(this->run(store.add_import_task("zt-5", partition(std::to_string(i)))));
  // Several concurrent takers (one connection each, as two instances would be).
  std::vector<uint64_t> got;
  auto taker = [&]() -> awaitable<void> {
    for (;;) {
      auto t = co_await store.next_import_task("meta-1", "");
      if (!t || !*t) co_return;
      got.push_back((*t)->task_id);
    }
  };
  std::vector<std::future<void>> takers;
  for (int i = 0; i < 4; ++i) takers.push_back(this->loop_.spawn(taker()));
  for (auto& t : takers) this->loop_.wait(t);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
}

TYPED_TEST(ImportStore, EveryUploadFinishedJobReachesAnEnd) {
  auto& store = *this->store_;
  auto stats = [&] {
    auto r = this->run(store.get_jobs_should_finish());
    EXPECT_TRUE(r) << r.error().message();
    std::vector<ImportJobStat> v = r.value_or(std::vector<ImportJobStat>{});
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.job_id < b.job_id; });
    return v;
  };
  // A job without tasks is listed (still "init": no task of it is ever taken).
  auto empty = this->run(store.create_or_get_import_job(job("zt-empty")));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(this->run(store.finish_import_job_upload("zt-empty")));
  EXPECT_EQ(stats(), (std::vector<ImportJobStat>{{*empty, 0, 0, 0}}));

  // A task taken but not handed over waits again, first in line; a settled
  // task is not moved back.
  auto id = this->run(store.create_or_get_import_job(job("zt-6", 7, {3})));
  ASSERT_TRUE(id);
  ASSERT_TRUE(this->run(store.add_import_task("zt-6", partition("00"))));
  this->tick();
  ASSERT_TRUE(this->run(store.add_import_task("zt-6", partition("80"))));
  auto first = this->run(store.next_import_task("meta-1", ""));
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(this->run(store.return_import_task((*first)->task_id, "")));
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"init", "init"}));
  auto again = this->run(store.next_import_task("meta-1", ""));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->task_id, (*first)->task_id);
  ASSERT_TRUE(this->run(store.import_task_build_fail((*again)->task_id, "broken")));
  ASSERT_TRUE(this->run(store.return_import_task((*again)->task_id, "")));
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"failed", "init"}));
  // A late failure report of a worker that lost the task does not undo
  // another worker's finished build.
  auto second = this->run(store.next_import_task("meta-1", ""));
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE(this->run(store.import_task_build_success((*second)->task_id)));
  ASSERT_TRUE(this->run(store.import_task_build_fail((*second)->task_id, "late")));
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"failed", "finish"}));
  ASSERT_TRUE(this->run(store.finish_import_job_upload("zt-6")));
  EXPECT_EQ(stats(), (std::vector<ImportJobStat>{{*empty, 0, 0, 0}, {*id, 2, 1, 1}}));

  // Failing closes open jobs only and keeps the message.
  ASSERT_TRUE(this->run(store.finish_import_job({*empty})));
  ASSERT_TRUE(this->run(store.fail_import_job({*id, *empty}, "1 of 2 import tasks failed")));
  EXPECT_EQ(this->job_state(*id), "failed/upload_finished");
  EXPECT_EQ(this->job_row(*id)->error_message, "1 of 2 import tasks failed");
  EXPECT_EQ(this->job_state(*empty), "finished/finish");
  EXPECT_TRUE(stats().empty());
  auto none = this->run(store.fail_import_job({}, "x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No job IDs provided to fail.");

  // A failed upload closes the open job of that import, not a closed one.
  auto up = this->run(store.create_or_get_import_job(job("zt-7")));
  ASSERT_TRUE(up);
  ASSERT_TRUE(this->run(store.fail_import_job_upload("zt-7", "disk full")));
  ASSERT_TRUE(this->run(store.fail_import_job_upload("zt-nobody", "x")));
  ASSERT_TRUE(this->run(store.fail_import_job_upload("zt-empty", "x")));
  EXPECT_EQ(this->job_state(*up), "failed/init");
  EXPECT_EQ(this->job_row(*up)->error_message, "disk full");
  EXPECT_EQ(this->job_state(*empty), "finished/finish");
  EXPECT_FALSE(this->run(store.add_import_task("zt-7", partition("00"))));
}

// A job closed as failed (by a failed task or a failed upload) hands out no
// more of its waiting tasks; an open job's tasks still go out after them.
TYPED_TEST(ImportStore, NoTaskOfAFailedJobIsHandedOut) {
  auto& store = *this->store_;
  auto failed = this->run(store.create_or_get_import_job(job("zt-f1", 7, {3})));
  auto upload = this->run(store.create_or_get_import_job(job("zt-f2", 7, {3})));
  auto open = this->run(store.create_or_get_import_job(job("zt-f3", 7, {3})));
  ASSERT_TRUE(failed && upload && open);
  // Two partitions of the first job.
  for (auto [zt, start] : {std::pair{"zt-f1", "00"}, {"zt-f1", "80"}, {"zt-f2", "00"}, {"zt-f3", "00"}}) {
    ASSERT_TRUE(this->run(store.add_import_task(zt, partition(start))));
    this->tick();
  }
  auto first = this->run(store.next_import_task("meta-1", ""));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->job_id, *failed);
  ASSERT_TRUE(this->run(store.import_task_build_fail((*first)->task_id, "broken")));
  ASSERT_TRUE(this->run(store.fail_import_job({*failed}, "1 of 2 import tasks failed")));
  ASSERT_TRUE(this->run(store.fail_import_job_upload("zt-f2", "disk full")));
  auto next = this->run(store.next_import_task("meta-1", ""));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->job_id, *open);
  EXPECT_EQ(this->run(store.next_import_task("meta-1", "")),
            Result<std::optional<import::Task>>(std::nullopt));
  EXPECT_EQ(this->task_statuses(*failed), (std::vector<std::string>{"failed", "init"}));
  EXPECT_EQ(this->task_statuses(*upload), (std::vector<std::string>{"init"}));
}

TEST_F(StoreTest, TakenTaskIsLoggedWithoutItsCredentials) {
  log::set_filter("trace");
  log::CaptureSink sink;
  auto id = run(store_->create_or_get_import_job(job("zt-8", 7, {3})));
  ASSERT_TRUE(id);
  TaskParams p = partition("00");
  p.location = "s3://b/t_7/i_3/import/1?access-key=AK-X1&secret-access-key=SK%2FY2&endpoint=http://e:9";
  ASSERT_TRUE(run(store_->add_import_task("zt-8", p)));
  auto t = run(store_->next_import_task("meta-1", ""));
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->parameters.location, p.location);  // the worker gets it whole
  EXPECT_TRUE(sink.contains("Import - import job task to process="));
  // A worker's failure text that echoes the location is logged redacted and
  // stored as it came.
  ASSERT_TRUE(run(store_->import_task_build_fail((*t)->task_id, "cannot read " + p.location)));
  EXPECT_TRUE(sink.contains("Import - import job task build failed, task_id="));
  for (const auto& r : sink.records()) {
    EXPECT_EQ(r.message.find("AK-X1"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("SK%2FY2"), std::string::npos) << r.message;
  }
}

TEST_F(StoreTest, MissingTaskTableMeansNoTaskButCountsFail) {
  ASSERT_TRUE(exec("DROP TABLE " + db_ + ".nusk_import_jobs_task"));
  EXPECT_EQ(run(store_->next_import_task("meta-1", "")), Result<std::optional<import::Task>>(std::nullopt));
  auto counts = run(store_->get_jobs_should_finish());
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().code(), mysql::Errc::no_such_table);
}

TEST_F(StoreTest, UnreadableImportRowsFailNamingThem) {
  ASSERT_TRUE(exec("INSERT INTO " + db_ +
                   ".nusk_import_jobs (zemra_task_id, table_id, index_ids, parameters, status, step) "
                   "VALUES ('zt-bad', 1, '3,x', '{}', 'init', 'init');"
                   "INSERT INTO " +
                   db_ +
                   ".nusk_import_jobs_task (job_id, parameters, status) VALUES (1, '{\"nope\":1}', 'init')"));
  auto j = run(store_->create_or_get_import_job(job("zt-bad")));
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().message().find("zt-bad"), std::string::npos) << j.error().message();
  auto t = run(store_->next_import_task("meta-1", ""));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("task_id="), std::string::npos) << t.error().message();
  EXPECT_EQ(count("nusk_import_jobs_task", "status='init'"), 1);
}

TEST(ImportSql, StatementTexts) {
  using namespace import_task;
  EXPECT_EQ(open_job_sql("nusk"),
            "SELECT job_id, table_id, index_ids\n    FROM nusk.nusk_import_jobs\n    WHERE "
            "zemra_task_id=:zemra_task_id\n"
            "    AND status NOT IN ('finished', 'failed')");
  EXPECT_EQ(job_insert_sql("nusk"),
            "INSERT INTO nusk.nusk_import_jobs\n    (zemra_task_id, table_id, index_ids, parameters, status, "
            "step)\n"
            "    VALUES(:zemra_task_id,:table_id,:index_ids,:param,:status,:step)");
  EXPECT_EQ(waiting_task_sql("nusk"),
            "SELECT t.task_id, t.job_id, t.parameters FROM nusk.nusk_import_jobs_task AS t\n"
            "    JOIN nusk.nusk_import_jobs AS j ON j.job_id=t.job_id\n"
            "    WHERE t.status = 'init' AND j.status IN ('init', 'running')\n"
            "    ORDER BY t.create_time ASC\n    LIMIT 1;");
  EXPECT_EQ(
      task_counts_sql("nusk"),
      "SELECT j.job_id, count(t.task_id) AS tsk_cnt,\n"
      "    COALESCE(SUM(IF(t.status='finish', 1, 0)), 0) AS tsk_finish_cnt,\n"
      "    COALESCE(SUM(IF(t.status='failed', 1, 0)), 0) AS tsk_failed_cnt\n"
      "    FROM nusk.nusk_import_jobs as j LEFT JOIN nusk.nusk_import_jobs_task as t ON j.job_id=t.job_id\n"
      "    WHERE j.step='upload_finished' AND j.status IN ('init', 'running')\n    GROUP BY j.job_id");
  EXPECT_TRUE(jobs_failed_sql("nusk", 2).ends_with(
      "WHERE status NOT IN ('finished', 'failed') AND job_id in (:job_id_0,:job_id_1)"));
  EXPECT_NE(task_returned_sql("nusk").find("WHERE task_id=:task_id and status='running'\n"),
            std::string::npos);
  EXPECT_TRUE(task_returned_sql("nusk").ends_with(
      "AND CAST(COALESCE(JSON_UNQUOTE(JSON_EXTRACT(summary, '$.handover')), '') AS BINARY)=CAST(:handover AS "
      "BINARY)"));
  EXPECT_TRUE(jobs_finished_sql("nusk", 3).ends_with("WHERE job_id in (:job_id_0,:job_id_1,:job_id_2)"));
  EXPECT_TRUE(task_running_sql("nusk").ends_with(
      "WHERE task_id=:task_id and status='init'\n"
      "    AND job_id IN (SELECT job_id FROM nusk.nusk_import_jobs WHERE status IN ('init', 'running'))"));
}

// A running task names its holder: the instance that took it, then the
// worker it goes to (only while it runs under that instance); a give-back
// clears it, a build report keeps it, and each instance reads back the
// running tasks it holds, not those of others or settled ones.
TYPED_TEST(ImportStore, ARunningTaskNamesItsHolder) {
  using import_task::ImportTaskHolder;
  auto& store = *this->store_;
  auto id = this->run(store.create_or_get_import_job(job("zt-h", 7, {3})));
  ASSERT_TRUE(id);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(this->run(store.add_import_task("zt-h", partition(std::to_string(i)))));
    this->tick();
  }
  auto take = [&](std::string dispatcher) {
    auto t = this->run(store.next_import_task(std::move(dispatcher), ""));
    EXPECT_TRUE(t && *t);
    return t && *t ? (*t)->task_id : 0;
  };
  uint64_t a1 = take("http://meta-a:1");
  uint64_t b1 = take("http://meta-b:1");
  uint64_t a2 = take("http://meta-a:1");
  uint64_t a3 = take("http://meta-a:1");
  auto summary = [&](uint64_t task_id) -> std::optional<std::string> {
    for (const auto& t : this->task_rows(*id))
      if (t.task_id == task_id) return t.summary;
    return std::nullopt;
  };
  auto holder = [&](uint64_t task_id) {
    std::optional<std::string> s = summary(task_id);
    return s ? import_task::read_holder(*s) : std::nullopt;
  };
  EXPECT_EQ(holder(a1), (ImportTaskHolder{"http://meta-a:1", "", std::nullopt}));
  EXPECT_EQ(holder(b1), (ImportTaskHolder{"http://meta-b:1", "", std::nullopt}));

  ASSERT_TRUE(this->run(store.set_import_task_worker(a1, "http://meta-a:1", "http://w:1", "")));
  EXPECT_EQ(holder(a1), (ImportTaskHolder{"http://meta-a:1", "http://w:1", "sent"}));
  // Not for a task of another instance, a settled one or a waiting one.
  EXPECT_FALSE(this->run(store.set_import_task_worker(b1, "http://meta-a:1", "http://w:1", "")));
  EXPECT_EQ(holder(b1), (ImportTaskHolder{"http://meta-b:1", "", std::nullopt}));
  ASSERT_TRUE(this->run(store.import_task_build_success(a2)));
  EXPECT_FALSE(this->run(store.set_import_task_worker(a2, "http://meta-a:1", "http://w:1", "")));
  EXPECT_EQ(holder(a2), (ImportTaskHolder{"http://meta-a:1", "", std::nullopt}));
  ASSERT_TRUE(this->run(store.return_import_task(a3, "")));
  EXPECT_EQ(summary(a3), std::nullopt);
  EXPECT_FALSE(this->run(store.set_import_task_worker(a3, "http://meta-a:1", "http://w:1", "")));
  EXPECT_EQ(summary(a3), std::nullopt);
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"running", "running", "finish", "init"}));

  auto running = [&](std::string dispatcher) {
    std::vector<std::pair<uint64_t, std::optional<std::string>>> out;
    auto r = this->run(store.running_import_tasks(std::move(dispatcher)));
    EXPECT_TRUE(r) << r.error().message();
    if (r)
      for (auto& t : *r) out.emplace_back(t.task.task_id, t.summary);
    return out;
  };
  using Rows = std::vector<std::pair<uint64_t, std::optional<std::string>>>;
  EXPECT_EQ(running("http://meta-a:1"), (Rows{{a1, summary(a1)}}));
  EXPECT_EQ(running("http://meta-b:1"), (Rows{{b1, summary(b1)}}));
  EXPECT_EQ(running("http://meta-c:1"), Rows{});
  // Holders compare as bytes: another case or a trailing blank is another
  // instance.
  for (std::string other : {"http://meta-a:1 ", "http://META-A:1"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(running(other), Rows{});
    EXPECT_FALSE(this->run(store.set_import_task_worker(a1, other, "http://w:1", "")));
  }

  // The outcome follows the sending: accepted once, only by the worker the
  // task was sent to, only under its holder, and not for a task never sent.
  EXPECT_EQ(this->run(store.set_import_task_accepted(a1, "http://meta-a:1", "http://w:2", "")), false);
  EXPECT_EQ(this->run(store.set_import_task_accepted(a1, "http://meta-a:1 ", "http://w:1", "")), false);
  EXPECT_EQ(this->run(store.set_import_task_accepted(a1, "http://meta-a:1", "http://w:1 ", "")), false);
  EXPECT_EQ(this->run(store.set_import_task_accepted(b1, "http://meta-b:1", "", "")), false);
  EXPECT_EQ(holder(a1), (ImportTaskHolder{"http://meta-a:1", "http://w:1", "sent"}));
  EXPECT_EQ(this->run(store.set_import_task_accepted(a1, "http://meta-a:1", "http://w:1", "")), true);
  EXPECT_EQ(holder(a1), (ImportTaskHolder{"http://meta-a:1", "http://w:1", "accepted"}));
  EXPECT_EQ(this->run(store.set_import_task_accepted(a1, "http://meta-a:1", "http://w:1", "")), false);
  EXPECT_EQ(this->run(store.set_import_task_accepted(a2, "http://meta-a:1", "", "")), false);
  if constexpr (testing::kIsDatabase<TypeParam>) {
    // What is written is JSON to the server, and a running task naming
    // nobody (as one taken before holders were kept) is listed for every
    // instance.
    auto valid =
        this->exec("SELECT JSON_VALID(summary), JSON_UNQUOTE(JSON_EXTRACT(summary, '$.worker')) FROM " +
                   this->db_ + ".nusk_import_jobs_task WHERE task_id=" + std::to_string(a1));
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->at(0), mysql::Row({"1", "http://w:1"}));
    // A task just taken keeps the summary's earlier form.
    auto taken = this->exec("SELECT summary FROM " + this->db_ +
                            ".nusk_import_jobs_task WHERE task_id=" + std::to_string(b1));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->at(0), mysql::Row({R"({"dispatcher":"http://meta-b:1","worker":""})"}));
    ASSERT_TRUE(this->exec("UPDATE " + this->db_ +
                           ".nusk_import_jobs_task SET summary=NULL WHERE task_id=" + std::to_string(b1)));
    EXPECT_EQ(running("http://meta-a:1"), (Rows{{a1, summary(a1)}, {b1, std::nullopt}}));
  }
}

// A holder written by an earlier version names no outcome; one that is not
// of the form reads as none.
TEST(ImportTaskHolder, ReadsTheEarlierFormAndWritesTheOutcomeOnlyWhenThere) {
  using import_task::ImportTaskHolder;
  EXPECT_EQ(import_task::read_holder(R"({"dispatcher":"d","worker":"w"})"),
            (ImportTaskHolder{"d", "w", std::nullopt}));
  EXPECT_EQ(import_task::read_holder(R"({"dispatcher":"d","worker":"w","outcome":"accepted"})"),
            (ImportTaskHolder{"d", "w", "accepted"}));
  EXPECT_EQ(import_task::read_holder(R"(["d","w"])"), std::nullopt);
  EXPECT_EQ(import_task::holder_summary({"d", "", std::nullopt}), R"({"dispatcher":"d","worker":""})");
  EXPECT_EQ(import_task::holder_summary({"d", "w\"", "sent"}),
            R"({"dispatcher":"d","worker":"w\"","outcome":"sent"})");
}

// A failure whose message does not fit its column is recorded with the
// message cut at a character boundary, a marker and the whole length, in
// both stores alike; one that fits is kept whole.
TYPED_TEST(ImportStore, AFailureTooLongForItsColumnIsRecordedCut) {
  auto& store = *this->store_;
  // Three-byte characters after one ASCII byte: a cut by bytes alone would
  // split one.
  std::string wide = "x";
  while (wide.size() < 70000) wide += "\xE5\xA4\xB1";  // 失
  const std::string marker = "... (" + std::to_string(wide.size()) + " bytes)";
  auto expect_cut = [&](const std::string& stored) {
    EXPECT_LE(stored.size(), import_task::kErrorMessageBytes);
    EXPECT_GT(stored.size(), import_task::kErrorMessageBytes - 3);
    EXPECT_TRUE(is_utf8(stored));
    EXPECT_TRUE(stored.ends_with(marker)) << stored.substr(stored.size() - 40);
    EXPECT_EQ(stored.substr(0, stored.size() - marker.size()), wide.substr(0, stored.size() - marker.size()));
  };

  auto id = this->run(store.create_or_get_import_job(job("zt-long", 7, {3})));
  ASSERT_TRUE(id);
  ASSERT_TRUE(this->run(store.add_import_task("zt-long", partition("00"))));
  this->tick();
  ASSERT_TRUE(this->run(store.add_import_task("zt-long", partition("80"))));
  auto t1 = this->run(store.next_import_task("meta-1", ""));
  auto t2 = this->run(store.next_import_task("meta-1", ""));
  ASSERT_TRUE(t1 && *t1 && t2 && *t2);
  auto failed = this->run(store.import_task_build_fail((*t1)->task_id, wide));
  ASSERT_TRUE(failed) << failed.error().message();
  const std::string fits(import_task::kErrorMessageBytes, 'e');
  ASSERT_TRUE(this->run(store.import_task_build_fail((*t2)->task_id, fits)));
  auto rows = this->task_rows(*id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "failed");
  expect_cut(rows[0].error_message);
  EXPECT_EQ(rows[1].error_message, fits);

  // The job's failure: by the check loop's close and by the upload's end.
  ASSERT_TRUE(this->run(store.fail_import_job({*id}, wide)));
  EXPECT_EQ(this->job_state(*id), "failed/init");
  expect_cut(this->job_row(*id)->error_message);
  auto other = this->run(store.create_or_get_import_job(job("zt-long-2", 7, {3})));
  ASSERT_TRUE(other);
  auto upload = this->run(store.fail_import_job_upload("zt-long-2", wide));
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_EQ(this->job_state(*other), "failed/init");
  expect_cut(this->job_row(*other)->error_message);

  // The cut alone, on the edges: a stray byte counts as one character.
  EXPECT_EQ(import_task::fit_error_message(fits), fits);
  std::string stray(70000, '\xFF');
  std::string cut = import_task::fit_error_message(stray);
  EXPECT_EQ(cut.size(), import_task::kErrorMessageBytes);
  EXPECT_TRUE(cut.ends_with("... (70000 bytes)"));
}

// External task ids are keys that compare as bytes: ids that differ only in
// case, or only in a trailing blank, are two imports in every operation, in
// both stores alike.
// A give-back returns only the hand-over it undoes: one tried again, or one
// that comes late, after the task was handed out anew changes nothing; the
// worker and the outcome are recorded only under the hand-over too.
TYPED_TEST(ImportStore, AGiveBackReturnsOnlyTheHandOverItUndoes) {
  using import_task::ImportTaskHolder;
  auto& store = *this->store_;
  auto id = this->run(store.create_or_get_import_job(job("zt-ho", 7, {3})));
  ASSERT_TRUE(id);
  ASSERT_TRUE(this->run(store.add_import_task("zt-ho", partition("00"))));
  const std::string me = "http://meta-a:1";
  auto first = this->run(store.next_import_task(me, "run1-1"));
  ASSERT_TRUE(first && *first);
  const uint64_t task_id = (*first)->task_id;
  auto holder = [&]() -> std::optional<ImportTaskHolder> {
    auto rows = this->task_rows(*id);
    if (rows.empty() || !rows[0].summary) return std::nullopt;
    return import_task::read_holder(*rows[0].summary);
  };
  EXPECT_EQ(holder(), (ImportTaskHolder{me, "", std::nullopt, "run1-1"}));
  EXPECT_FALSE(this->run(store.set_import_task_worker(task_id, me, "http://w:1", "run1-0")));
  ASSERT_TRUE(this->run(store.set_import_task_worker(task_id, me, "http://w:1", "run1-1")));
  EXPECT_EQ(holder(), (ImportTaskHolder{me, "http://w:1", "sent", "run1-1"}));
  // Another hand-over's give-back (also one naming none) leaves the task.
  for (std::string other : {"run1-0", "", "run1-1 ", "RUN1-1"}) {
    ASSERT_TRUE(this->run(store.return_import_task(task_id, other)));
    EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"running"})) << other;
  }
  ASSERT_TRUE(this->run(store.return_import_task(task_id, "run1-1")));
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"init"}));
  auto second = this->run(store.next_import_task(me, "run1-2"));
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE(this->run(store.set_import_task_worker(task_id, me, "http://w:2", "run1-2")));
  // The first give-back tried again, and the first hand-over's late records.
  ASSERT_TRUE(this->run(store.return_import_task(task_id, "run1-1")));
  EXPECT_FALSE(this->run(store.set_import_task_worker(task_id, me, "http://w:1", "run1-1")));
  EXPECT_EQ(this->run(store.set_import_task_accepted(task_id, me, "http://w:2", "run1-1")), false);
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"running"}));
  EXPECT_EQ(holder(), (ImportTaskHolder{me, "http://w:2", "sent", "run1-2"}));
  EXPECT_EQ(this->run(store.set_import_task_accepted(task_id, me, "http://w:2", "run1-2")), true);
  EXPECT_EQ(holder(), (ImportTaskHolder{me, "http://w:2", "accepted", "run1-2"}));
  // Every running task is listed for the instance that takes over, whoever
  // holds it.
  auto every = this->run(store.every_running_import_task());
  ASSERT_TRUE(every);
  ASSERT_EQ(every->size(), 1u);
  EXPECT_EQ(every->front().task.task_id, task_id);
  EXPECT_EQ(every->front().summary, this->task_rows(*id)[0].summary);
  if constexpr (testing::kIsDatabase<TypeParam>) {
    auto text = this->exec("SELECT summary FROM " + this->db_ + ".nusk_import_jobs_task");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->at(0),
              mysql::Row({R"({"dispatcher":"http://meta-a:1","worker":"http://w:2","outcome":"accepted",)"
                          R"("handover":"run1-2"})"}));
  }
  ASSERT_TRUE(this->run(store.return_import_task(task_id, "run1-2")));
  EXPECT_EQ(this->task_statuses(*id), (std::vector<std::string>{"init"}));
  EXPECT_EQ(this->task_rows(*id)[0].summary, std::nullopt);
}

// An upload tried again (its answer lost after the commit) finds its tasks
// and adds none; another key range or location, to the byte, is another
// partition.
TYPED_TEST(ImportStore, APartitionUploadedAgainAddsNoTask) {
  auto& store = *this->store_;
  auto id = this->run(store.create_or_get_import_job(job("zt-again")));
  ASSERT_TRUE(id);
  ASSERT_TRUE(this->run(store.add_import_task("zt-again", partition("00"))));
  ASSERT_TRUE(this->run(store.add_import_task("zt-again", partition("00"))));
  EXPECT_EQ(this->task_rows(*id).size(), 2u);  // one per index
  TaskParams other_end = partition("00");
  other_end.end_key = "fe";
  TaskParams other_place = partition("00");
  other_place.location += " ";
  TaskParams other_start = partition("00 ");
  for (const TaskParams& p : {other_end, other_place, other_start, other_place}) {
    TaskParams copy = p;
    ASSERT_TRUE(this->run(store.add_import_task("zt-again", std::move(copy))));
  }
  EXPECT_EQ(this->task_rows(*id).size(), 8u);
  // A task taken meanwhile is found as well.
  auto t = this->run(store.next_import_task("meta-1", ""));
  ASSERT_TRUE(t && *t);
  ASSERT_TRUE(this->run(store.add_import_task("zt-again", partition("00"))));
  EXPECT_EQ(this->task_rows(*id).size(), 8u);
  // The same partition of another job is that job's own.
  auto other = this->run(store.create_or_get_import_job(job("zt-again-2")));
  ASSERT_TRUE(other);
  ASSERT_TRUE(this->run(store.add_import_task("zt-again-2", partition("00"))));
  EXPECT_EQ(this->task_rows(*other).size(), 2u);
}

TYPED_TEST(ImportStore, ExternalTaskIdsCompareByteForByte) {
  auto& store = *this->store_;
  struct Case {
    std::string a, b;
  };
  const Case cases[] = {{"A", "a"}, {"x", "x "}, {"task-x", "task-x "}, {"Task-1", "task-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.a + "\" vs \"" + c.b + "\"");
    auto ja = this->run(store.create_or_get_import_job(job(c.a, 1, {1})));
    auto jb = this->run(store.create_or_get_import_job(job(c.b, 2, {2})));
    ASSERT_TRUE(ja) << ja.error().message();
    ASSERT_TRUE(jb) << jb.error().message();
    EXPECT_NE(*ja, *jb);
    EXPECT_EQ(this->run(store.create_or_get_import_job(job(c.b, 2, {2}))), jb);
    EXPECT_EQ(this->job_row(*jb)->meta.zemra_task_id, c.b);
    // A partition, the upload's end and its failure reach the job of their id only.
    ASSERT_TRUE(this->run(store.add_import_task(c.b, partition("00"))));
    EXPECT_EQ(this->task_rows(*ja).size(), 0u);
    EXPECT_EQ(this->task_rows(*jb).size(), 1u);
    ASSERT_TRUE(this->run(store.finish_import_job_upload(c.b)));
    EXPECT_EQ(this->job_state(*ja), "init/init");
    ASSERT_TRUE(this->run(store.fail_import_job_upload(c.a, "upload failed")));
    EXPECT_EQ(this->job_state(*ja), "failed/init");
    EXPECT_EQ(this->job_state(*jb), "init/upload_finished");
  }
}

}  // namespace
}  // namespace nusk::meta::store
