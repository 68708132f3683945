/*
 * Drives the shard task runners, the manager's lookups and manual compaction, and the collector of
 * worker changes, and judges them by returned values, oneshot replies and captured log lines.
 * Runner tests push tasks into the manager's queue, from which the global runner hands them to a
 * local runner picked by shard id; with no index in the map each lookup fails, and that failure
 * shows who ran the task and in what order. Manager tests put an index into the map first and then
 * call the manager directly from a coroutine run by the fixture. The collector test works without
 * a manager.
 */
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::shard_task_mgr {
namespace {

using namespace std::chrono_literals;
using namespace writer::testing;
using shard_task::ShardTaskHeader;
using shard_task_runner::LocalRunnerRouter;
using shard_task_runner::ShardTaskRunner;

// Qualified because the enclosing namespace has a kTarget of its own, the manager's; filtering by
// that one would miss the runners' lines.
constexpr std::string_view kRunnerTarget = shard_task_runner::kTarget;

// A started manager with `runners` local runners beside the global one; with 0 the global runner
// executes the tasks itself.
struct Fixture : MgrFixture {
  explicit Fixture(uint64_t runners) {
    config::MetaServiceConfig cfg;
    cfg.shard.shard_scheduler_runner_cnt = runners;
    start(cfg);
  }
  // Settles first and then reads the flag, since stop() only queues Hup and returns before the
  // runners have ended.
  bool wait_stopped() {
    settle();
    return mgr->stopped();
  }
  // Sends NeedReschedule for `shard_id` and returns the error text it is answered with.
  std::string answer_of(uint64_t shard_id) {
    // The sending half of the reply travels inside the task's context. A task dropped unanswered
    // therefore closes `rx`, and the wait ends with "closed" instead of hanging.
    auto [ctx, rx] = shard_task::UnitCtx::with_reply(time);
    mgr->shard_task_sender().send(
        ShardTask(shard_task::NeedRescheduleTask{std::move(ctx), ShardTaskHeader{1, 2, {}, shard_id}}));
    // The receiver is taken by value so that it lives in the coroutine's frame across the
    // suspension.
    auto wait = [](rt::OneshotReceiver<Result<rt::Unit>> r) -> awaitable<std::optional<Result<rt::Unit>>> {
      co_return co_await r.recv();
    };
    std::optional<Result<rt::Unit>> got = run(wait(std::move(rx)));
    if (!got) return "closed";
    return *got ? "ok" : got->error().message();
  }
};

TEST(ShardTaskRunner, RoutesByShardIdAndKeepsTheOrderOfOneShard) {
  Fixture f(3);
  // No index exists: every task ends at its lookup, whose log line names
  // the runner that executed it.
  const std::string no_index = "The index is not bootstrapped table_id=1 index_id=2, total index=0";
  // The local runner is the shard id modulo the runner count: with three, 7 % 3 = 1 and 4 % 3 = 1
  // share L1, while 9 % 3 = 0 goes to L0. Each call waits for its answer, so these three log lines
  // come in call order even across runners.
  EXPECT_EQ(f.answer_of(7), no_index);
  EXPECT_EQ(f.answer_of(4), no_index);
  EXPECT_EQ(f.answer_of(9), no_index);
  // Contexts without reply: the lines show the order on the shard's runner.
  const auto& tx = f.mgr->shard_task_sender();
  ShardTaskHeader h{1, 2, {}, 7};
  // All three carry shard id 7, the merge in its own last field and the others in their header, so
  // different kinds of task still meet on L1 and keep their sending order.
  tx.send(ShardTask(shard_task::AbortCompactionTask{shard_task::UnitCtx(f.time, {}, {}), {}, h}));
  tx.send(ShardTask(shard_task::NeedRescheduleTask{shard_task::UnitCtx(f.time, {}, {}), h}));
  tx.send(ShardTask(shard_task::MergeTask{shard_task::UnitCtx(f.time, {}, {}), {}, nullptr, 7}));
  // Its reply also serves as a barrier: once it arrives, L1 has finished the tasks queued before
  // it and the log can be read.
  f.answer_of(7);  // behind the three on the same runner (the merge of no index ends silently)
  std::vector<std::string> lines;
  // Matches on the words after the runner's name, because the abort line has no colon there and
  // the reschedule lines do. The cut at ", start_key=" leaves just the runner, the step and the
  // shard.
  for (const auto& r : f.sink.records())
    if (r.target == kRunnerTarget && r.message.find("failed to find shard") != std::string::npos)
      lines.push_back(r.message.substr(0, r.message.find(", start_key=")));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Sche[L1](resche): failed to find shard, t_1/i_2/s_7",
                       "Sche[L1](resche): failed to find shard, t_1/i_2/s_4",
                       "Sche[L0](resche): failed to find shard, t_1/i_2/s_9",
                       "Sche[L1](compact_abort) failed to find shard, t_1/i_2/s_7",
                       "Sche[L1](resche): failed to find shard, t_1/i_2/s_7",
                       "Sche[L1](resche): failed to find shard, t_1/i_2/s_7",
                   }));
}

TEST(ShardTaskRunner, HupReachesEveryRunnerAndStoppedWaitsForAllOfThem) {
  Fixture f(2);
  EXPECT_FALSE(f.mgr->stopped());
  f.mgr->stop();
  ASSERT_TRUE(f.wait_stopped());
  // Every loop had ended when the flag turned: each logged its hup line.
  std::vector<std::string> hups;
  for (const std::string& m : f.sink.messages(kRunnerTarget))
    if (m.ends_with(": runner hup")) hups.push_back(m);
  // Two local runners and the global one make three.
  ASSERT_EQ(hups.size(), 3u);
  EXPECT_EQ(hups[0], "Sche[G](hup): runner hup");
  // The global runner logs first, as the Hup passes through it. The local ones end in no fixed
  // order, so only the lines behind the first are sorted.
  std::sort(hups.begin() + 1, hups.end());
  EXPECT_EQ(hups[1], "Sche[L0](hup): runner hup");
  EXPECT_EQ(hups[2], "Sche[L1](hup): runner hup");
  EXPECT_TRUE(f.sink.contains("shutdown shard scheduler"));
  // A stop after the end changes nothing.
  f.mgr->stop();
  EXPECT_TRUE(f.mgr->stopped());
}

TEST(ShardTaskRunner, WithoutLocalRunnersTheGlobalRunnerExecutesAndStopsAlone) {
  Fixture f(0);
  EXPECT_EQ(f.answer_of(7), "The index is not bootstrapped table_id=1 index_id=2, total index=0");
  EXPECT_TRUE(f.sink.contains("Sche[G](resche): failed to find shard, t_1/i_2/s_7"));
  f.mgr->stop();
  ASSERT_TRUE(f.wait_stopped());
  // Tasks sent after the end are refused by the closed queue.
  EXPECT_TRUE(f.mgr->shard_task_sender().is_closed());
  // A refused send is told by the return value alone, so a caller that ignores it loses the task
  // unnoticed.
  EXPECT_FALSE(f.mgr->shard_task_sender().send(ShardTask(ShardTask::Hup{})));
}

// Calls the dispatch step directly on a hand-built router, with no runner loop behind it, to show
// what a sender sees when the local runner is gone.
TEST(ShardTaskRunner, ForwardToAnEndedLocalRunnerDropsTheTask) {
  log::CaptureSink sink;
  auto time = std::make_shared<rt::ManualTime>();
  LocalRunnerRouter::Sender global;
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = rt::unbounded_channel<ShardTask>();
    global.locals.push_back(tx);  // rx goes now: that runner has ended
  }
  LocalRunnerRouter router(std::move(global));
  EXPECT_EQ(router.ident(), "Sche[G]");
  EXPECT_EQ(router.ident("hup"), "Sche[G](hup)");
  EXPECT_EQ(LocalRunnerRouter(LocalRunnerRouter::Receiver{0}).ident("merge"), "Sche[L0](merge)");
  auto [ctx, rx] = shard_task::UnitCtx::with_reply(time);
  // An empty result means the router consumed the task, delivered or not; a value means the caller
  // must execute it itself. Here 3 % 2 = 1 picks the second queue, whose receiver is gone, so the
  // task is destroyed together with its reply sender and `rx` closes.
  std::optional<ShardTask> kept = ShardTaskRunner::try_dispatch_to_local_runner(
      router, ShardTask(shard_task::CheckAfterAppendTask{std::move(ctx), ShardTaskHeader{1, 2, {}, 3}}));
  EXPECT_FALSE(kept);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(sink.contains("dispatch: failed to dispath to 1, "));
  // Hup stays with the global runner.
  EXPECT_TRUE(ShardTaskRunner::try_dispatch_to_local_runner(router, ShardTask(ShardTask::Hup{})));
}

// Fills the index before it enters the map, so a lookup cannot meet it half built. One cut makes
// two shards: {"m"} gives shard 1 from negative infinity and shard 2 from "m".
awaitable<void> add_test_index(ShardTaskManager& mgr, std::vector<std::string> cuts, int64_t table_id = 1,
                               int64_t index_id = 2) {
  FTSIndexRef index = make_index(mgr.store(), table_id, index_id);
  co_await fill_index(*index, cuts);
  co_await mgr.insert_index(index);
}

TEST(ShardTaskManager, Lookups) {
  Fixture f(0);
  // The manager comes in as a parameter, not a capture: captures stay in the lambda object and are
  // not copied into the coroutine's frame. The reference holds because the fixture outlives the
  // run.
  auto body = [](ShardTaskManager& mgr) -> awaitable<void> {
    Result<FTSIndexRef> none = co_await mgr.get_index(5, 1);
    // Stands in for gtest's ASSERT macros, whose plain `return` is not allowed in a coroutine. The
    // check must stop the body here, as the next line reads the error.
    NUSK_CO_ASSERT(!none);
    EXPECT_EQ(none.error().message(), "The index is not bootstrapped table_id=5 index_id=1, total index=0");

    std::vector<std::string> cuts{"m"};
    co_await add_test_index(mgr, cuts);
    Result<FTSIndexRef> other = co_await mgr.get_index(1, 3);
    NUSK_CO_ASSERT(!other);
    EXPECT_EQ(other.error().message(), "The index is not bootstrapped table_id=1 index_id=3, total index=1");

    Result<ShardRef> second = co_await mgr.get_shard(1, 2, RangeBound::key("m"));
    NUSK_CO_ASSERT(second);
    EXPECT_EQ((*second)->try_read().value()->shard_id, 2u);
    // Only the exact start bound names a shard.
    Result<ShardRef> inside = co_await mgr.get_shard(1, 2, RangeBound::key("a"));
    NUSK_CO_ASSERT(!inside);
    // The key is printed in hex: "a" is byte 0x61. It lies inside shard 1, yet the lookup does not
    // search for the covering shard.
    EXPECT_EQ(inside.error().message(), "The shard is not bootstrapped table_id=1 index_id=2, start_key=61");

    shard_event::ShardEvent sync = co_await mgr.build_full_sync();
    auto* full = std::get_if<shard_event::ShardEvent::FullSync>(&sync.kind);
    NUSK_CO_ASSERT(full);
    EXPECT_EQ(full->indexes.size(), 1u);
    EXPECT_EQ(full->shards->size(), 2u);
  };
  f.run(body(*f.mgr));
}

TEST(ShardTaskManager, ShardManifestQuery) {
  Fixture f(0);
  auto body = [](ShardTaskManager& mgr) -> awaitable<void> {
    std::vector<std::string> cuts{"m"};
    co_await add_test_index(mgr, cuts);
    Result<ShardRef> first = co_await mgr.get_shard(1, 2, RangeBound::neg_inf());
    NUSK_CO_ASSERT(first);
    {
      // The guard ends with this block, so the record is no longer write-locked when the queries
      // below read it.
      rt::WriteGuard<shard_info::ShardInfo> s = co_await (*first)->write();
      grpc::FragMeta frag;
      frag.frag_path = "f1";
      std::vector<grpc::FragMeta> frags{frag};
      s->manifest.append_delta_fragments(frags, {1, 1});
      s->seq = 4;
    }
    struct Case {
      int64_t index_id;
      std::optional<grpc::KeyRange> range;
      int32_t status;
      uint64_t shard_id;
      size_t frags;
    };
    // A failed lookup is still a successful call: the code goes into `status` (12 for the index,
    // 11 for the shard) and the shard id stays 0. The end key does not take part in the choice:
    // "zz" lies far past the end of shard 1 at "m", and shard 1 is still the answer.
    const Case cases[] = {
        {9, grpc::KeyRange{"", ""}, 12, 0, 0},   // no such index
        {2, grpc::KeyRange{"a", ""}, 11, 0, 0},  // not the start of a shard
        {2, grpc::KeyRange{"", "zz"}, 0, 1, 1},  // empty start key: the first shard
        {2, grpc::KeyRange{"m", ""}, 0, 2, 0},
    };
    for (const Case& c : cases) {
      grpc::DebugGetShardManifestRequest req{1, c.index_id, c.range};
      Result<grpc::DebugGetShardManifestResponse> resp = co_await mgr.debug_get_shard_manifest(req);
      NUSK_CO_ASSERT(resp);
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->shard_id, c.shard_id);
      EXPECT_EQ(resp->frag_metas.size(), c.frags);
      // Only shard 1 was given a sequence number and a fragment above; the check on the fragment
      // count comes first because the path is read from element 0.
      if (c.shard_id == 1) {
        EXPECT_EQ(resp->seq, 4u);
        EXPECT_EQ(resp->frag_metas[0].frag_path, "f1");
      }
    }
    // A request without a key range is an error value, not a crash.
    grpc::DebugGetShardManifestRequest bare{1, 2, std::nullopt};
    Result<grpc::DebugGetShardManifestResponse> none = co_await mgr.debug_get_shard_manifest(bare);
    EXPECT_FALSE(none);
  };
  f.run(body(*f.mgr));
}

TEST(ShardTaskManager, ManualCompactionByShard) {
  Fixture f(2);
  auto body = [](ShardTaskManager& mgr) -> awaitable<void> {
    Result<std::pair<grpc::ErrorCode, std::string>> no_index =
        co_await mgr.manual_schedule_compaction_by_shard(1, 2, "", "", 1);
    EXPECT_FALSE(no_index);

    // Registered without any shards, so the index is found but the range reaches nothing. That
    // counts as success with an empty message, unlike the unknown index before it, which is an
    // error.
    FTSIndexRef empty = make_index(mgr.store(), 1, 2);
    co_await mgr.insert_index(empty);
    Result<std::pair<grpc::ErrorCode, std::string>> nothing =
        co_await mgr.manual_schedule_compaction_by_shard(1, 2, "a", "b", 1);
    NUSK_CO_ASSERT(nothing);
    EXPECT_EQ(nothing->first, grpc::ErrorCode::Success);
    EXPECT_EQ(nothing->second, "");

    std::vector<std::string> cuts{"m"};
    co_await add_test_index(mgr, cuts, 1, 3);
    // The range from "a" to "n" crosses the cut at "m" and so touches both shards.
    Result<std::pair<grpc::ErrorCode, std::string>> both =
        co_await mgr.manual_schedule_compaction_by_shard(1, 3, "a", "n", 0);
    NUSK_CO_ASSERT(both);
    // Both shards answer: their level 0 is empty, so nothing is scheduled.
    EXPECT_EQ(both->first, grpc::ErrorCode::Success);
    EXPECT_EQ(both->second, "");
  };
  f.run(body(*f.mgr));
  // This line comes from the call on the index without shards. Keys are logged as decimal bytes
  // here, "a" as 97 and "b" as 98, not in hex as in the lookup errors.
  EXPECT_TRUE(
      f.sink.contains("manual_compaction: scheduled 0 shards, table_id=1, index_id=2, start_key=[97], "
                      "end_key=[98], level=1"));
}

TEST(ModifyCollector, SendAllStopsAtTheFirstFailingWorker) {
  auto body = []() -> awaitable<void> {
    FakeWorkerNodeMgr workers;
    // send_all() can be called only on an rvalue, so a collector is used up by sending: a
    // temporary here, std::move below.
    Status empty = co_await ModifyCollector(workers).send_all();
    EXPECT_TRUE(empty);
    EXPECT_TRUE(workers.calls.empty());

    workers.failing_addr = "w1";
    ModifyCollector c(workers);
    FTSIndexRef index = make_index(mem_store());
    shard_info::ShardInfo a;
    a.shard_id = 1;
    a.writer = "w1";
    shard_info::ShardInfo b;
    b.shard_id = 2;
    b.writer = "w2";
    // The placement is filed under the shard's own writer, so `a` goes to w1 and `b` to w2, where
    // it joins the removal of shard 3 in a single call.
    c.set_add_shard(a, index, true);
    c.set_add_shard(b, index, true);
    c.set_remove_shard("w2", 3);
    Status st = co_await std::move(c).send_all();
    NUSK_CO_ASSERT(!st);
    EXPECT_EQ(st.error().message(), "addr=w1");
    EXPECT_EQ(st.error().causes(), (std::vector<std::string>{"worker is down"}));
    // Nothing is sent after the failing worker, whichever came first.
    NUSK_CO_ASSERT(!workers.calls.empty());
    EXPECT_EQ(workers.calls.back().addr, "w1");
    EXPECT_EQ(workers.calls.back().adds, (std::vector<uint64_t>{1}));
    // The collector keeps its workers in an unordered map, so w2 may come before w1 or not at all.
    // Two calls mean w2 was visited first and got its placement and removal together; one call
    // means w1 failed at once.
    if (workers.calls.size() == 2) {
      EXPECT_EQ(workers.calls[0].adds, (std::vector<uint64_t>{2}));
      EXPECT_EQ(workers.calls[0].removes, (std::vector<uint64_t>{3}));
    }
  };
  rt::testing::TestLoop().run(body());
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_mgr
