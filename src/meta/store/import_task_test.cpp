#include "src/meta/store/import_task.hpp"

#include <boost/asio/detached.hpp>

#include "src/meta/store/store_testing.hpp"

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

class ImportStore : public StoreTest {
 protected:
  std::string status_of_job(uint64_t id) {
    auto r = exec("SELECT CONCAT(status, '/', step) FROM " + db_ +
                  ".nusk_import_jobs WHERE job_id=" + std::to_string(id));
    return r && !r->empty() ? *r->at(0).bytes(0) : "none";
  }
  std::vector<std::string> task_statuses(uint64_t job_id) {
    std::vector<std::string> out;
    auto r = exec("SELECT status FROM " + db_ +
                  ".nusk_import_jobs_task WHERE job_id=" + std::to_string(job_id) + " ORDER BY task_id");
    if (r)
      for (auto& row : *r) out.push_back(*row.bytes(0));
    return out;
  }
};

TEST_F(ImportStore, JobIsCreatedOnceAndFoundAgain) {
  auto id = run(store_->create_or_get_import_job(job("zt-1")));
  ASSERT_TRUE(id) << id.error().message();
  auto row = exec("SELECT table_id, index_ids, parameters, status, step FROM " + db_ + ".nusk_import_jobs");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 1u);
  EXPECT_EQ(row->at(0), mysql::Row({"7", "3,5", "{}", "init", "init"}));
  EXPECT_EQ(run(store_->create_or_get_import_job(job("zt-1", 9, {1}))), id);
  EXPECT_EQ(count("nusk_import_jobs"), 1);
  EXPECT_TRUE(observed_.empty());  // import operations are not timed
}

TEST_F(ImportStore, FinishedJobBlocksANewOneAfterThreeRetries) {
  auto id = run(store_->create_or_get_import_job(job("zt-2")));
  ASSERT_TRUE(id);
  ASSERT_TRUE(run(store_->finish_import_job({*id})));
  auto again = run(store_->create_or_get_import_job(job("zt-2")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with(
      "Failed to create or get import job, zemra_task_id=zt-2 retries=3 error="))
      << again.error().message();
  EXPECT_NE(again.error().message().find("Duplicate entry"), std::string::npos);
  EXPECT_EQ(count("nusk_import_jobs"), 1);
}

TEST_F(ImportStore, TasksMoveThroughTheirStatesAndFinishTheJob) {
  EXPECT_EQ(run(store_->next_import_task()), Result<std::optional<import::Task>>(std::nullopt));
  auto none = run(store_->add_import_task("zt-missing", partition("00")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Import - Failed to find job_meta for add_task, zemra_task_id=zt-missing");

  auto id = run(store_->create_or_get_import_job(job("zt-3")));
  ASSERT_TRUE(id);
  ASSERT_TRUE(run(store_->add_import_task("zt-3", partition("00"))));
  ASSERT_TRUE(exec("DO SLEEP(0.01)"));
  ASSERT_TRUE(run(store_->add_import_task("zt-3", partition("80"))));
  EXPECT_EQ(task_statuses(*id), (std::vector<std::string>{"init", "init", "init", "init"}));
  auto params = exec("SELECT parameters FROM " + db_ + ".nusk_import_jobs_task ORDER BY task_id LIMIT 2");
  ASSERT_TRUE(params);
  auto first = json::from_json<TaskParams>(*params->at(0).view(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index_id, 3);
  EXPECT_EQ(first->table_id, 7);
  EXPECT_EQ(first->job_id, *id);
  EXPECT_EQ(first->location, "s3://bucket/part");
  EXPECT_EQ(json::from_json<TaskParams>(*params->at(1).view(0))->index_id, 5);
  EXPECT_EQ(status_of_job(*id), "init/init");

  // The oldest task first; the first taken sets the job running.
  std::vector<uint64_t> taken;
  for (int i = 0; i < 4; ++i) {
    auto t = run(store_->next_import_task());
    ASSERT_TRUE(t && *t) << i;
    EXPECT_EQ((*t)->job_id, *id);
    taken.push_back((*t)->task_id);
    if (i == 0) {
      EXPECT_EQ(status_of_job(*id), "running/init");
    }
  }
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  EXPECT_EQ(run(store_->next_import_task()), Result<std::optional<import::Task>>(std::nullopt));
  EXPECT_EQ(task_statuses(*id), (std::vector<std::string>{"running", "running", "running", "running"}));

  // Not listed before the upload is finished.
  EXPECT_EQ(run(store_->get_jobs_should_finish()),
            Result<std::vector<ImportJobStat>>(std::vector<ImportJobStat>{}));
  ASSERT_TRUE(run(store_->finish_import_job_upload("zt-3")));
  ASSERT_TRUE(run(store_->finish_import_job_upload("zt-nobody")));
  EXPECT_EQ(status_of_job(*id), "running/upload_finished");

  ASSERT_TRUE(run(store_->import_task_build_success(taken[0])));
  ASSERT_TRUE(run(store_->import_task_build_success(taken[1])));
  ASSERT_TRUE(run(store_->import_task_build_fail(taken[2], "it's broken")));
  auto failed = exec("SELECT error_message, end_time IS NOT NULL, update_time=start_time FROM " + db_ +
                     ".nusk_import_jobs_task WHERE task_id=" + std::to_string(taken[2]));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at(0), mysql::Row({"it's broken", "1", "1"}));
  EXPECT_EQ(run(store_->get_jobs_should_finish()),
            Result<std::vector<ImportJobStat>>(std::vector<ImportJobStat>{{*id, 4, 2}}));

  auto empty = run(store_->finish_import_job({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "No job IDs provided to finish.");
  auto other = run(store_->create_or_get_import_job(job("zt-4")));
  ASSERT_TRUE(other);
  ASSERT_TRUE(run(store_->finish_import_job({*id, *other})));
  EXPECT_EQ(status_of_job(*id), "finished/finish");
  EXPECT_EQ(status_of_job(*other), "finished/finish");
}

TEST_F(ImportStore, ATaskIsTakenByOneCallerOnly) {
  auto id = run(store_->create_or_get_import_job(job("zt-5", 1, {1})));
  ASSERT_TRUE(id);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(run(store_->add_import_task("zt-5", partition(std::to_string(i)))));
  // Several concurrent takers (one connection each, as two instances would be).
  boost::asio::io_context io;
  std::vector<uint64_t> got;
  auto taker = [&]() -> awaitable<void> {
    for (;;) {
      auto t = co_await store_->next_import_task();
      if (!t || !*t) co_return;
      got.push_back((*t)->task_id);
    }
  };
  for (int i = 0; i < 4; ++i) boost::asio::co_spawn(io, taker(), boost::asio::detached);
  io.run();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
}

TEST_F(ImportStore, MissingTaskTableMeansNoTaskButCountsFail) {
  ASSERT_TRUE(exec("DROP TABLE " + db_ + ".nusk_import_jobs_task"));
  EXPECT_EQ(run(store_->next_import_task()), Result<std::optional<import::Task>>(std::nullopt));
  auto counts = run(store_->get_jobs_should_finish());
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().code(), 1146);
}

TEST_F(ImportStore, UnreadableRowsFailNamingThem) {
  ASSERT_TRUE(exec("INSERT INTO " + db_ +
                   ".nusk_import_jobs (zemra_task_id, table_id, index_ids, parameters, status, step) "
                   "VALUES ('zt-bad', 1, '3,x', '{}', 'init', 'init');"
                   "INSERT INTO " +
                   db_ +
                   ".nusk_import_jobs_task (job_id, parameters, status) VALUES (1, '{\"nope\":1}', 'init')"));
  auto j = run(store_->create_or_get_import_job(job("zt-bad")));
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().message().find("zt-bad"), std::string::npos) << j.error().message();
  auto t = run(store_->next_import_task());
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
            "SELECT task_id, job_id, parameters FROM nusk.nusk_import_jobs_task\n    WHERE status = 'init'\n"
            "    ORDER BY create_time ASC\n    LIMIT 1;");
  EXPECT_EQ(
      task_counts_sql("nusk"),
      "SELECT j.job_id, count(1) AS tsk_cnt, SUM(IF(t.status='finish', 1, 0)) AS tsk_finish_cnt\n"
      "    FROM nusk.nusk_import_jobs as j, nusk.nusk_import_jobs_task as t\n    WHERE j.job_id=t.job_id\n"
      "    AND j.step='upload_finished' AND j.status='running'\n    GROUP BY j.job_id");
  EXPECT_TRUE(jobs_finished_sql("nusk", 3).ends_with("WHERE job_id in (:job_id_0,:job_id_1,:job_id_2)"));
  EXPECT_TRUE(task_running_sql("nusk").ends_with("WHERE task_id=:task_id and status='init'"));
}

}  // namespace
}  // namespace nusk::meta::store
