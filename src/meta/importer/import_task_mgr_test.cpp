#include "src/meta/importer/import_task_mgr.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/log/log.hpp"
#include "platform/mysql/error_codes.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/importer/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::meta::importer {
namespace {

using namespace std::chrono_literals;
using store::StoreOp;
using writer::worker_node_task::AddImportFragBuildTask;

// The manager on manual time, over the in-memory store, with the test in the
// role of the worker node manager at the other end of the worker task queue.
struct MgrFixture : ::testing::Test {
  void SetUp() override { log::set_filter("trace"); }
  void TearDown() override {
    if (mgr) stop();
    EXPECT_EQ(time->waiters(), 0u);  // nothing left parked
  }

  void start() {
    auto [tx, r] = rt::unbounded_channel<WorkerNodeTask>();
    rx = std::move(r);
    mgr.emplace(ImportTaskMgr::create(loop.executor(), time, store, std::move(tx), me));
    loop.settle();
  }
  void stop() {
    loop.run(mgr->stop());
    mgr.reset();
  }

  // An import of table 7 with `indexes`, one partition uploaded; its job id.
  uint64_t job(std::string id, std::vector<int64_t> indexes, bool upload_finished = true,
               std::string location = "s3://bkt/part") {
    Result<uint64_t> job_id = loop.run(store->create_or_get_import_job({id, 7, indexes, 0}));
    EXPECT_TRUE(job_id);
    import::TaskParams p;
    p.start_key = "00";
    p.location = std::move(location);
    if (!indexes.empty()) {
      EXPECT_TRUE(loop.run(store->add_import_task(id, p)));
    }
    if (upload_finished) {
      EXPECT_TRUE(loop.run(store->finish_import_job_upload(id)));
    }
    return job_id.value_or(0);
  }
  void settle_tasks(uint64_t job_id, size_t built, size_t failed = 0) {
    for (const auto& t : store->tasks(job_id)) {
      if (built > 0) {
        --built;
        EXPECT_TRUE(loop.run(store->import_task_build_success(t.task_id)));
      } else if (failed > 0) {
        --failed;
        EXPECT_TRUE(loop.run(store->import_task_build_fail(t.task_id, "broken")));
      }
    }
  }
  // The dispatch on the worker queue, if one is there.
  std::optional<AddImportFragBuildTask> dispatched() {
    loop.settle();
    std::optional<WorkerNodeTask> t = rx.try_recv();
    if (!t) return std::nullopt;
    auto* imp = std::get_if<AddImportFragBuildTask>(&t->kind());
    EXPECT_TRUE(imp);
    if (!imp) return std::nullopt;
    return std::move(*imp);
  }
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
      if (r.level == level && r.target == kTarget) out.push_back(r.message);
    return out;
  }
  size_t count(std::string_view part) const {
    size_t n = 0;
    for (const auto& m : sink.messages(kTarget)) n += m.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> statuses(uint64_t job_id) const {
    std::vector<std::string> out;
    for (const auto& t : store->tasks(job_id)) out.push_back(t.status);
    return out;
  }

  log::CaptureSink sink;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  std::shared_ptr<store::MemMetaStore> store = importer::testing::mem_store(time);
  rt::Receiver<WorkerNodeTask> rx;
  // This instance; tasks taken by hand are held by another ("meta-1").
  ImportTaskMgr::Dispatcher me{"http://meta-a:8500", 30s};
  std::optional<ImportTaskMgr> mgr;
};

TEST_F(MgrFixture, IdleLoopsPollEveryTenAndThirtySeconds) {
  start();
  EXPECT_EQ(count("No import task available."), 1u);
  EXPECT_EQ(store->count_calls(StoreOp::get_jobs_should_finish), 1u);
  loop.advance(10s);
  EXPECT_EQ(count("No import task available."), 2u);
  loop.advance(19s);
  EXPECT_EQ(store->count_calls(StoreOp::get_jobs_should_finish), 1u);
  loop.advance(1s);
  EXPECT_EQ(count("No import task available."), 4u);
  EXPECT_EQ(store->count_calls(StoreOp::get_jobs_should_finish), 2u);
  EXPECT_FALSE(dispatched());
  EXPECT_EQ(lines(log::Level::Debug).size(), 4u);
  EXPECT_TRUE(lines(log::Level::Info).empty());
  stop();
  EXPECT_EQ(sink.messages(kTarget).back(), "ImportTaskMgr stopped.");
}

TEST_F(MgrFixture, WaitingTasksAreHandedOutBackToBackWithoutWaitingForEachAnswer) {
  const size_t n = ImportTaskMgr::kMaxDispatches + 2;
  uint64_t a = job("z1", std::vector<int64_t>(n - 1, 5));
  uint64_t b = job("z2", {5});
  start();
  // As many as may go unanswered leave at once; the rest wait for answers.
  std::vector<AddImportFragBuildTask> sent;
  while (std::optional<AddImportFragBuildTask> d = dispatched()) sent.push_back(std::move(*d));
  ASSERT_EQ(sent.size(), ImportTaskMgr::kMaxDispatches);
  std::move(sent[0].ctx).report_ok();
  std::optional<AddImportFragBuildTask> d = dispatched();
  ASSERT_TRUE(d);
  sent.push_back(std::move(*d));
  EXPECT_FALSE(dispatched());
  for (size_t i = 1; i < sent.size(); ++i) std::move(sent[i].ctx).report_ok();
  d = dispatched();
  ASSERT_TRUE(d);
  sent.push_back(std::move(*d));
  std::move(sent.back().ctx).report_ok();
  EXPECT_FALSE(dispatched());
  std::vector<uint64_t> ids;
  for (const auto& x : sent) ids.push_back(x.task.task_id);
  std::vector<uint64_t> expected(n);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(count("ImportMgr - Processing import task=Task { task_id: "), n);
  EXPECT_EQ(count("No import task available."), 1u);
  EXPECT_EQ(time->next_deadline(), time->mono_now() + 10s);
  EXPECT_EQ(statuses(a), std::vector<std::string>(n - 1, "running"));
  EXPECT_EQ(store->job(b)->status, "running");
}

TEST_F(MgrFixture, AFailedHandOverPausesTakingUntilALaterOneSucceeds) {
  const size_t n = ImportTaskMgr::kMaxDispatches + 1;
  uint64_t a = job("z1", std::vector<int64_t>(n, 5));
  start();
  std::vector<AddImportFragBuildTask> sent;
  while (std::optional<AddImportFragBuildTask> d = dispatched()) sent.push_back(std::move(*d));
  ASSERT_EQ(sent.size(), n - 1);
  std::move(sent[0].ctx).report_error(Error("refused"));
  loop.advance(5s);
  EXPECT_FALSE(dispatched());  // a slot is free, but taking is paused
  EXPECT_EQ(statuses(a).front(), "init");
  // Another worker took its task: some worker can take tasks, so the loop
  // goes on at once, with the task put back first.
  std::move(sent[1].ctx).report_ok();
  std::optional<AddImportFragBuildTask> again = dispatched();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->task.task_id, sent[0].task.task_id);
  std::optional<AddImportFragBuildTask> last = dispatched();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->task.task_id, n);
  std::move(again->ctx).report_ok();
  std::move(last->ctx).report_ok();
  for (size_t i = 2; i < sent.size(); ++i) std::move(sent[i].ctx).report_ok();
  loop.settle();
  EXPECT_EQ(statuses(a), std::vector<std::string>(n, "running"));
}

TEST_F(MgrFixture, TasksOfARemovedWorkerWaitAgainUnlessSettled) {
  uint64_t a = job("z1", {1, 2});
  start();
  std::optional<AddImportFragBuildTask> d1 = dispatched();
  std::optional<AddImportFragBuildTask> d2 = dispatched();
  ASSERT_TRUE(d1 && d2);
  ASSERT_TRUE(loop.run(d1->stamp_worker("http://w:1")));
  ASSERT_TRUE(loop.run(d2->stamp_worker("http://w:1")));
  std::move(d1->ctx).report_ok();
  std::move(d2->ctx).report_ok();
  loop.settle();
  ASSERT_TRUE(loop.run(store->import_task_build_success(d2->task.task_id)));
  // The worker node manager tells the worker of both removed.
  mgr->worker_removed_hook()("http://w:1");
  loop.settle();
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init", "finish"}));
  EXPECT_EQ(
      count(fmt::format("ImportMgr - worker node \"http://w:1\" was removed, its import task_id={} waits "
                        "again",
                        d1->task.task_id)),
      1u);
  // Taken again at the next pass, for another worker.
  loop.advance(10s);
  std::optional<AddImportFragBuildTask> again = dispatched();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->task.task_id, d1->task.task_id);
  std::move(again->ctx).report_ok();
  loop.settle();
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running", "finish"}));
}

TEST_F(MgrFixture, ATaskThatReachesNoWorkerWaitsAgainAndIsRetriedAfterThePause) {
  uint64_t a = job("z1", {5});
  start();
  std::optional<AddImportFragBuildTask> d = dispatched();
  ASSERT_TRUE(d);
  std::move(d->ctx).report_error(Error("no available worker node"));
  loop.settle();
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init"}));
  EXPECT_EQ(count("reached no worker node, it waits again, err=no available worker node"), 1u);
  loop.advance(9s);
  EXPECT_FALSE(dispatched());
  loop.advance(1s);
  d = dispatched();
  ASSERT_TRUE(d);
  d.reset();  // dropped unanswered: the channel closes
  loop.settle();
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init"}));
  EXPECT_EQ(count("err=channel closed"), 1u);
  loop.advance(10s);
  d = dispatched();
  ASSERT_TRUE(d);
  std::move(d->ctx).report_ok();
  loop.settle();
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
}

// A take answered "COMMIT outcome unknown" is read back: the task the store
// holds as taken under this hand-over goes out at once (not left running
// with no worker); a take that did not commit hands nothing out, and the
// task goes with the take after the pause.
TEST_F(MgrFixture, ATakeWhoseAnswerWasLostIsReadBackAndHandedOutAtOnce) {
  const Error unknown("COMMIT outcome unknown: the call was cancelled at its deadline",
                      mysql::Errc::commit_outcome_unknown);
  uint64_t a = job("z1", {5});
  store->commit_then_fail_next(StoreOp::next_import_task, unknown);
  start();
  std::optional<AddImportFragBuildTask> d = dispatched();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->task.task_id, store->tasks(a).at(0).task_id);
  EXPECT_EQ(count("was taken, its answer lost"), 1u);
  std::move(d->ctx).report_ok();
  loop.settle();
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));

  uint64_t b = job("z2", {5});
  store->fail_next(StoreOp::next_import_task, unknown);
  loop.advance(10s);
  EXPECT_FALSE(dispatched());
  EXPECT_EQ(statuses(b), (std::vector<std::string>{"init"}));
  EXPECT_EQ(count("Error fetching import task, err=COMMIT outcome unknown"), 1u);
  loop.advance(10s);
  d = dispatched();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->task.task_id, store->tasks(b).at(0).task_id);
  std::move(d->ctx).report_ok();
  loop.settle();
}

// A give-back whose answer was lost is tried again after the task went out
// anew: the retry names the hand-over it undoes, finds the task under
// another and leaves it, so the task goes out twice, not three times (with
// two workers holding it as accepted). Both ways a task comes back: a
// refused hand-over, and the removal of its worker (which may register again
// at its address and take the task again).
TEST_F(MgrFixture, AGiveBackTriedAgainLeavesATaskHandedOutAnew) {
  for (bool by_removal : {false, true}) {
    SCOPED_TRACE(by_removal ? "worker removed" : "hand-over refused");
    uint64_t a = job(by_removal ? "z-removed" : "z-refused", {5});
    start();
    std::optional<AddImportFragBuildTask> first = dispatched();
    ASSERT_TRUE(first);
    ASSERT_TRUE(loop.run(first->stamp_worker("http://w:1")));
    // Just before the dispatch loop's next poll.
    loop.advance(9500ms);
    store->commit_then_fail_next(StoreOp::return_import_task, Error("COMMIT outcome unknown"));
    if (by_removal) {
      std::move(first->ctx).report_ok();
      loop.settle();
      mgr->worker_removed_hook()("http://w:1");
    } else {
      std::move(first->ctx).report_error(Error("refused"));
    }
    loop.settle();
    EXPECT_EQ(statuses(a), (std::vector<std::string>{"init"}));
    EXPECT_EQ(count(fmt::format("Failed to return import task_id={}", store->tasks(a).front().task_id)), 1u);
    // The poll takes it again and the worker, registered again, accepts it.
    loop.advance(500ms);
    std::optional<AddImportFragBuildTask> second = dispatched();
    ASSERT_TRUE(second);
    ASSERT_TRUE(loop.run(second->stamp_worker("http://w:1")));
    std::move(second->ctx).report_ok();
    loop.settle();
    // The give-back is tried again at 1 s and changes nothing.
    loop.advance(30s);
    EXPECT_EQ(store->count_calls(StoreOp::return_import_task), 2u);
    EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
    EXPECT_FALSE(dispatched());
    ASSERT_TRUE(store->tasks(a).front().summary);
    auto h = store::import_task::read_holder(*store->tasks(a).front().summary);
    ASSERT_TRUE(h && h->handover);
    EXPECT_EQ(h->outcome, "accepted");
    stop();
    store->clear_calls();
    ASSERT_TRUE(loop.run(store->import_task_build_success(store->tasks(a).front().task_id)));
  }
}

// A worker that lists the source of each build it runs names each task
// alone: the lost build of a job goes back after kMissedBeats beats while the
// job's other build, still listed, stays. Listed by the job's output prefix,
// a write counts for every task of its job and index.
TEST_F(MgrFixture, AWriteListedByItsSourceNamesThatTaskAlone) {
  const std::string part0 = "s3://bkt/pre/t_7/i_5/import/1/part-0";
  uint64_t a = job("z1", {5}, true, part0 + "?access-key=x");
  import::TaskParams p;
  p.start_key = "80";
  p.location = "s3://bkt/pre/t_7/i_5/import/1/part-1?access-key=x";
  ASSERT_TRUE(loop.run(store->add_import_task("z1", p)));
  start();
  for (int i = 0; i < 2; ++i) {
    std::optional<AddImportFragBuildTask> d = dispatched();
    ASSERT_TRUE(d);
    ASSERT_TRUE(loop.run(d->stamp_worker("http://w:1")));
    std::move(d->ctx).report_ok();
  }
  loop.settle();
  const std::vector<uint64_t> ids{store->tasks(a)[0].task_id, store->tasks(a)[1].task_id};
  // By the output prefix of the job: both listed.
  for (uint32_t i = 0; i < 2 * ImportTaskMgr::kMissedBeats; ++i)
    mgr->worker_heartbeat("http://w:1", {{7, 5, "s3://bkt/pre/t_7/i_5/import/1/frags"}});
  loop.settle();
  EXPECT_EQ(count("has not listed"), 0u);
  // By the source of the first: the second is lost.
  for (uint32_t i = 0; i < ImportTaskMgr::kMissedBeats; ++i)
    mgr->worker_heartbeat("http://w:1", {{7, 5, part0}});
  loop.settle();
  EXPECT_EQ(count(fmt::format("has not listed import task_id={} in 4 heartbeats", ids[1])), 1u);
  EXPECT_EQ(count("has not listed"), 1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running", "init"}));
}

TEST_F(MgrFixture, AClosedWorkerQueueTakesNoTask) {
  uint64_t a = job("z1", {5});
  auto [tx, r] = rt::unbounded_channel<WorkerNodeTask>();
  r.close();
  mgr.emplace(ImportTaskMgr::create(loop.executor(), time, store, std::move(tx), me));
  loop.advance(30s);
  EXPECT_EQ(store->count_calls(StoreOp::next_import_task), 0u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init"}));
}

TEST_F(MgrFixture, StoreErrorsAreRetriedAfterEachLoopsPause) {
  store->fail_next(StoreOp::next_import_task, Error("db down"));
  store->fail_next(StoreOp::get_jobs_should_finish, Error("db down"));
  store->fail_next(StoreOp::return_import_task, Error("db down"));
  uint64_t a = job("z1", {5});
  start();
  EXPECT_EQ(lines(log::Level::Warn), (std::vector<std::string>{"Error fetching import task, err=db down",
                                                               "Error checking import jobs, err=db down"}));
  EXPECT_FALSE(dispatched());
  loop.advance(10s);
  std::optional<AddImportFragBuildTask> d = dispatched();
  ASSERT_TRUE(d);
  // Putting it back fails twice: tried again at growing pauses until the
  // store takes it, so that the task does not stay running with no worker.
  store->fail_next(StoreOp::return_import_task, Error("db down"));
  std::move(d->ctx).report_error(Error("refused"));
  loop.settle();
  EXPECT_EQ(count("Failed to return import task_id=1 to waiting, err=db down, trying again in 1000 ms"), 1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  loop.advance(1s);
  EXPECT_EQ(count("Failed to return import task_id=1 to waiting, err=db down, trying again in 2000 ms"), 1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  loop.advance(2s);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init"}));
  loop.advance(10s);
  d = dispatched();
  ASSERT_TRUE(d);
  std::move(d->ctx).report_ok();
  settle_tasks(a, 1);
  loop.advance(30s);
  EXPECT_EQ(store->job(a)->status, "finished");
}

TEST_F(MgrFixture, AGiveBackThatKeepsFailingEndsAtTheStop) {
  uint64_t a = job("z1", {5});
  for (int i = 0; i < 3; ++i) store->fail_next(StoreOp::return_import_task, Error("db down"));
  start();
  std::optional<AddImportFragBuildTask> d = dispatched();
  ASSERT_TRUE(d);
  std::move(d->ctx).report_error(Error("refused"));
  loop.settle();
  loop.advance(1s);
  EXPECT_EQ(count("Failed to return import task_id=1 to waiting"), 2u);
  stop();
  EXPECT_EQ(count("ImportMgr - stopping, import task_id=1 is left running with no worker node"), 1u);
  EXPECT_EQ(count("ImportTaskMgr stopped."), 1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
}

TEST_F(MgrFixture, CheckFinishesCompleteJobsAndGoesOnAtOnce) {
  uint64_t a = job("z1", {1, 2, 3, 4});
  uint64_t b = job("z2", {1, 2, 3, 4});
  // Take every task (as a worker dispatch would) and settle them by hand.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(loop.run(store->next_import_task("meta-1", "")));
  settle_tasks(a, 4);
  settle_tasks(b, 3);
  start();
  EXPECT_EQ(store->job(a)->status, "finished");
  EXPECT_EQ(store->job(b)->status, "running");
  EXPECT_EQ(
      lines(log::Level::Info),
      (std::vector<std::string>{
          fmt::format("ImportMgr - Finished import jobs=[{}], on-going jobs=[ImportJobStat {{ job_id: {}, "
                      "task_count: 4, finished_task_count: 3 }}]",
                      a, b),
          fmt::format("ImportMgr - on-going jobs=[ImportJobStat {{ job_id: {}, task_count: 4, "
                      "finished_task_count: 3 }}]",
                      b),
      }));
  EXPECT_EQ(store->count_calls(StoreOp::get_jobs_should_finish), 2u);
  store->fail_next(StoreOp::finish_import_job, Error("db down"));
  settle_tasks(b, 4);
  loop.advance(30s);
  EXPECT_EQ(count("Failed to finish import jobs=db down"), 1u);
  EXPECT_EQ(store->job(b)->status, "running");
  loop.advance(30s);
  EXPECT_EQ(store->job(b)->status, "finished");
}

TEST_F(MgrFixture, JobsWithAFailedTaskOrWithoutTasksEndInAFinalState) {
  uint64_t failed = job("z1", {1, 2, 3});
  uint64_t empty = job("z2", {});
  uint64_t open = job("z3", {1}, false);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(loop.run(store->next_import_task("meta-1", "")));
  settle_tasks(failed, 1, 1);
  start();
  EXPECT_EQ(store->job(failed)->status, "failed");
  EXPECT_EQ(store->job(failed)->error_message, "1 of 3 import tasks failed");
  EXPECT_EQ(store->job(empty)->status, "finished");
  EXPECT_EQ(store->job(open)->status, "running");  // its upload is not finished
  EXPECT_EQ(count(fmt::format("ImportMgr - Failed import job={}, 1 of 3 import tasks failed", failed)), 1u);
  EXPECT_EQ(count(fmt::format("ImportMgr - Finished import jobs=[{}], on-going jobs=[]", empty)), 1u);
}

TEST_F(MgrFixture, StopDuringAPauseOrADispatchEndsBothLoopsOnce) {
  start();
  loop.advance(5s);
  EXPECT_EQ(store->count_calls(StoreOp::get_jobs_should_finish), 1u);
  loop.run(mgr->stop());
  loop.run(mgr->stop());
  EXPECT_EQ(count("ImportTaskMgr stopped."), 1u);
  EXPECT_EQ(store->count_calls(StoreOp::get_jobs_should_finish), 1u);
  EXPECT_EQ(time->waiters(), 0u);
  mgr.reset();

  job("z1", {5});
  start();
  std::optional<AddImportFragBuildTask> d = dispatched();
  ASSERT_TRUE(d);
  stop();  // not waiting for the worker's answer
  EXPECT_EQ(count("ImportTaskMgr stopped."), 2u);
}

TEST_F(MgrFixture, DispatchLinesShowNoCredentials) {
  job("z1", {5}, true,
      "s3://bkt/t_7/i_5/import/1?access-key=AK-1&secret-access-key=SK%2F2&endpoint=http://e");
  start();
  std::optional<AddImportFragBuildTask> d = dispatched();
  ASSERT_TRUE(d);
  EXPECT_NE(d->task.parameters.location.find("secret-access-key=SK%2F2"), std::string::npos);
  std::move(d->ctx).report_error(Error(fmt::format("refused {:?}", debug_fmt::dbg(d->task))));
  loop.settle();
  EXPECT_EQ(count("location: \"s3://bkt/t_7/i_5/import/1?endpoint=http://e\""), 2u);
  for (const auto& r : sink.records()) {
    EXPECT_EQ(r.message.find("AK-1"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("SK%2F2"), std::string::npos) << r.message;
  }
}

// The manager with the worker node manager it runs with in the service, over
// fake workers: what becomes of a dispatch on the workers' side.
struct WorkersFixture : MgrFixture {
  void SetUp() override {
    MgrFixture::SetUp();
    auto [stx, srx] = rt::unbounded_channel<writer::shard_task::ShardTask>();
    shard_rx = std::move(srx);
    auto [tx, r] = rt::unbounded_channel<WorkerNodeTask>();
    workers_mgr = writer::worker_node_mgr::WorkerNodeMgr::create(
        stx, tx, std::move(r), importer::testing::config(),
        writer::worker_node_meta::WorkerNodeDeps{loop.executor(), time, workers, {3, 1s}});
    loop.settle();
  }
  // Stopped in the service's order: the worker node manager first.
  void TearDown() override {
    workers_mgr->stop();
    loop.settle();
    EXPECT_TRUE(workers_mgr->stopped());
    MgrFixture::TearDown();
  }
  void start_with_workers() {
    mgr.emplace(ImportTaskMgr::create(loop.executor(), time, store, workers_mgr->task_sender(), me));
    workers_mgr->set_worker_removed_hook(mgr->worker_removed_hook());
    loop.settle();
  }
  // A heartbeat listing `writes`, passed on to the import manager as the
  // service core does.
  void beat(std::string addr, std::vector<grpc::ImportWriteStatus> writes) {
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = addr;
    req.status = grpc::WorkerNodeStatus{0.5, 1};
    auto r = loop.run(workers_mgr->report_worker_node_status(std::move(req)));
    ASSERT_TRUE(r && r->status == 0);
    mgr->worker_heartbeat(addr, writes);
    loop.settle();
  }
  // The holder of the task without its hand-over (a token of the run).
  std::optional<store::import_task::ImportTaskHolder> holder_of(uint64_t job_id, uint64_t task_id) {
    for (const auto& t : store->tasks(job_id))
      if (t.task_id == task_id && t.summary) {
        auto h = store::import_task::read_holder(*t.summary);
        if (h) h->handover.reset();
        return h;
      }
    return std::nullopt;
  }
  void heartbeat(std::string addr) {
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = std::move(addr);
    req.status = grpc::WorkerNodeStatus{0.5, 1};
    EXPECT_TRUE(loop.run(workers_mgr->report_worker_node_status(std::move(req))));
  }
  size_t written(const std::string& addr) { return workers->node(addr)->import_write_calls.answered(); }

  std::shared_ptr<nusk::testing::FakeWorkerClientFactory> workers =
      std::make_shared<nusk::testing::FakeWorkerClientFactory>(time);
  rt::Receiver<writer::shard_task::ShardTask> shard_rx;
  std::shared_ptr<writer::worker_node_mgr::WorkerNodeMgr> workers_mgr;
};

TEST_F(WorkersFixture, ASlowWorkerHoldsUpOnlyItsOwnTasks) {
  heartbeat("A");
  heartbeat("B");
  // A answers each call only after 10 s, as long as the worker-call deadline.
  workers->node("A")->import_write_calls.set_default({}, 10s);
  uint64_t a = job("z1", {1, 2, 3});
  uint64_t b = job("z2", {1});
  start_with_workers();
  // Every task B was given is handed over while A still holds its own.
  size_t to_a = workers->node("A")->import_write_calls.requests().size();
  EXPECT_EQ(written("A"), 0u);
  EXPECT_GE(written("B"), 2u);
  EXPECT_EQ(written("B") + to_a, 4u);
  loop.advance(10s, 100ms);
  EXPECT_EQ(written("A"), to_a);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running", "running", "running"}));
  EXPECT_EQ(statuses(b), (std::vector<std::string>{"running"}));
}

TEST_F(WorkersFixture, ATaskOfAWorkerThatFellSilentGoesToAnotherAndItsJobEnds) {
  heartbeat("A");
  uint64_t a = job("z1", {1});
  start_with_workers();
  ASSERT_EQ(written("A"), 1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  // A sends no more heartbeats; B does. A is removed once 30 s have passed.
  heartbeat("B");
  for (int i = 0; i < 5; ++i) {
    loop.advance(10s, 100ms);
    heartbeat("B");
  }
  EXPECT_FALSE(loop.run(workers_mgr->get_worker_node("A")));
  EXPECT_EQ(count("ImportMgr - worker node \"A\" was removed, its import task_id=1 waits again"), 1u);
  EXPECT_EQ(written("B"), 1u);
  EXPECT_EQ(written("A"), 1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  ASSERT_TRUE(loop.run(store->import_task_build_success(store->tasks(a).front().task_id)));
  loop.advance(30s, 100ms);
  EXPECT_EQ(store->job(a)->status, "finished");
}

// The tasks a previous run of this instance left running, as the restart
// finds them: one that never went out or whose worker is not registered
// waits again; one whose worker is registered stays with it until that
// worker's removal (or its build report); those of another instance and
// those naming no readable holder are left alone, the latter logged with a
// bound.
TEST_F(WorkersFixture, ARestartSettlesTheTasksOfItsPreviousRun) {
  using store::import_task::ImportTaskHolder;
  me.restart_grace = 25s;  // between two polls of the dispatch loop
  heartbeat("A");
  uint64_t a = job("z1", {1, 2, 3, 4, 5, 6, 7});
  auto take = [&](const std::string& dispatcher, const std::string& worker, bool accepted = true) {
    Result<std::optional<import::Task>> t = loop.run(store->next_import_task(dispatcher, ""));
    EXPECT_TRUE(t && *t);
    uint64_t id = t && *t ? (*t)->task_id : 0;
    if (!worker.empty()) {
      EXPECT_TRUE(loop.run(store->set_import_task_worker(id, dispatcher, worker, "")));
    }
    if (!worker.empty() && accepted) {
      EXPECT_EQ(loop.run(store->set_import_task_accepted(id, dispatcher, worker, "")), true);
    }
    return id;
  };
  uint64_t never_sent = take(me.addr, "");
  uint64_t unregistered = take(me.addr, "gone");
  uint64_t on_a = take(me.addr, "A");
  uint64_t other = take("http://meta-b:8500", "gone");
  uint64_t built_on_a = take(me.addr, "A");
  // Sent and not recorded accepted (refused, or a stop before the answer).
  uint64_t sent_to_a = take(me.addr, "A", false);
  // Held as an earlier version wrote it, without an outcome: its worker may
  // be building it.
  uint64_t earlier_on_a = take(me.addr, "");
  store->set_task_summary(earlier_on_a, R"({"dispatcher":"http://meta-a:8500","worker":"A"})");
  // Running tasks whose holder cannot be read, more than are logged.
  uint64_t z2 = job("z2", std::vector<int64_t>(ImportTaskMgr::kMaxUnreadableLines + 2, 1));
  std::vector<std::optional<std::string>> forms = {std::nullopt, "not json", "[\"http://meta-a:8500\",\"\"]",
                                                   "{\"dispatcher\":\"http://meta-a:8500\"}"};
  size_t i = 0;
  for (const auto& t : store->tasks(z2)) {
    take(me.addr, "");
    store->set_task_summary(t.task_id, forms[i++ % forms.size()]);
  }
  auto holder = [&](uint64_t task_id) { return holder_of(a, task_id); };

  start_with_workers();
  loop.advance(10s, 100ms);
  heartbeat("A");
  loop.advance(10s, 100ms);
  heartbeat("A");
  EXPECT_EQ(store->count_calls(StoreOp::running_import_tasks), 0u);
  EXPECT_EQ(statuses(a), std::vector<std::string>(7, "running"));
  loop.advance(5s, 100ms);
  EXPECT_EQ(store->count_calls(StoreOp::running_import_tasks), 1u);
  EXPECT_EQ(statuses(a),
            (std::vector<std::string>{"init", "init", "running", "running", "running", "init", "running"}));
  EXPECT_EQ(holder(on_a), (ImportTaskHolder{me.addr, "A", "accepted"}));
  EXPECT_EQ(holder(other), (ImportTaskHolder{"http://meta-b:8500", "gone", "accepted"}));
  EXPECT_EQ(count(fmt::format("import task_id={} was sent to worker node \"A\" before the restart and not "
                              "recorded accepted, it waits again",
                              sent_to_a)),
            1u);
  EXPECT_EQ(count(fmt::format("import task_id={} stays with worker node \"A\"", earlier_on_a)), 1u);
  EXPECT_EQ(
      count(fmt::format("import task_id={} was taken before the restart and never reached a worker node",
                        never_sent)),
      1u);
  EXPECT_EQ(count(fmt::format("worker node \"gone\" of import task_id={} is not registered, it waits again",
                              unregistered)),
            1u);
  EXPECT_EQ(count(fmt::format("import task_id={} stays with worker node \"A\"", on_a)), 1u);
  EXPECT_EQ(count("names no holder that can be read"), ImportTaskMgr::kMaxUnreadableLines);
  EXPECT_EQ(count("ImportMgr - 2 more running import tasks name no holder that can be read, left alone"), 1u);
  EXPECT_EQ(statuses(z2), std::vector<std::string>(ImportTaskMgr::kMaxUnreadableLines + 2, "running"));
  EXPECT_EQ(written("A"), 0u);

  // The three given back go out again at the next poll, to A.
  loop.advance(5s, 100ms);
  EXPECT_EQ(written("A"), 3u);
  EXPECT_EQ(holder(never_sent), (ImportTaskHolder{me.addr, "A", "accepted"}));
  // One adopted task is reported built; then A falls silent and is removed:
  // the other adopted one waits again, the built one stays built.
  ASSERT_TRUE(loop.run(store->import_task_build_success(built_on_a)));
  mgr->import_task_ended(built_on_a);
  heartbeat("B");
  for (int k = 0; k < 5; ++k) {
    loop.advance(10s, 100ms);
    heartbeat("B");
  }
  EXPECT_FALSE(loop.run(workers_mgr->get_worker_node("A")));
  EXPECT_EQ(count(fmt::format("worker node \"A\" was removed, its import task_id={} waits again", on_a)), 1u);
  EXPECT_EQ(
      count(fmt::format("worker node \"A\" was removed, its import task_id={} waits again", earlier_on_a)),
      1u);
  EXPECT_EQ(count(fmt::format("its import task_id={} waits again", built_on_a)), 0u);
  EXPECT_EQ(written("B"), 5u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running", "running", "running", "running", "finish",
                                                   "running", "running"}));
  EXPECT_EQ(holder(on_a), (ImportTaskHolder{me.addr, "B", "accepted"}));
  EXPECT_EQ(holder(other), (ImportTaskHolder{"http://meta-b:8500", "gone", "accepted"}));
}

// A task this run takes during the grace is not the previous run's: the look
// leaves it to its dispatch, even while its hand-over is still unanswered.
TEST_F(MgrFixture, TheRestartLookLeavesTheTasksOfThisRunAlone) {
  uint64_t a = job("z1", {5});
  start();
  std::optional<AddImportFragBuildTask> d = dispatched();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->stamp_worker);
  ASSERT_TRUE(loop.run(d->stamp_worker("http://w:1")));
  loop.advance(30s);
  EXPECT_EQ(store->count_calls(StoreOp::running_import_tasks), 1u);
  EXPECT_EQ(store->count_calls(StoreOp::return_import_task), 0u);
  EXPECT_FALSE(dispatched());  // no adoption asked for either
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  std::move(d->ctx).report_ok();
  loop.settle();
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
}

// The stop during the grace ends the look without a pass; a failed read of
// the store is tried again at growing pauses, until the stop.
TEST_F(MgrFixture, TheRestartLookEndsAtTheStop) {
  uint64_t a = job("z1", {5});
  ASSERT_TRUE(loop.run(store->next_import_task(me.addr, "")));
  start();
  loop.advance(29s);
  stop();
  EXPECT_EQ(store->count_calls(StoreOp::running_import_tasks), 0u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));

  store->fail_next(StoreOp::running_import_tasks, Error("db down"));
  store->fail_next(StoreOp::running_import_tasks, Error("db down"));
  start();
  loop.advance(30s);
  EXPECT_EQ(
      count("Error reading the running import tasks of \"http://meta-a:8500\", err=db down, trying again "
            "in 1000 ms"),
      1u);
  loop.advance(1s);
  EXPECT_EQ(count("trying again in 2000 ms"), 1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  stop();
  EXPECT_EQ(store->count_calls(StoreOp::running_import_tasks), 2u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
}

// The worker is recorded before ImportWrite goes out; when that fails the
// request is not sent and the task waits again.
TEST_F(WorkersFixture, AWorkerThatCannotBeRecordedIsNotCalled) {
  heartbeat("A");
  uint64_t a = job("z1", {1});
  store->fail_next(StoreOp::set_import_task_worker, Error("db down"));
  start_with_workers();
  EXPECT_EQ(workers->node("A")->import_write_calls.requests().size(), 0u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init"}));
  EXPECT_EQ(store->tasks(a).front().summary, std::nullopt);
  loop.advance(10s, 100ms);
  EXPECT_EQ(written("A"), 1u);
  ASSERT_TRUE(store->tasks(a).front().summary);
  EXPECT_EQ(holder_of(a, store->tasks(a).front().task_id),
            (store::import_task::ImportTaskHolder{me.addr, "A", "accepted"}));
}

// The worker's record answered "COMMIT outcome unknown" is read back: stored,
// the worker is called at once and the task stays with it; not stored, the
// worker is not called and the task waits for the next take.
TEST_F(WorkersFixture, AWorkerRecordWhoseAnswerWasLostIsReadBack) {
  const Error unknown("COMMIT outcome unknown: the call was cancelled at its deadline",
                      mysql::Errc::commit_outcome_unknown);
  heartbeat("A");
  uint64_t a = job("z1", {1});
  uint64_t b = job("z2", {1});
  // A call that fails before its work goes first: a's record is not
  // stored, b's is and loses its answer.
  store->fail_next(StoreOp::set_import_task_worker, unknown);
  store->commit_then_fail_next(StoreOp::set_import_task_worker, unknown);
  start_with_workers();
  EXPECT_EQ(written("A"), 1u);
  EXPECT_EQ(count("was recorded with worker node \"A\", its answer lost"), 1u);
  EXPECT_EQ(holder_of(b, store->tasks(b).front().task_id),
            (store::import_task::ImportTaskHolder{me.addr, "A", "accepted"}));
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init"}));
  loop.advance(10s, 100ms);
  EXPECT_EQ(written("A"), 2u);
  EXPECT_EQ(holder_of(a, store->tasks(a).front().task_id),
            (store::import_task::ImportTaskHolder{me.addr, "A", "accepted"}));
}

// A worker that restarts at its address before it is removed has forgotten
// the builds it had: a task it accepted whose import write its heartbeats
// stop listing is handed out again after kMissedBeats beats in a row, and
// its job ends. Beats that list the write keep the task where it is.
TEST_F(WorkersFixture, ATaskItsWorkerNoLongerBuildsIsHandedOutAgain) {
  heartbeat("A");
  uint64_t a = job("z1", {1});
  start_with_workers();
  ASSERT_EQ(written("A"), 1u);
  const uint64_t task_id = store->tasks(a).front().task_id;
  EXPECT_EQ(holder_of(a, task_id), (store::import_task::ImportTaskHolder{me.addr, "A", "accepted"}));
  const grpc::ImportWriteStatus mine{7, 1, fmt::format("s3://bkt/pre/t_7/i_1/import/{}/frags", a)};
  const grpc::ImportWriteStatus other_job{7, 1, "s3://bkt/pre/t_7/i_1/import/99/frags"};
  const grpc::ImportWriteStatus other_index{7, 2, ""};
  for (int i = 0; i < 10; ++i) {
    loop.advance(10s, 100ms);
    beat("A", {mine});
  }
  // A restarted: it lists only writes that are not this task's. Three beats
  // keep it; a beat that lists it again starts the count again.
  for (int i = 0; i < 3; ++i) beat("A", {other_job, other_index});
  beat("A", {mine});
  for (int i = 0; i < 3; ++i) beat("A", {});
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  EXPECT_EQ(count("has not listed"), 0u);
  beat("A", {});
  EXPECT_EQ(count(fmt::format("ImportMgr - worker node \"A\" has not listed import task_id={} in 4 "
                              "heartbeats, it waits again",
                              task_id)),
            1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init"}));
  // Handed out again at the next poll (to A, the only worker), built, and
  // the job ends.
  loop.advance(10s, 100ms);
  EXPECT_EQ(written("A"), 2u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  ASSERT_TRUE(loop.run(store->import_task_build_success(task_id)));
  mgr->import_task_ended(task_id);
  for (int i = 0; i < 5; ++i) beat("A", {});
  loop.advance(30s, 100ms);
  EXPECT_EQ(store->job(a)->status, "finished");
  EXPECT_EQ(count("has not listed"), 1u);
}

// A hand-over under way (not answered yet) counts no missed beat, and a task
// adopted at the restart onto a worker that no longer builds it is ended by
// the same count.
TEST_F(WorkersFixture, MissedBeatsCountOnlyForAcceptedTasksAlsoAdoptedOnes) {
  heartbeat("A");
  workers->node("A")->import_write_calls.set_default({}, 5s);
  uint64_t a = job("z1", {1, 2});
  me.restart_grace = 25s;
  // One task of the previous run, recorded accepted by A.
  Result<std::optional<import::Task>> prev = loop.run(store->next_import_task(me.addr, ""));
  ASSERT_TRUE(prev && *prev);
  const uint64_t adopted = (*prev)->task_id;
  ASSERT_TRUE(loop.run(store->set_import_task_worker(adopted, me.addr, "A", "")));
  ASSERT_EQ(loop.run(store->set_import_task_accepted(adopted, me.addr, "A", "")), true);
  start_with_workers();
  // The other task's call is unanswered for 5 s: beats then count nothing.
  for (int i = 0; i < 6; ++i) beat("A", {});
  loop.advance(5s, 100ms);
  EXPECT_EQ(written("A"), 1u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running", "running"}));
  EXPECT_EQ(count("has not listed"), 0u);
  loop.advance(20s, 100ms);
  EXPECT_EQ(count(fmt::format("import task_id={} stays with worker node \"A\"", adopted)), 1u);
  for (int i = 0; i < 4; ++i) beat("A", {});
  EXPECT_EQ(count("has not listed"), 2u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"init", "init"}));
}

// Tasks another instance handed out (it died, or came back under another
// address) are followed by the instance holding the leader term: the
// heartbeats it receives count for them, and those that never reached a
// worker, or whose worker is not registered here, wait again; each goes out
// again once, and every job ends.
TEST_F(WorkersFixture, TheTermHolderFollowsTheTasksOfADeadDispatcher) {
  heartbeat("A");
  uint64_t a = job("z1", {1, 2, 3, 4});
  const std::string dead = "http://meta-dead:8500";
  auto take = [&](std::string token, std::string worker, bool accepted) {
    Result<std::optional<import::Task>> t = loop.run(store->next_import_task(dead, token));
    EXPECT_TRUE(t && *t);
    uint64_t id = t && *t ? (*t)->task_id : 0;
    if (!worker.empty()) {
      EXPECT_TRUE(loop.run(store->set_import_task_worker(id, dead, worker, token)));
    }
    if (accepted) {
      EXPECT_EQ(loop.run(store->set_import_task_accepted(id, dead, worker, token)), true);
    }
    return id;
  };
  const uint64_t on_a = take("dead-1", "A", true);
  const uint64_t sent = take("dead-2", "A", false);
  const uint64_t never_sent = take("dead-3", "", false);
  const uint64_t on_gone = take("dead-4", "gone", true);
  auto leadership = std::make_shared<service_discovery::election::FakeLeadership>();
  me.leadership = leadership;
  me.restart_grace = 60s;
  // A lists the writes of the job's indexes (each task is one index), but
  // the first task's, which it does not build.
  std::vector<grpc::ImportWriteStatus> all, but_first;
  for (int64_t i = 1; i <= 4; ++i) {
    grpc::ImportWriteStatus w{7, i, fmt::format("s3://bkt/pre/t_7/i_{}/import/{}/frags", i, a)};
    all.push_back(w);
    if (i != 1) but_first.push_back(w);
  }
  auto tick = [&](int n, const std::vector<grpc::ImportWriteStatus>& writes) {
    for (int i = 0; i < n; ++i) {
      loop.advance(10s, 100ms);
      beat("A", writes);
    }
  };
  start_with_workers();
  // The first look takes over the accepted ones; A's beats leave the first
  // one's write out, and it waits again after kMissedBeats of them.
  tick(3, but_first);
  EXPECT_EQ(count(fmt::format("import task_id={} handed to worker node \"A\" by \"{}\" is followed by this "
                              "instance",
                              on_a, dead)),
            1u);
  for (uint32_t i = 1; i < ImportTaskMgr::kMissedBeats; ++i) beat("A", but_first);
  EXPECT_EQ(count(fmt::format("worker node \"A\" has not listed import task_id={} in 4 heartbeats", on_a)),
            1u);
  EXPECT_EQ(written("A"), 0u);
  tick(1, all);  // the next poll hands it to A
  EXPECT_EQ(written("A"), 1u);
  // The second look: the one whose worker was never named waits again.
  tick(2, all);
  EXPECT_EQ(count(fmt::format("import task_id={} taken by \"{}\" has not reached a worker node since the "
                              "last look, it waits again",
                              never_sent, dead)),
            1u);
  tick(1, all);
  EXPECT_EQ(written("A"), 2u);
  // The term held as long as a silent worker takes to be removed: the task
  // of the worker that is not registered here waits again.
  tick(2, all);
  EXPECT_EQ(count(fmt::format("worker node \"gone\" of import task_id={} is not registered, it waits again",
                              on_gone)),
            1u);
  tick(1, all);
  EXPECT_EQ(written("A"), 3u);
  // The one sent and never recorded accepted, once kSentBound has passed
  // since the first look saw it.
  tick(4, all);
  EXPECT_EQ(count(fmt::format("import task_id={} taken by", sent)), 0u);
  tick(1, all);
  EXPECT_EQ(count(fmt::format("import task_id={} taken by \"{}\" has not reached a worker node since the "
                              "last look, it waits again",
                              sent, dead)),
            1u);
  tick(1, all);
  EXPECT_EQ(written("A"), 4u);
  // Each went out once more, to A, and the job ends once A reports them.
  for (const auto& t : store->tasks(a)) {
    EXPECT_EQ(t.status, "running");
    auto h = holder_of(a, t.task_id);
    EXPECT_EQ(h, (store::import_task::ImportTaskHolder{me.addr, "A", "accepted"})) << t.task_id;
    ASSERT_TRUE(loop.run(store->import_task_build_success(t.task_id)));
    mgr->import_task_ended(t.task_id);
  }
  tick(6, all);
  EXPECT_EQ(store->job(a)->status, "finished");
  EXPECT_EQ(written("A"), 4u);
  EXPECT_EQ(count("waits again"), 4u);  // once each
}

// Without the term nothing of another instance is followed.
TEST_F(WorkersFixture, AnInstanceWithoutTheTermLeavesOtherInstancesTasksAlone) {
  heartbeat("A");
  uint64_t a = job("z1", {1});
  Result<std::optional<import::Task>> t = loop.run(store->next_import_task("http://meta-b:8500", "b-1"));
  ASSERT_TRUE(t && *t);
  auto leadership = std::make_shared<service_discovery::election::FakeLeadership>();
  leadership->term.reset();
  me.leadership = leadership;
  start_with_workers();
  for (int i = 0; i < 4; ++i) loop.advance(ImportTaskMgr::kTakeOverPeriod, 100ms);
  EXPECT_EQ(store->count_calls(StoreOp::every_running_import_task), 0u);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"running"}));
  // Won: followed from then on.
  leadership->term = 78;
  loop.advance(ImportTaskMgr::kTakeOverPeriod, 100ms);
  loop.advance(ImportTaskMgr::kTakeOverPeriod, 100ms);
  EXPECT_EQ(store->count_calls(StoreOp::every_running_import_task), 2u);
  EXPECT_EQ(count("has not reached a worker node since the last look"), 1u);
}

TEST(ImportWrites, NameATaskByTableIndexAndTheJobInALocation) {
  import::Task task{1, 42, import::TaskParams { 7, 5, 42, "00", "", "s3://bkt/pre/t_7/i_5/import/42?k=v" }};
  struct Case {
    grpc::ImportWriteStatus w;
    bool names;
  };
  const Case cases[] = {
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/42/frags"}, true},
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/42"}, true},
      {{7, 5, "s3://bkt/pre/t_7/i_all/import/42?access-key=x"}, true},
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/421/frags"}, false},
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/4/frags"}, false},
      {{7, 5, "s3://bkt/x/import/4/import/42/"}, true},
      {{7, 6, "s3://bkt/pre/t_7/i_5/import/42/frags"}, false},
      {{8, 5, ""}, false},
      // Forms other than a location cannot be told apart.
      {{7, 5, ""}, true},
      {{7, 5, "/data/import/9"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(names_task(c.w, task), c.names) << c.w.file_prefix;
}

TEST(ImportWrites, TheSourceOfATaskNamesItAlone) {
  import::Task task{1, 42, import::TaskParams {
                      7,
                      5,
                      42,
                      "00",
                      "",
                      "s3://bkt/pre/t_7/i_5/import/42/p-1?k=v"
                    }};
  struct Case {
    grpc::ImportWriteStatus w;
    bool source;
  };
  const Case cases[] = {
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/42/p-1?k=v"}, true},
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/42/p-1"}, true},  // the query left out
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/42/p-1?other"}, true},
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/42/p-10"}, false},
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/42/p-1/"}, false},
      {{7, 5, "s3://bkt/pre/t_7/i_5/import/42"}, false},
      {{7, 6, "s3://bkt/pre/t_7/i_5/import/42/p-1"}, false},
      {{7, 5, ""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_source_of(c.w, task), c.source) << c.w.file_prefix;
}

}  // namespace
}  // namespace nusk::meta::importer
