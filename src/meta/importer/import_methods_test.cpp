/*
 * Tests the import methods against an in-memory store, with log output captured. The
 * ImportLocation tests check the pure string helpers; the Methods tests send requests through the
 * fixture's helpers, then compare the whole reply, the store's contents and the warnings. Store
 * failures are injected in two ways: fail_next makes the next call of an operation answer an
 * error, while commit_then_fail_next lets the write take effect first and then answers the error.
 * An injection has to be set up just before the call it is meant for.
 */
#include "src/meta/importer/import_methods.hpp"

#include <gtest/gtest.h>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/importer/testing.hpp"

namespace nusk::meta::importer {
namespace {

using store::StoreOp;

// Each test gets a new fixture, and so an empty store and an empty log. The helpers run one
// method's coroutine to its end on the test loop, which lets the tests read as plain sequential
// calls. They read `cfg` at the call, so a test may change it first.
struct Methods : ::testing::Test {
  // Lets records of every level through; otherwise the checks that nothing was logged could pass
  // just because a line was filtered out.
  void SetUp() override { log::set_filter("trace"); }

  grpc::GetImportStoragePrefixResponse prefix(std::string id, int64_t table, std::vector<int64_t> indexes) {
    return loop.run(get_import_storage_prefix(cfg, *store, {std::move(id), table, std::move(indexes)}));
  }
  grpc::FinishImportResponse upload(std::string id, std::optional<grpc::KeyRange> range, std::string uri) {
    return loop.run(finish_partition_upload(*store, {std::move(id), std::move(range), std::move(uri)}));
  }
  // The table and index are fixed fillers: finish_partition_build looks only at the task id, the
  // status and the error text.
  grpc::FinishImportResponse build(uint64_t task_id, int32_t status, std::string err = {}) {
    grpc::FinishImportPartitionBuildRequest req;
    req.table_id = 7;
    req.index_id = 5;
    req.task_id = task_id;
    req.status = status;
    req.error_message = std::move(err);
    return loop.run(finish_partition_build(*store, std::move(req)));
  }
  grpc::FinishImportResponse index_upload(std::string id, int32_t status = 0, std::string err = {}) {
    return loop.run(finish_index_upload(*store, {std::move(id), status, std::move(err)}));
  }
  // Puts the target before the message so that one comparison covers both, in the order logged.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
      if (r.level == log::Level::Warn) out.push_back(r.target + " " + r.message);
    return out;
  }

  rt::testing::TestLoop loop;
  log::CaptureSink sink;
  config::MetaServiceConfig cfg = testing::config();
  std::shared_ptr<store::MemMetaStore> store = testing::mem_store();
};

// The case with a zero byte passes its length, as a string made from the bare literal would end at
// the zero. It also holds 0xFF, which would go wrong if bytes were treated as signed. A "%" is
// encoded too, so encoding a value twice does not give the same text.
TEST(ImportLocation, PercentEncodingOfQueryValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AKIA0123-._~xyz", "AKIA0123-._~xyz"},
      {"a&b", "a%26b"},
      {"a+b/c", "a%2Bb%2Fc"},
      {"x#y=z?", "x%23y%3Dz%3F"},
      {"sp ace%", "sp%20ace%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_query_value(c.in), c.out) << c.in;
}

// The largest uint64_t is used as a job id because it would print as -1 if formatted as signed.
// Table and index ids are signed and keep their minus.
TEST(ImportLocation, PathPrefixAndEncodedCredentials) {
  config::S3ConfigWithBucket s3 = testing::config().s3;
  EXPECT_EQ(import_storage_location(s3, 7, {5}, 42),
            "s3://bkt/pre/t_7/i_5/import/42?access-key=AK&secret-access-key=SK&endpoint=http://minio:9000");
  EXPECT_EQ(import_storage_location(s3, 7, {5, 6}, 42),
            "s3://bkt/pre/t_7/i_all/import/42?access-key=AK&secret-access-key=SK&endpoint=http://minio:9000");
  EXPECT_EQ(
      import_storage_location(s3, -7, {-5}, 18446744073709551615ull),
      "s3://bkt/pre/t_-7/i_-5/import/18446744073709551615?access-key=AK&secret-access-key=SK&endpoint=http://"
      "minio:9000");
  // Without a prefix, the path follows the bucket after a single slash. The secret key holds four
  // characters that would otherwise change how the query is read.
  s3.prefix.clear();
  s3.secret_key = "s/e+c&r#t";
  EXPECT_EQ(import_storage_location(s3, 7, {5}, 42),
            "s3://bkt/t_7/i_5/import/42?access-key=AK&secret-access-key=s%2Fe%2Bc%26r%23t&endpoint=http://"
            "minio:9000");
}

// Redaction works by what it keeps, not by what it drops: an unknown parameter such as `token`
// goes as well, and the endpoint stays wherever it stands in the query. When no parameter is left,
// the "?" goes too.
TEST(ImportLocation, RedactionKeepsOnlyTheEndpoint) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"s3://b/p/t_1/i_2/import/3?access-key=AK&secret-access-key=SK&endpoint=http://e:1",
       "s3://b/p/t_1/i_2/import/3?endpoint=http://e:1"},
      {"s3://b/x?endpoint=e&secret-access-key=SK", "s3://b/x?endpoint=e"},
      {"s3://b/x?access-key=AK&secret-access-key=SK", "s3://b/x"},
      {"s3://b/x?token=T", "s3://b/x"},
      {"s3://b/x", "s3://b/x"},
      {"s3://b/x?", "s3://b/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(import::redact_location(c.in), c.out) << c.in;
}

TEST_F(Methods, StoragePrefixOpensTheJobOnceAndAnswersItsLocation) {
  auto a = prefix("z1", 7, {5});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.error_message, "");
  EXPECT_EQ(a.storage_prefix, import_storage_location(cfg.s3, 7, {5}, a.job_id));
  auto b = prefix("z1", 7, {5});
  // Compares the whole reply, so the repeated request must get the same job id and location, not
  // just succeed.
  EXPECT_EQ(b, a);
  EXPECT_EQ(store->job_count(), 1u);
  EXPECT_EQ(store->job(a.job_id)->meta, (import::JobMeta{"z1", 7, {5}, a.job_id}));
  // Another import id opens another job even for the same table. The indexes are given as 6, 5 to
  // show that their order is kept, not sorted.
  auto c = prefix("z2", 7, {6, 5});
  EXPECT_NE(c.job_id, a.job_id);
  EXPECT_EQ(store->job(c.job_id)->meta.index_ids, (std::vector<int64_t>{6, 5}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Methods, RefusalsAnswerStatusTwoWithoutTouchingTheStore) {
  for (auto [table, ids] : {std::pair<int64_t, std::vector<int64_t>>{0, {5}}, {7, {}}}) {
    auto r = prefix("z", table, ids);
    EXPECT_EQ(r, (grpc::GetImportStoragePrefixResponse{
                     2, "failed to start import index, table_id is 0 or index_ids is empty", 0, ""}));
  }
  // Opens a job for "z", so the uploads below are refused for their arguments and not for want of
  // a job.
  prefix("z", 7, {5});
  // Forgets the calls made so far, including the one that opened the job, so the check at the end
  // sees those of the uploads alone.
  store->clear_calls();
  // Each case passes the checks that come before the one it is aimed at. The last has one empty
  // key, which is accepted, and so gets as far as the empty storage_uri.
  struct Case {
    std::optional<grpc::KeyRange> range;
    std::string uri, text;
  } cases[] = {
      {std::nullopt, "s3://u", "failed to mark partition upload finished, key_range is None"},
      {grpc::KeyRange{"", ""}, "s3://u", "failed to mark partition upload finished, key_range is empty"},
      {grpc::KeyRange{"a", ""}, "", "failed to mark partition upload finished, storage_uri is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload("z", c.range, c.uri), (grpc::FinishImportResponse{2, c.text}));
  EXPECT_TRUE(store->calls().empty());
  // Holds for every level and for the whole test: neither a refusal nor the successful opening of
  // a job writes a line.
  EXPECT_TRUE(sink.records().empty());
}

// Two uploads for a job with two indexes give four tasks, ordered by upload and then by index:
// tasks 0 and 1 come from p1, and task 2 is the first of p2. Each upload leaves one side of its
// range empty.
TEST_F(Methods, UploadedPartitionBecomesOneTaskPerIndexWithHexKeys) {
  uint64_t job = prefix("z", 7, {5, 6}).job_id;
  EXPECT_EQ(upload("z", grpc::KeyRange{std::string("\x00\xab", 2), ""}, "s3://bkt/p1?secret-access-key=SK"),
            (grpc::FinishImportResponse{0, ""}));
  EXPECT_EQ(upload("z", grpc::KeyRange{"", "\x10"}, "s3://bkt/p2"), (grpc::FinishImportResponse{0, ""}));
  auto tasks = store->tasks(job);
  ASSERT_EQ(tasks.size(), 4u);
  // The location is stored whole, with its query, unlike what may be shown in a log.
  EXPECT_EQ(tasks[0].params, (import::TaskParams{7, 5, job, "00ab", "", "s3://bkt/p1?secret-access-key=SK"}));
  EXPECT_EQ(tasks[1].params.index_id, 6);
  EXPECT_EQ(tasks[2].params, (import::TaskParams{7, 5, job, "", "10", "s3://bkt/p2"}));
  EXPECT_EQ(tasks[0].status, "init");
}

TEST_F(Methods, StoreErrorsAnswerStatusOneAndWarnWithTheLabel) {
  // A real store error, not an injected one: no job was opened under this id.
  auto r = upload("nojob", grpc::KeyRange{"a", "b"}, "s3://u");
  EXPECT_EQ(r, (grpc::FinishImportResponse{
                   1, "Import - Failed to find job_meta for add_task, zemra_task_id=nojob"}));

  store->fail_next(StoreOp::create_or_get_import_job, Error("db down"));
  EXPECT_EQ(prefix("z", 7, {5}), (grpc::GetImportStoragePrefixResponse{1, "db down", 0, ""}));
  // The context hides the inner text: both the reply and the warning are expected to say "outer"
  // only.
  store->fail_next(StoreOp::import_task_build_success, Error("db down", 0).context("outer"));
  EXPECT_EQ(build(1, 0), (grpc::FinishImportResponse{1, "outer"}));
  store->fail_next(StoreOp::import_task_build_fail, Error("db down"));
  EXPECT_EQ(build(1, 3, "boom"), (grpc::FinishImportResponse{1, "db down"}));
  store->fail_next(StoreOp::finish_import_job_upload, Error("db down"));
  EXPECT_EQ(index_upload("z"), (grpc::FinishImportResponse{1, "db down"}));
  // One warning for each failed call, in call order. Two labels differ from the names of the
  // functions that write them, so renaming a function should leave these texts alone.
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "nusk::meta::server finish_partition_upload: caught err=Import - Failed to find job_meta "
                "for add_task, zemra_task_id=nojob",
                "nusk::meta::server start_import_index: caught err=db down",
                "nusk::meta::server finish_partition_build: caught err=outer",
                "nusk::meta::server finish_partition_build: caught err=db down",
                "nusk::meta::server mark_table_upload_finished: caught err=db down",
            }));
}

TEST_F(Methods, BuildReportsSettleTheTask) {
  uint64_t job = prefix("z", 7, {5, 6}).job_id;
  upload("z", grpc::KeyRange{"a", "b"}, "s3://u");
  auto tasks = store->tasks(job);
  EXPECT_EQ(build(tasks[0].task_id, 0), (grpc::FinishImportResponse{0, ""}));
  EXPECT_EQ(build(tasks[1].task_id, 3, "no space"), (grpc::FinishImportResponse{0, ""}));
  // Read again, because `tasks` is a copy taken before the reports.
  tasks = store->tasks(job);
  EXPECT_EQ(tasks[0].status, "finish");
  EXPECT_EQ(tasks[1].status, "failed");
  EXPECT_EQ(tasks[1].error_message, "no space");
}

// The two outcomes touch different fields: success moves the step and leaves the status at "init",
// while failure sets the status and leaves the step at "init".
TEST_F(Methods, IndexUploadFinishedMovesTheStepAndAFailedOneFailsTheJob) {
  uint64_t job = prefix("z", 7, {5}).job_id;
  EXPECT_EQ(index_upload("z"), (grpc::FinishImportResponse{0, ""}));
  EXPECT_EQ(store->job(job)->step, "upload_finished");
  EXPECT_EQ(store->job(job)->status, "init");

  struct Case {
    int32_t status;
    std::string err, stored;
  } cases[] = {{3, "partition 4 lost", "partition 4 lost"}, {1, "", "import upload failed, status=1"}};
  // The status is made part of the import id ("zf3", "zf1"), so each case fails a job of its own.
  for (const auto& c : cases) {
    uint64_t failed = prefix("zf" + std::to_string(c.status), 7, {5}).job_id;
    EXPECT_EQ(index_upload("zf" + std::to_string(c.status), c.status, c.err),
              (grpc::FinishImportResponse{0, ""}));
    EXPECT_EQ(store->job(failed)->status, "failed");
    EXPECT_EQ(store->job(failed)->step, "init");
    EXPECT_EQ(store->job(failed)->error_message, c.stored);
  }
  // Only the first, successful report may have reached this operation; a failed upload must never
  // be closed as finished.
  EXPECT_EQ(store->count_calls(StoreOp::finish_import_job_upload), 1u);
  store->fail_next(StoreOp::fail_import_job_upload, Error("db down"));
  EXPECT_EQ(index_upload("z", 2, "x"), (grpc::FinishImportResponse{1, "db down"}));
}

// Each import write committed with its answer lost, then tried again by its
// caller: the retry finds its own effect and answers 0, and no partition
// has its tasks twice.
TEST_F(Methods, EveryImportWriteTriedAgainAfterALostAnswerTakesEffectOnce) {
  const Error lost("COMMIT outcome unknown");
  // The job is created although the caller is told it failed, so the next request has to find it
  // instead of opening a second one.
  store->commit_then_fail_next(StoreOp::create_or_get_import_job, lost);
  EXPECT_EQ(prefix("z", 7, {5, 6}).status, 1);
  auto opened = prefix("z", 7, {5, 6});
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(store->job_count(), 1u);
  // The rounds use different keys and locations, "a" to "z" with part-0 and then "b" to "z" with
  // part-1. Only the retry within a round repeats an upload, so only that one must add no tasks.
  for (int i = 0; i < 2; ++i) {
    grpc::KeyRange range{std::string(1, char('a' + i)), "z"};
    std::string part = opened.storage_prefix + "/part-" + std::to_string(i);
    store->commit_then_fail_next(StoreOp::add_import_task, lost);
    EXPECT_EQ(upload("z", range, part), (grpc::FinishImportResponse{1, "COMMIT outcome unknown"}));
    EXPECT_EQ(upload("z", range, part), (grpc::FinishImportResponse{0, ""}));
  }
  EXPECT_EQ(store->tasks(opened.job_id).size(), 4u);  // two partitions, two indexes each
  store->commit_then_fail_next(StoreOp::finish_import_job_upload, lost);
  EXPECT_EQ(index_upload("z").status, 1);
  EXPECT_EQ(index_upload("z"), (grpc::FinishImportResponse{0, ""}));
  EXPECT_EQ(store->job(opened.job_id)->step, "upload_finished");
  // Takes a task as the dispatcher would, then reports its build twice. The test on `t` covers
  // both a store error and an empty answer.
  Result<std::optional<import::Task>> t = loop.run(store->next_import_task("meta-1", ""));
  ASSERT_TRUE(t && *t);
  store->commit_then_fail_next(StoreOp::import_task_build_success, lost);
  EXPECT_EQ(build((*t)->task_id, 0).status, 1);
  EXPECT_EQ(build((*t)->task_id, 0), (grpc::FinishImportResponse{0, ""}));
  EXPECT_EQ(store->tasks(opened.job_id).front().status, "finish");
}

TEST_F(Methods, NoCredentialReachesALogLine) {
  // Distinctive values, so that finding one in a text cannot be chance. The secret key starts with
  // characters that encoding leaves alone, which lets one search find it both raw and
  // percent-encoded.
  cfg.s3.access_key = "AKIA-SECRET-ACCESS";
  cfg.s3.secret_key = "s3cr3t/+&#";
  auto r = prefix("z", 7, {5});
  ASSERT_EQ(r.status, 0);
  // Shows that the location really carries the access key; without this, the searches below could
  // pass for a location that never had one.
  EXPECT_NE(r.storage_prefix.find("AKIA-SECRET-ACCESS"), std::string::npos);
  upload("z", grpc::KeyRange{"a", "b"}, r.storage_prefix + "/part-0");
  // The error text is redacted where it is made, because the failing method logs and answers the
  // message as it gets it.
  store->fail_next(StoreOp::add_import_task, Error("failed on " + import::redact_location(r.storage_prefix)));
  upload("z", grpc::KeyRange{"a", "b"}, r.storage_prefix + "/part-1");
  index_upload("z");
  Result<std::optional<import::Task>> t = loop.run(store->next_import_task("meta-1", ""));
  ASSERT_TRUE(t && *t);
  std::string shown = fmt::format("{:?} {:#?}", debug_fmt::dbg(**t), debug_fmt::dbg((*t)->parameters));
  // Makes sure the location was printed at all, with its endpoint, before its other parts are
  // found absent.
  EXPECT_NE(shown.find("endpoint=http://minio:9000"), std::string::npos) << shown;
  grpc::ImportWriteRequest write;
  write.storage_uri = r.storage_prefix;
  shown += fmt::format(
      " {:?} {:?} {:?}", debug_fmt::dbg(r), debug_fmt::dbg(write),
      debug_fmt::dbg(grpc::FinishImportPartitionUploadRequest{"z", std::nullopt, r.storage_prefix}));
  // The job id is 1, as this is the first job of a new store.
  EXPECT_NE(shown.find("storage_prefix: \"s3://bkt/pre/t_7/i_5/import/1?endpoint=http://minio:9000\""),
            std::string::npos)
      << shown;
  // Looks for the parameter name as well as the values, in the debug forms and in every log record
  // of the test.
  for (std::string_view secret : {"AKIA-SECRET-ACCESS", "s3cr3t", "access-key", "SECRET"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    for (const auto& rec : sink.records())
      EXPECT_EQ(rec.message.find(secret), std::string::npos) << rec.message;
  }
}

}  // namespace
}  // namespace nusk::meta::importer
