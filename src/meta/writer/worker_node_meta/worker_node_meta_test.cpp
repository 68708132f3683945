/*
 * Drives one worker proxy through its task queue and checks what it answers, what it sends to a
 * fake worker and what it logs. A test sends a task, awaits its one-shot reply, then waits
 * separately for the calls to the worker, because the call loop makes those beside the queue. Time
 * is manual, so refused connections and slow replies last until a test lets the clock move on. The
 * cases cover reconciling a heartbeat with the schedule, pushing placed shards, bounding and
 * coalescing waiting calls, connecting, and the life of a compaction from tracking to abort.
 */
#include "src/meta/writer/worker_node_meta/worker_node_meta.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/testing.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::meta::writer::worker_node_meta {
namespace {

using namespace std::chrono_literals;
using worker_node_task::AddCompactionTask;
using worker_node_task::CompactionWork;
using worker_node_task::HeartbeatCtx;
using worker_node_task::ModifyShardTask;
using worker_node_task::ModifyShardTaskAdd;
using worker_node_task::UnitTaskCtx;

constexpr const char* kAddr = "http://w1:3000";

// Holds one proxy and the receiving ends of the two channels it reports to, so a test can read
// health checker commands and shard tasks directly. Members are destroyed in reverse order, so the
// test's reference to the proxy goes before the channels, and the base fixture's clock and fake
// workers go last.
struct Fixture : worker_node_mgr::testing::WorkerFixture {
  Fixture() {
    auto [tx, rx] = rt::unbounded_channel<HealthCheckerCommands>();
    hc_tx = tx;
    hc_rx = std::move(rx);
    auto [stx, srx] = rt::unbounded_channel<ShardTask>();
    shard_tx = stx;
    shard_rx = std::move(srx);
    node = WorkerNodeMeta::create(kAddr, 0.5, 7, hc_tx, deps());
  }
  // Hup ends the runner, and the runner's end cancels the call loop. This has to happen in the
  // destructor body, while the loop and the fake workers of the base are still alive.
  ~Fixture() {
    node->send_wn_task(WorkerNodeTask(WorkerNodeTask::Hup{}));
    settle();
  }

  // With `newly_placed` true the proxy also pushes the shard to the worker; with false the shard
  // only enters the schedule, as for one restored from storage. Tests pass false when they want no
  // call to the worker.
  ModifyShardTaskAdd add(uint64_t id, bool newly_placed = true, std::string start = "") {
    grpc::ShardManifestHeader h{id, start, "", 1, 1};
    return ModifyShardTaskAdd{h,     {},          grpc::S3Location{"b", "frags"}, common::ShardStats(time),
                              index, newly_placed};
  }

  // Returns once the runner has answered, which means the schedule is changed but not that the
  // pushes are done. A test that looks at the worker's requests must first wait for
  // `pending_calls()` to reach 0.
  Status modify(std::vector<ModifyShardTaskAdd> adds, std::vector<uint64_t> removes) {
    auto [ctx, rx] = UnitTaskCtx::with_reply(kAddr);
    std::vector<worker_node_task::ModifyShardTaskRemove> rm;
    for (uint64_t id : removes) rm.push_back({id});
    node->send_wn_task(WorkerNodeTask(ModifyShardTask{std::move(ctx), std::move(adds), std::move(rm)}));
    // The lambda captures nothing and takes the receiver by value, so the coroutine frame owns it
    // and does not depend on the lambda object staying alive.
    auto wait = [](rt::OneshotReceiver<Result<rt::Unit>> r) -> awaitable<Status> {
      std::optional<Result<rt::Unit>> got = co_await r.recv();
      // An empty optional means the reply channel closed without an answer, as when a closed queue
      // drops the task; it is kept apart from an error the proxy sent.
      if (!got) co_return std::unexpected(Error("closed"));
      if (!*got) co_return std::unexpected(got->error());
      co_return Status{};
    };
    return run(wait(std::move(rx)));
  }

  // Sends a heartbeat through the queue, so it is handled after every task queued before it.
  // Aborts it triggers arrive on `shard_rx`.
  grpc::WorkerNodeHeartbeatResponse heartbeat(std::vector<uint64_t> shards,
                                              std::vector<grpc::CompactFragRequest> compactions = {}) {
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = kAddr;
    // Differs from the 0.5 and 7 the proxy was created with, so a test can tell that the heartbeat
    // replaced the status.
    req.status = grpc::WorkerNodeStatus{0.25, 9};
    for (uint64_t id : shards) req.shards.push_back({"", "", id, 99, 99});
    for (auto& c : compactions) req.compactions.push_back({c});
    auto [ctx, rx] = HeartbeatCtx::with_reply(kAddr);
    node->send_wn_task(WorkerNodeTask(
        worker_node_task::HeartbeatTask{std::move(req), std::move(ctx), compaction_aborter(shard_tx, time)}));
    auto wait = [](rt::OneshotReceiver<Result<grpc::WorkerNodeHeartbeatResponse>> r)
        -> awaitable<grpc::WorkerNodeHeartbeatResponse> {
      std::optional<Result<grpc::WorkerNodeHeartbeatResponse>> got = co_await r.recv();
      // Two levels are checked: that a reply came and that it holds a response. Failing either
      // gives status -1, which cannot be mistaken for the 0 of a handled heartbeat.
      co_return got&&* got ? **got : grpc::WorkerNodeHeartbeatResponse{-1, {}, {}};
    };
    return run(wait(std::move(rx)));
  }

  rt::Sender<HealthCheckerCommands> hc_tx;
  rt::Receiver<HealthCheckerCommands> hc_rx;
  rt::Sender<ShardTask> shard_tx;
  rt::Receiver<ShardTask> shard_rx;
  WorkerNodeMetaRef node;
};

// The schedule is an unordered map, so the order of ids in a response is not fixed and lists are
// compared sorted.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WorkerNodeMeta, HeartbeatReconcilesTheScheduleWithTheReport) {
  struct Case {
    const char* name;
    std::vector<uint64_t> scheduled, reported, to_add, to_remove;
  };
  // In the first case shard 2 is on both sides and appears in neither list; 1 is scheduled but
  // unreported, so it is added, and 3 is reported but unscheduled, so it is removed. An id
  // reported twice is to be removed once.
  const Case cases[] = {
      {"both sides differ", {1, 2}, {2, 3}, {1}, {3}}, {"both empty", {}, {}, {}, {}},
      {"reported twice", {}, {3, 3}, {}, {3}},         {"all reported", {1, 2}, {2, 1}, {}, {}},
      {"nothing reported", {4, 5}, {}, {4, 5}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<ModifyShardTaskAdd> adds;
    for (uint64_t id : c.scheduled) adds.push_back(f.add(id, false));
    ASSERT_TRUE(f.modify(std::move(adds), {})) << c.name;
    grpc::WorkerNodeHeartbeatResponse r = f.heartbeat(c.reported);
    std::vector<uint64_t> added;
    for (const auto& a : r.to_add) added.push_back(a.shard->shard_id);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(sorted(added), c.to_add) << c.name;
    EXPECT_EQ(sorted(r.to_remove), c.to_remove) << c.name;
    // The worker's status and liveness are refreshed by every heartbeat.
    EXPECT_EQ(f.node->status(), (grpc::WorkerNodeStatus{0.25, 9})) << c.name;
    std::optional<HealthCheckerCommands> cmd = f.hc_rx.try_recv();
    ASSERT_TRUE(cmd) << c.name;
    EXPECT_EQ(cmd->kind, HealthCheckerCommands::Kind::Update);
  }
  // A fresh proxy with nothing scheduled or reported shows how empty lists are logged: as empty
  // quotes, with the line still written.
  Fixture f;
  f.heartbeat({});
  EXPECT_TRUE(f.sink.contains("handle_heartbeat: to respond addr=http://w1:3000 to_add=\"\" to_remove=\"\""));
}

TEST(WorkerNodeMeta, ToAddCarriesTheFullRequestAndPingsEveryScheduledShard) {
  Fixture f;
  ModifyShardTaskAdd a = f.add(1, false);
  a.progress.cdc_s3_last_file = "cdc-7";
  // This copy shares its counters with the one moved into the schedule, which is how the ping made
  // by the proxy can be read back at the end.
  common::ShardStats stats = a.stats;
  ASSERT_TRUE(f.modify({a, f.add(2, false)}, {}));
  // Moves the clock away from the time the stats were created, so a matching timestamp must come
  // from the heartbeat.
  f.loop.advance(5s);
  grpc::WorkerNodeHeartbeatResponse r = f.heartbeat({2});
  ASSERT_EQ(r.to_add.size(), 1u);
  const grpc::AddShardRequest& req = r.to_add[0];
  EXPECT_EQ(req.shard->shard_id, 1u);
  EXPECT_EQ(req.cdc_s3_last_file, "cdc-7");
  EXPECT_EQ(req.s3_location, (grpc::S3Location{"bucket", "prefix/cdc/db/t"}));
  EXPECT_EQ(req.frag_upload_location, (grpc::S3Location{"b", "frags"}));
  EXPECT_EQ(req.index_info->index_id, 2);
  // Unreported, still pinged at the heartbeat's time.
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.time->wall_now().time_since_epoch());
  EXPECT_EQ(stats.last_heartbeat_ms().load(), uint64_t(now_ms.count()));
}

TEST(WorkerNodeMeta, ModifyPushesNewlyPlacedShardsAndKeepsAShardMovedBackInOneTask) {
  Fixture f;
  auto w = f.workers->node(kAddr);
  // Only the first call gets this reply, and pushes go out in the order asked, so it falls on
  // shard 5.
  w->add_shard_calls.reply({.status = 3});
  ASSERT_TRUE(f.modify({f.add(5), f.add(6), f.add(8, false)}, {}));
  ASSERT_TRUE(f.wait_for([&] { return f.node->pending_calls() == 0; }));
  // Status 3 on shard 5 is logged and shard 6 is still pushed; 8 is restored, not pushed.
  ASSERT_EQ(w->add_shard_calls.requests().size(), 2u);
  EXPECT_TRUE(f.sink.contains("add_shard: error from worker node logic status=3"));
  EXPECT_TRUE(f.sink.contains("add_shard: notified the worker node(http://w1:3000); index_id=2"));
  // Removed and added again in one task (rescheduled onto the worker it is on): it stays.
  ASSERT_TRUE(f.modify({f.add(7)}, {7, 42}));
  ASSERT_TRUE(f.wait_for([&] { return f.node->pending_calls() == 0; }));
  EXPECT_TRUE(f.run(f.node->get_shard_schedule(7)).has_value());
  EXPECT_TRUE(f.sink.contains("worker_node_meta: remove_shard: shard_id=7"));
  EXPECT_TRUE(f.sink.contains("worker_node_meta: remove_shard: shard_id=42"));
  EXPECT_EQ(w->add_shard_calls.requests().size(), 3u);
  // destroy names every scheduled shard, an empty start key as -inf.
  std::vector<ShardTaskHeader> hs = f.run(f.node->destroy());
  // Shards 5, 6, 7 and 8: shard 5 stays scheduled although the worker answered its push with
  // status 3, because a failed push does not undo the placement.
  EXPECT_EQ(hs.size(), 4u);
  for (const auto& h : hs)
    EXPECT_EQ(h.start_key, ::nusk::common::shard::HandleRange::from_bytes("", "").start);
}

TEST(WorkerNodeMeta, UnreachableWorkerDoesNotHoldUpHeartbeats) {
  Fixture f;
  f.workers->refuse(kAddr, 100, Error("refused"), 10s);
  ASSERT_TRUE(f.modify({f.add(1)}, {}));
  // The push is stuck in connection attempts; the heartbeat is answered at once.
  grpc::WorkerNodeHeartbeatResponse r = f.heartbeat({});
  // The shard is offered again because the response compares the schedule with the report and
  // takes no account of a push under way. That is also how a shard whose push fails still reaches
  // its worker.
  EXPECT_EQ(r.to_add.size(), 1u);
  // Here the clock must move, since each refusal takes 10 s. The 100 refusals outlast the three
  // attempts the fixture allows, so the push ends in an error and leaves the pending count.
  ASSERT_TRUE(f.wait_for([&] { return f.node->pending_calls() == 0; }, true));
  EXPECT_TRUE(
      f.sink.contains("Failed to connect to worker node server at http://w1:3000 (attempt 1/3)=refused"));
  EXPECT_TRUE(f.sink.contains("(attempt 3/3)=refused"));
  EXPECT_TRUE(f.sink.contains("err=exceed max attempts"));
}

// A worker that heartbeats but cannot be called: what is asked of it waits
// in a bounded set (pushes of one shard coalesce, compactions beyond the
// bound go back to their shards), and no compaction is declared lost before
// its request went out.
TEST(WorkerNodeMeta, AWorkerThatCannotBeCalledKeepsItsCallsBounded) {
  Fixture f;
  f.workers->refuse(kAddr, 10, Error("refused"), 1000s);  // this clock never gets there
  constexpr int kAsks = 10'000;
  size_t taken = 0;
  size_t refused = 0;
  std::vector<CompactionStateKey> keys;
  // All asked at once, then every answer awaited.
  std::vector<rt::OneshotReceiver<Result<rt::Unit>>> answers;
  std::vector<CompactionStateKey> asked;
  // Each round asks for a push of one of ten shards and for a compaction unlike all others. Pushes
  // can coalesce and compactions cannot, so the compactions are what presses on the bound: with
  // one call running and ten pushes waiting, 64 - 1 - 10 = 53 places are left for them.
  for (int i = 0; i < kAsks; ++i) {
    auto [mctx, mrx] = UnitTaskCtx::with_reply(kAddr);
    f.node->send_wn_task(WorkerNodeTask(ModifyShardTask{std::move(mctx), {f.add(uint64_t(i % 10))}, {}}));
    answers.push_back(std::move(mrx));
    compaction::CompactionState s;
    s.shard_id = uint64_t(i % 10);
    s.seq = uint64_t(i);
    s.worker = kAddr;
    s.start_time = f.time->wall_now();
    s.input_frags.push_back({});
    s.input_frags[0].f.frag_path = "f" + std::to_string(i);
    auto work = std::make_shared<CompactionWork>(s);
    asked.push_back(s.get_compaction_state_key());
    auto [ctx, rx] = UnitTaskCtx::with_reply(kAddr);
    f.node->send_wn_task(
        WorkerNodeTask(AddCompactionTask{std::move(ctx), {s.shard_id, "", "", 1, 4}, asked.back(), work}));
    answers.push_back(std::move(rx));
  }
  // Awaiting the receivers one after another is enough, since each keeps its answer until it is
  // read. The results therefore stay in the order asked.
  auto all = [](std::vector<rt::OneshotReceiver<Result<rt::Unit>>> rxs) -> awaitable<std::vector<bool>> {
    std::vector<bool> out;
    for (auto& r : rxs) {
      std::optional<Result<rt::Unit>> got = co_await r.recv();
      out.push_back(got && *got);
    }
    co_return out;
  };
  std::vector<bool> ok = f.run(all(std::move(answers)));
  // Answers alternate, the modification at 2i and the compaction at 2i + 1, so round 3 owns
  // entries 6 and 7.
  for (size_t i = 0; i < asked.size(); ++i) {
    ASSERT_TRUE(ok[2 * i]);  // every modification is taken
    (ok[2 * i + 1] ? taken : refused) += 1;
    if (ok[2 * i + 1]) keys.push_back(asked[i]);
  }
  asked = {};
  EXPECT_LE(f.node->pending_calls(), WorkerNodeMeta::kMaxPendingCalls);
  size_t tracked = 0;
  // An accepted compaction must be tracked, so the number found has to equal the number accepted.
  // `get_compaction` gives null for an unknown key.
  for (const auto& k : keys) tracked += f.run(f.node->get_compaction(k)) != nullptr;
  EXPECT_EQ(tracked, taken);
  EXPECT_LE(tracked, WorkerNodeMeta::kMaxPendingCalls);
  EXPECT_EQ(taken + refused, size_t(kAsks));
  // Nothing was sent: heartbeats that do not report the compactions count no miss.
  for (int i = 0; i < 5; ++i) f.heartbeat({});
  EXPECT_FALSE(f.shard_rx.try_recv());
  size_t still = 0;
  for (const auto& k : keys) still += f.run(f.node->get_compaction(k)) != nullptr;
  EXPECT_EQ(still, tracked);
  EXPECT_TRUE(f.workers->node(kAddr)->compact_fragments_calls.requests().empty());
}

// A compaction that finished or was given up while its request waited is
// not asked for; pushes of one shard asked while they wait go out once.
TEST(WorkerNodeMeta, WaitingCallsCoalesceAndAnUntrackedCompactionIsNotSent) {
  Fixture f;
  f.workers->refuse(kAddr, 3, Error("refused"), 10s);  // the first call's connection, 30 s
  ASSERT_TRUE(f.modify({f.add(1)}, {}));
  ASSERT_TRUE(f.wait_for([&] { return f.node->pending_calls() == 1; }));
  // Shard 1's push occupies the call loop, so the first of these waits and the next two find shard
  // 2 already waiting.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.modify({f.add(2)}, {}));
  compaction::CompactionState s;
  s.shard_id = 2;
  s.worker = kAddr;
  s.input_frags.push_back({});
  auto work = std::make_shared<CompactionWork>(s);
  CompactionStateKey key = s.get_compaction_state_key();
  auto [ctx, rx] = UnitTaskCtx::with_reply(kAddr);
  f.node->send_wn_task(WorkerNodeTask(AddCompactionTask{std::move(ctx), {2, "", "", 1, 1}, key, work}));
  auto wait = [](rt::OneshotReceiver<Result<rt::Unit>> r) -> awaitable<bool> {
    std::optional<Result<rt::Unit>> got = co_await r.recv();
    co_return got&&* got;
  };
  EXPECT_TRUE(f.run(wait(std::move(rx))));
  EXPECT_EQ(f.node->pending_calls(), 3u);  // the push under way, one push of shard 2, the compaction
  EXPECT_TRUE(f.run(f.node->remove_compaction(key)));  // finished meanwhile
  ASSERT_TRUE(f.wait_for([&] { return f.node->pending_calls() == 0; }, true));
  // The one request is shard 2's. Shard 1's push used up its three attempts on the three refusals
  // and failed, and the next call then connected.
  EXPECT_EQ(f.workers->node(kAddr)->add_shard_calls.requests().size(), 1u);
  EXPECT_TRUE(f.workers->node(kAddr)->compact_fragments_calls.requests().empty());
  // The flag stays false because the request never went out; misses are counted only for
  // compactions that were sent.
  EXPECT_FALSE(work->sent.load());
}

TEST(WorkerNodeMeta, ConnectionRetriesUntilTheWorkerAccepts) {
  Fixture f;
  f.workers->refuse(kAddr, 2, Error("refused"));
  auto a = f.node->get_client();
  auto b = f.node->get_client();
  auto both = [](awaitable<Result<WorkerClientRef>> x,
                 awaitable<Result<WorkerClientRef>> y) -> awaitable<bool> {
    Result<WorkerClientRef> rx = co_await std::move(x);
    Result<WorkerClientRef> ry = co_await std::move(y);
    co_return rx&& ry&&* rx == *ry;
  };
  // Spawned instead of run to completion, because the pauses between attempts need the clock to
  // advance meanwhile. The awaitables start when awaited, one after the other, so the second
  // caller finds the client already there: two refusals and one success make three attempts.
  auto fut = f.loop.spawn(both(std::move(a), std::move(b)));
  ASSERT_TRUE(f.wait_for([&] { return fut.wait_for(0s) == std::future_status::ready; }, true));
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(f.workers->attempts().size(), 3u);  // one initialisation for both callers
  EXPECT_EQ(f.sink.messages(worker::worker_node_service::kTarget).size(), 3u);
}

TEST(WorkerNodeMeta, AddCompactionIsAnsweredOnceTrackedNotAfterTheWorkersReply) {
  // The shard runner waits for this answer: a worker that takes its time (or
  // never answers) must not hold it.
  Fixture f;
  compaction::CompactionState s;
  s.shard_id = 3;
  s.worker = kAddr;
  s.input_frags.push_back({});
  auto work = std::make_shared<CompactionWork>(s);
  CompactionStateKey key = s.get_compaction_state_key();
  // The worker receives the request at once but replies 30 s later on the manual clock, so the
  // answer awaited below cannot have come from it.
  f.workers->node(kAddr)->compact_fragments_calls.reply({0}, 30s);
  auto [ctx, rx] = UnitTaskCtx::with_reply(kAddr);
  f.node->send_wn_task(WorkerNodeTask(AddCompactionTask{std::move(ctx), {3, "", "", 1, 4}, key, work}));
  auto wait = [](rt::OneshotReceiver<Result<rt::Unit>> r) -> awaitable<bool> {
    std::optional<Result<rt::Unit>> got = co_await r.recv();
    co_return got&&* got;
  };
  EXPECT_TRUE(f.run(wait(std::move(rx))));
  EXPECT_TRUE(f.run(f.node->get_compaction(key)));
  ASSERT_TRUE(
      f.wait_for([&] { return f.workers->node(kAddr)->compact_fragments_calls.requests().size() == 1; }));
  EXPECT_EQ(f.workers->node(kAddr)->compact_fragments_calls.answered(), 0u);
  // The call still ends (and nothing is left parked on the manual time).
  ASSERT_TRUE(
      f.wait_for([&] { return f.workers->node(kAddr)->compact_fragments_calls.answered() == 1; }, true));
}

TEST(WorkerNodeMeta, CompactionsAreAbortedAtTheFourthMissAndLongOnesLogged) {
  Fixture f;
  compaction::CompactionState s;
  s.shard_id = 3;
  s.table_id = 1;
  s.index_id = 2;
  s.seq = 4;
  s.worker = kAddr;
  s.start_time = f.time->wall_now();
  s.input_frags.push_back({});
  s.input_frags[0].f.frag_path = "a";
  auto work = std::make_shared<CompactionWork>(s);
  CompactionStateKey key = s.get_compaction_state_key();
  auto [ctx, rx] = UnitTaskCtx::with_reply(kAddr);
  // The failed call is only logged. The compaction stays tracked, and the heartbeats decide
  // whether the worker really has it.
  f.workers->node(kAddr)->compact_fragments_calls.fail(platform::grpc::RpcStatus(14, "down"));
  f.node->send_wn_task(WorkerNodeTask(AddCompactionTask{std::move(ctx), {3, "", "", 1, 4}, key, work}));
  auto wait = [](rt::OneshotReceiver<Result<rt::Unit>> r) -> awaitable<bool> {
    std::optional<Result<rt::Unit>> got = co_await r.recv();
    co_return got&&* got;
  };
  EXPECT_TRUE(f.run(wait(std::move(rx))));  // success, whatever the call brings
  EXPECT_TRUE(
      f.wait_for([&] { return f.sink.contains("handle_task(AddCompaction): failed to notify worker"); }));
  EXPECT_TRUE(f.sink.contains("receive error response of nusk_grpc::nusk::CompactFragResponse"));
  // Reported: exactly 600 s is not extra long, a nanosecond more is.
  grpc::CompactFragRequest running = f.workers->node(kAddr)->compact_fragments_calls.requests().at(0);
  f.time->set_wall(s.start_time + 600s);
  f.heartbeat({}, {running});
  EXPECT_FALSE(f.sink.contains("extra long compaction"));
  f.time->set_wall(s.start_time + 600s + 1ns);
  f.heartbeat({}, {running});
  EXPECT_TRUE(f.sink.contains("handle_compaction: extra long compaction"));
  // Misses count over the compaction's life, not in a row.
  f.heartbeat({});
  f.heartbeat({});
  f.heartbeat({}, {running});
  // Misses so far are two before the report and this one, which gives 3. The report in between
  // neither resets nor lowers the count, and the next miss is the fourth.
  f.heartbeat({});
  EXPECT_EQ(work->tick.load(), 3);
  EXPECT_TRUE(f.run(f.node->get_compaction(key)));
  EXPECT_FALSE(f.shard_rx.try_recv());
  f.heartbeat({});
  // The abort takes the compaction out of the proxy's own map and queues a task for the shard,
  // which has to clear its record too.
  EXPECT_FALSE(f.run(f.node->get_compaction(key)));
  std::optional<ShardTask> t = f.shard_rx.try_recv();
  ASSERT_TRUE(t);
  auto* abort = std::get_if<std::unique_ptr<shard_task::AbortCompactionTask>>(&t->kind());
  ASSERT_TRUE(abort);
  EXPECT_EQ((*abort)->key, key);
  EXPECT_EQ((*abort)->header.shard_id, 3u);
  // Reported again afterwards: untracked, only logged.
  f.heartbeat({}, {running});
  EXPECT_TRUE(f.sink.contains("handle_compaction: non traced compaction CK { shard_id: 3"));
}

}  // namespace
}  // namespace nusk::meta::writer::worker_node_meta
