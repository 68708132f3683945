#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/testing.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::meta::writer::worker_node_mgr {
namespace {

using namespace std::chrono_literals;
using shard_task::ShardTask;
using worker_node_task::ModifyShardTaskAdd;

struct Fixture : testing::WorkerFixture {
  explicit Fixture(std::string s3_prefix = "p", uint64_t down_timeout_secs = 30,
                   std::shared_ptr<service_discovery::election::Leadership> leadership = nullptr) {
    config::MetaServiceConfig c;
    c.s3.bucket = "b";
    c.s3.prefix = std::move(s3_prefix);
    c.worker_node.worker_node_down_timeout = config::ReadableDuration::from_secs(down_timeout_secs);
    auto [stx, srx] = rt::unbounded_channel<ShardTask>();
    shard_rx = std::move(srx);
    auto [tx, rx] = rt::unbounded_channel<WorkerNodeTask>();
    WorkerNodeDeps d = deps();
    d.leadership = std::move(leadership);
    mgr = WorkerNodeMgr::create(stx, tx, std::move(rx), c, d);
  }
  ~Fixture() {
    mgr->stop();
    settle();
  }
  Result<grpc::WorkerNodeHeartbeatResponse> heartbeat(std::string addr, bool with_status = true) {
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = std::move(addr);
    if (with_status) req.status = grpc::WorkerNodeStatus{0.5, 1};
    return run(mgr->report_worker_node_status(std::move(req)));
  }
  // The answer of an import hand-over, waiting for it (moving the time when
  // asked).
  Result<rt::Unit> answer(rt::OneshotReceiver<Result<rt::Unit>>& rx, bool move_time = false) {
    std::optional<Result<rt::Unit>> got;
    wait_for(
        [&] {
          if (!got) got = rx.try_recv();
          return got.has_value();
        },
        move_time);
    if (!got) return std::unexpected(Error("no answer"));
    return std::move(*got);
  }
  ModifyShardTaskAdd add(uint64_t id) {
    return ModifyShardTaskAdd{{id, "", "", 1, 1}, {}, {}, common::ShardStats(time), index, false};
  }

  rt::Receiver<ShardTask> shard_rx;
  std::shared_ptr<WorkerNodeMgr> mgr;
};

TEST(HealthCheckMgr, ExpiresStrictlyOlderEntriesOldestFirst) {
  HealthCheckMgr m;
  rt::WallTime t0{std::chrono::seconds(1000)};
  EXPECT_TRUE(m.get_all_timeout(30'000, t0).empty());
  m.update("never-added", t0);
  EXPECT_EQ(m.size(), 0u);
  m.add("c", t0 + 2ms);
  m.add("a", t0);
  m.add("b", t0 + 1ms);
  m.add("d", t0 + 10s);
  m.add("e", t0);
  m.add("e", t0 + 10s);  // moved, not doubled
  EXPECT_EQ(m.size(), 5u);
  // "c" is exactly 30,000 ms old: it stays.
  EXPECT_EQ(m.get_all_timeout(30'000, t0 + 30'002ms), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.get_all_timeout(30'000, t0 + 30'003ms), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(m.get_all_timeout(30'000, t0).empty());  // the clock went back: age 0
  EXPECT_EQ(m.size(), 2u);
}

TEST(WorkerNodeMgr, LogFormsOfTheManagerAndAProxy) {
  Fixture f;
  ASSERT_TRUE(f.heartbeat("http://w:1/\"x\""));
  WorkerNodeMetaRef node = f.run(f.mgr->get_worker_node("http://w:1/\"x\""));
  ASSERT_TRUE(node);
  EXPECT_EQ(fmt::format("{:?}", debug_fmt::dbg(*node)), R"(WorkerNodeMeta { addr: "http://w:1/\"x\"" })");
  EXPECT_EQ(fmt::format("{:?}", debug_fmt::dbg(*f.mgr)), "WorkerNodeMgr { stopped: false }");
  f.mgr->stop();
  ASSERT_TRUE(f.wait_for([&] { return f.mgr->stopped(); }));
  EXPECT_EQ(fmt::format("{:?}", debug_fmt::dbg(*f.mgr)), "WorkerNodeMgr { stopped: true }");
}

TEST(WorkerNodeMgr, HeartbeatsRegisterWorkersThatCarryAStatusAndRotateOverThem) {
  Fixture f;
  EXPECT_FALSE(f.run(f.mgr->select_worker_node_addr()));
  EXPECT_EQ(f.mgr->round_robin(), 0u);
  // Without a status: the failure the service answers (1), nothing to add or
  // remove, nothing registered.
  Result<grpc::WorkerNodeHeartbeatResponse> r = f.heartbeat("B", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1);
  EXPECT_TRUE(r->to_add.empty() && r->to_remove.empty());
  EXPECT_FALSE(f.run(f.mgr->get_worker_node("B")));
  ASSERT_TRUE(f.heartbeat("B"));
  ASSERT_TRUE(f.heartbeat("A"));
  ASSERT_TRUE(f.heartbeat("A"));
  EXPECT_EQ(f.heartbeat("A")->status, 0);
  std::vector<std::string> picks;
  for (int i = 0; i < 4; ++i) picks.push_back(*f.run(f.mgr->select_worker_node_addr()));
  EXPECT_EQ(picks, (std::vector<std::string>{"A", "B", "A", "B"}));
  ASSERT_TRUE(f.heartbeat("C"));
  EXPECT_EQ(*f.run(f.mgr->select_worker_node_addr()), "B");  // counter 4 mod 3
  size_t registering = 0;
  for (const auto& m : f.sink.messages(kTarget))
    if (m.starts_with("create_worker_node: worker node registering ")) ++registering;
  EXPECT_EQ(registering, 3u);
}

// A worker that registers may take the shards left without a live writer:
// one look is queued however many register before it starts.
TEST(WorkerNodeMgr, RegistrationsAskForOneLookAtOrphanedShards) {
  Fixture f;
  auto looks = [&] {
    std::vector<std::shared_ptr<std::atomic<bool>>> out;
    while (std::optional<ShardTask> t = f.shard_rx.try_recv()) {
      auto* look = std::get_if<ShardTask::RescheOrphans>(&t->kind());
      if (look) out.push_back((*look)->queued);
    }
    return out;
  };
  ASSERT_TRUE(f.heartbeat("A"));
  ASSERT_TRUE(f.heartbeat("B"));
  ASSERT_TRUE(f.heartbeat("A"));
  std::vector<std::shared_ptr<std::atomic<bool>>> first = looks();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0]->load());
  first[0]->store(false);  // the look has started
  ASSERT_TRUE(f.heartbeat("B"));
  EXPECT_TRUE(looks().empty());  // nobody new
  ASSERT_TRUE(f.heartbeat("C"));
  EXPECT_EQ(looks().size(), 1u);
  EXPECT_TRUE(f.run(f.mgr->is_worker_registered("C")));
  EXPECT_FALSE(f.run(f.mgr->is_worker_registered("D")));
  EXPECT_FALSE(f.run(f.mgr->is_worker_registered("")));
}

// Workers beat to the leader they know: one silent here while this instance
// had no term is not timed out the moment it wins one, but a whole timeout
// after.
TEST(WorkerNodeMgr, AWonTermGivesEveryWorkerAWholeTimeout) {
  auto leadership = std::make_shared<service_discovery::election::FakeLeadership>();
  leadership->term.reset();
  Fixture f("p", 30, leadership);
  ASSERT_TRUE(f.heartbeat("w"));
  f.loop.advance(25s);
  leadership->term = 5;
  f.loop.advance(20s);  // 45 s since its heartbeat
  EXPECT_TRUE(f.run(f.mgr->get_worker_node("w")));
  EXPECT_FALSE(f.sink.contains("remove_worker_node=w"));
  // Still silent a whole timeout after the term was won: removed.
  f.loop.advance(20s);
  EXPECT_FALSE(f.run(f.mgr->get_worker_node("w")));
  EXPECT_TRUE(f.sink.contains("remove_worker_node=w, reason timeout"));
}

TEST(WorkerNodeMgr, ShardTasksForAnUnknownWorker) {
  Fixture f;
  Status adds = f.run(f.mgr->send_modify_shard("gone", {f.add(1)}, {}));
  ASSERT_FALSE(adds);
  EXPECT_EQ(adds.error().message(), "handle_task(WorkerNodeTask): failed to get worker, addr=\"gone\"");
  EXPECT_TRUE(f.sink.contains("report from wn addr=gone handle_task(WorkerNodeTask): failed to get worker"));
  EXPECT_TRUE(f.run(f.mgr->send_modify_shard("gone", {}, {{1}})));
  EXPECT_TRUE(f.sink.contains("remove shard from a non-existing work node, maybe already removed=gone"));
  // Known after a start-up registration.
  ASSERT_TRUE(f.run(f.mgr->send_create_worker_node("w")));
  EXPECT_TRUE(f.run(f.mgr->send_modify_shard("w", {f.add(1)}, {})));
  EXPECT_TRUE(f.run(f.run(f.mgr->get_worker_node("w"))->get_shard_schedule(1)));
}

TEST(WorkerNodeMgr, SilentWorkerIsRemovedItsShardsRescheduledAndItsProxyStopped) {
  Fixture f;
  ASSERT_TRUE(f.heartbeat("w"));
  ASSERT_TRUE(f.run(f.mgr->send_modify_shard("w", {f.add(1), f.add(2), f.add(3), f.add(4)}, {})));
  WorkerNodeMetaRef node = f.run(f.mgr->get_worker_node("w"));
  // Default time-out 30 s, checked every 5 s.
  f.loop.advance(25s);
  ASSERT_TRUE(f.heartbeat("w"));
  f.loop.advance(29s);
  EXPECT_TRUE(f.run(f.mgr->get_worker_node("w")));
  ASSERT_TRUE(f.wait_for([&] { return f.run(f.mgr->get_worker_node("w")) == nullptr; }, true));
  EXPECT_TRUE(f.sink.contains("remove_worker_node=w, reason timeout"));
  size_t reschedules = 0;
  while (std::optional<ShardTask> t = f.shard_rx.try_recv()) {
    if (std::holds_alternative<ShardTask::RescheOrphans>(t->kind())) continue;  // asked by the registrations
    auto* r = std::get_if<ShardTask::NeedReschedule>(&t->kind());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->ctx.label(), std::optional<std::string_view>("resche"));
    EXPECT_FALSE((*r)->if_orphaned);  // the removal moves them whatever they say now
    ++reschedules;
  }
  EXPECT_EQ(reschedules, 4u);
  EXPECT_TRUE(f.wait_for([&] { return node->stopped(); }));
  // Back again: a fresh proxy with an empty schedule.
  ASSERT_TRUE(f.heartbeat("w"));
  EXPECT_FALSE(f.run(f.run(f.mgr->get_worker_node("w"))->get_shard_schedule(1)));
}

// A removed worker sends no more heartbeats, so nothing else would ever give
// up what it was running: the compaction would stay recorded on its shard.
TEST(WorkerNodeMgr, RemovedWorkerGivesUpTheCompactionsAskedOfIt) {
  Fixture f;
  ASSERT_TRUE(f.heartbeat("w"));
  shard_info::ShardInfo shard;
  shard.table_id = 1;
  shard.index_id = 2;
  shard.shard_id = 3;
  shard.writer = "w";
  compaction::CompactionState s;
  s.shard_id = 3;
  s.table_id = 1;
  s.index_id = 2;
  s.seq = 4;
  s.worker = "w";
  s.input_frags.push_back({});
  s.input_frags[0].f.frag_path = "a";
  ASSERT_TRUE(f.run(f.mgr->send_add_compaction(shard, s)));
  ASSERT_TRUE(f.wait_for([&] { return f.workers->node("w")->compact_fragments_calls.answered() == 1; }));
  f.run(f.mgr->remove_worker_node("w", "timeout"));
  std::vector<compaction::CompactionStateKey> aborted;
  while (std::optional<ShardTask> t = f.shard_rx.try_recv()) {
    if (std::holds_alternative<ShardTask::RescheOrphans>(t->kind())) continue;  // asked by the registration
    auto* a = std::get_if<std::unique_ptr<shard_task::AbortCompactionTask>>(&t->kind());
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->header.shard_id, 3u);
    aborted.push_back((*a)->key);
  }
  EXPECT_EQ(aborted, std::vector<compaction::CompactionStateKey>{s.get_compaction_state_key()});
}

// Sends one import build with a reply; the reply.
rt::OneshotReceiver<Result<rt::Unit>> send_import(Fixture& f, uint64_t task_id) {
  auto [ctx, rx] = worker_node_task::UnitTaskCtx::with_reply("");
  import::Task task{task_id, 7, import::TaskParams { 10, 2, 7, "", "", "s3://src/part" }};
  f.mgr->task_sender().send(WorkerNodeTask(worker_node_task::AddImportFragBuildTask{task, std::move(ctx)}));
  return std::move(rx);
}

TEST(WorkerNodeMgr, ImportDispatchRunsBesideTheRunnerAndAnswersFailures) {
  // Time runs ahead while the failures are awaited: the worker, which sends
  // no further heartbeat, must not be removed meanwhile.
  Fixture f("", 3600);
  // No worker yet.
  auto none = send_import(f, 11);
  Result<rt::Unit> r = f.answer(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no available worker node");
  ASSERT_TRUE(f.heartbeat("w"));
  f.workers->refuse("w", 3, Error("refused"), 10s);  // one whole initialisation
  auto unreachable = send_import(f, 11);
  // The manager's runner goes on while the dispatch waits for the connection.
  EXPECT_TRUE(f.run(f.mgr->send_modify_shard("w", {f.add(1)}, {})));
  r = f.answer(unreachable, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exceed max attempts");
  // Reachable now; the worker answers status 3.
  f.workers->node("w")->import_write_calls.reply({.status = 3});
  auto refused = send_import(f, 11);
  r = f.answer(refused);
  auto reqs = f.workers->node("w")->import_write_calls.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].output_uri, "s3://b/t_10/i_2/import/7/frags");
  EXPECT_EQ(reqs[0].storage_uri, "s3://src/part");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("notify_import_frag_build: error from worker node logic status=3"));
  EXPECT_TRUE(f.sink.contains("handle_task(AddImportFragBuildTask): failed to notify worker"));
}

// A call whose outcome is not known leaves the task with the worker (the
// answer is success), one never sent or refused does not; a removal tells
// the import job manager, which holds the tasks, once per removal and under
// the registry's lock, so that a worker registered again at the address is
// another holder.
TEST(WorkerNodeMgr, ImportOutcomesAndRemovalsAreToldTheImportManager) {
  Fixture f("", 3600);
  std::vector<std::string> removed;
  f.mgr->set_worker_removed_hook([&](const std::string& addr) { removed.push_back(addr); });
  ASSERT_TRUE(f.heartbeat("w"));
  auto taken = f.run(send_import(f, 11).recv());
  ASSERT_TRUE(taken && *taken);
  using platform::grpc::Code;
  struct Case {
    uint64_t task_id;
    platform::grpc::RpcStatus status;
    bool kept;
  };
  std::vector<Case> cases = {
      {21, {Code::DeadlineExceeded, "Deadline Exceeded"}, true},
      {22, {Code::Unavailable, "connection lost"}, true},
      {23, {Code::Unknown, "Service was not ready: refused"}, false},
      {24, {Code::Unimplemented, "no ImportWrite"}, false},
      // The worker's text is logged without the keys it echoes.
      {25,
       {Code::InvalidArgument, "cannot read s3://b/x?access-key=AK1&secret-access-key=SK1&endpoint=http://e"},
       false},
  };
  for (const Case& c : cases) {
    f.workers->node("w")->import_write_calls.fail(c.status);
    auto rx = send_import(f, c.task_id);
    Result<rt::Unit> r = f.answer(rx);
    EXPECT_EQ(bool(r), c.kept) << c.task_id;
  }
  EXPECT_TRUE(f.sink.contains("the outcome is unknown: the task stays with the worker"));
  EXPECT_TRUE(f.sink.contains("message=cannot read s3://b/x?endpoint=http://e details=[]"));
  EXPECT_FALSE(f.sink.contains("SK1"));
  EXPECT_FALSE(f.sink.contains("AK1"));
  // A hand-over still under way when the worker is removed: told at the
  // removal, before the worker answers.
  f.workers->node("w")->import_write_calls.reply({}, 10s);
  rt::OneshotReceiver<Result<rt::Unit>> under_way = send_import(f, 12);
  ASSERT_TRUE(f.wait_for([&] { return f.workers->node("w")->import_write_calls.requests().size() == 7; }));
  EXPECT_TRUE(removed.empty());
  f.run(f.mgr->remove_worker_node("w", "timeout"));
  EXPECT_EQ(removed, std::vector<std::string>{"w"});
  f.run(f.mgr->remove_worker_node("w", "timeout"));  // gone already: nothing to tell
  EXPECT_EQ(removed, std::vector<std::string>{"w"});
  f.loop.advance(10s);
  auto late = f.run(under_way.recv());
  ASSERT_TRUE(late);
  EXPECT_TRUE(*late);
  // Registered again and removed again: told again.
  ASSERT_TRUE(f.heartbeat("w"));
  f.run(f.mgr->remove_worker_node("w", "timeout"));
  EXPECT_EQ(removed, (std::vector<std::string>{"w", "w"}));
}

TEST(WorkerNodeMgr, ImportBuildsPassOverAWorkerStillAnsweringOne) {
  Fixture f("", 3600);
  ASSERT_TRUE(f.heartbeat("A"));
  ASSERT_TRUE(f.heartbeat("B"));
  f.workers->node("A")->import_write_calls.set_default({}, 10s);
  rt::OneshotReceiver<Result<rt::Unit>> slow = send_import(f, 1);
  ASSERT_TRUE(f.wait_for([&] { return f.workers->node("A")->import_write_calls.requests().size() == 1; }));
  // Rotation gives B, then A again; A is still answering, so B once more.
  for (uint64_t id : {2, 3}) {
    auto r = f.run(send_import(f, id).recv());
    ASSERT_TRUE(r && *r) << id;
  }
  EXPECT_EQ(f.workers->node("B")->import_write_calls.requests().size(), 2u);
  EXPECT_EQ(f.workers->node("A")->import_write_calls.requests().size(), 1u);
  f.loop.advance(10s);
  auto r = f.run(slow.recv());
  ASSERT_TRUE(r && *r);
}

TEST(WorkerNodeMgr, StopEndsTheRunnerAfterWhatWasQueuedBefore) {
  Fixture f;
  ASSERT_TRUE(f.run(f.mgr->send_create_worker_node("w")));
  f.mgr->stop();
  ASSERT_TRUE(f.wait_for([&] { return f.mgr->stopped(); }));
  EXPECT_TRUE(f.sink.contains("WorkerNodeMgr: hup"));
  EXPECT_TRUE(f.wait_for([&] { return f.sink.contains("HealthChecker: closed"); }));
  Status late = f.run(f.mgr->send_create_worker_node("x"));
  EXPECT_FALSE(late);
}

TEST(WorkerNodeMgr, StopEndsWhatWaitsForAnUnreachableWorkerAndRegistersNoneAfter) {
  Fixture f;
  ASSERT_TRUE(f.heartbeat("w"));
  // Connection attempts that would take a thousand seconds of a clock that
  // does not move, awaited by a push on the proxy's call loop and by an
  // import dispatch (one makes the attempts, the other waits for them).
  f.workers->refuse("w", 100, Error("refused"), 10s);
  auto add = f.add(1);
  add.newly_placed = true;
  ASSERT_TRUE(f.run(f.mgr->send_modify_shard("w", {add}, {})));
  import::Task task{11, 7, import::TaskParams { 10, 2, 7, "", "", "s3://src/part" }};
  f.mgr->task_sender().send(WorkerNodeTask(worker_node_task::AddImportFragBuildTask{task}));
  ASSERT_TRUE(f.wait_for([&] { return f.time->waiters() > 1 && f.mgr->pending_imports() == 1; }));
  WorkerNodeMetaRef node = f.run(f.mgr->get_worker_node("w"));
  f.mgr->stop();
  // Stopped means ended: neither the attempts' pauses nor the health
  // checker's timer are left waiting on the clock.
  ASSERT_TRUE(f.wait_for([&] { return f.mgr->stopped(); }));
  EXPECT_TRUE(node->stopped());
  EXPECT_EQ(f.mgr->pending_imports(), 0u);
  EXPECT_EQ(f.time->waiters(), 0u);
  // A heartbeat after the stop is refused: its proxy would never be stopped.
  Result<grpc::WorkerNodeHeartbeatResponse> late = f.heartbeat("x");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, WorkerNodeMgr::kRegistryFull);
  EXPECT_FALSE(f.run(f.mgr->get_worker_node("x")));
}

}  // namespace
}  // namespace nusk::meta::writer::worker_node_mgr
