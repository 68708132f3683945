// The fragment report entries against the real worker node manager and its
// proxies (fake worker clients), the shard task manager, the in-memory store
// and the manual time source.

#include <gtest/gtest.h>

#include "src/meta/writer/shard_task_mgr/lifecycle_scenario_testing.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::meta::writer::worker_node_mgr {
namespace {

using namespace std::chrono_literals;
using namespace writer::testing;
using grpc::ErrorCode;
using shard_info::ShardInfo;
using store::StoreOp;

// Worker w1 registered by its heartbeat; index 5 created with its shard on
// w1's schedule.
struct ReportFixture : MgrFixture {
  // The order of steps matters. Refusals for w1 are queued before anything can connect, the worker
  // manager exists before `start` receives it, and w1's heartbeat comes before the index is
  // created so that there is a registered worker to schedule the shard on. The three refusals
  // match the three attempts of the ConnectPolicy below.
  explicit ReportFixture(bool w1_unreachable = false) {
    config::MetaServiceConfig cfg = scenario_config();
    auto [tx, rx] = rt::unbounded_channel<WorkerNodeTask>();
    if (w1_unreachable) clients->refuse("w1", 3, Error("connection refused"));
    wmgr = WorkerNodeMgr::create(
        chan.first, tx, std::move(rx), cfg,
        WorkerNodeDeps{executor(), time, clients, worker_node_meta::ConnectPolicy{3, 1s}});
    start(cfg, wmgr);
    grpc::WorkerNodeHeartbeatRequest hb;
    hb.addr = "w1";
    hb.status = grpc::WorkerNodeStatus{0.5, 1};
    EXPECT_TRUE(run(wmgr->report_worker_node_status(hb)));
    // Kept as a weak pointer, so the fixture does not itself keep the proxy alive and the
    // destructor can observe it going away.
    w1 = run(wmgr->get_worker_node("w1"));
    Result<grpc::CreateIndexResponse> created = run(mgr->on_msg_create_index(create_index_request(5)));
    EXPECT_TRUE(created && created->status == 0 && created->error_message.empty());
    index = run(mgr->get_index(5, 1)).value();
    shard = run(index->all_shards()).at(0);
    info = read(shard);
    // Forgets the store calls made while the index was created, so a test that counts
    // `update_shard` calls starts from zero.
    store->clear_calls();
    drained();
  }
  // Every loop of the worker manager and of w1's proxy holds its owner
  // until it ends: once both are gone nothing of theirs is left running.
  ~ReportFixture() {
    mgr->stop();
    settle();
    EXPECT_TRUE(mgr->stopped());
    wmgr->stop();
    // Taken before the reset, since afterwards the fixture has no other way to tell whether the
    // manager is still held somewhere.
    std::weak_ptr<WorkerNodeMgr> weak = wmgr;
    wmgr.reset();
    stop_all();  // lets the shard task manager, which holds the worker manager, go
    // Loops parked on the manual clock end only when time moves, hence the step to the next timer
    // before settling. The bound turns an owner that is never released into a failed expectation
    // instead of a hang.
    for (int i = 0; i < 10'000 && !(weak.expired() && w1.expired()); ++i) {
      time->advance_to_next();
      settle();
    }
    EXPECT_TRUE(weak.expired() && w1.expired());
  }

  // Prefixes `k` with the start of the shard's range so that the key lands inside it. A bare "a"
  // without the prefix is what the out-of-range case below relies on.
  std::string key(const std::string& k) { return info.range.start.to_bytes() + k; }
  grpc::AppendDeltaFragMetaRequest delta(std::vector<grpc::FragMeta> frags) {
    grpc::AppendDeltaFragMetaRequest req;
    req.table_id = 5;
    req.index_id = 1;
    req.shard_id = info.shard_id;
    req.worker_node_addr = "w1";
    req.frag_metas = std::move(frags);
    req.last_cdc_file = "cdc-1";
    return req;
  }
  // Folds both kinds of answer into one string: a status becomes its number, such as "13", and an
  // error value becomes "error: " plus its message. A table row can then tell a refusal reported
  // as a status from a failed call.
  std::string outcome(Result<ErrorCode> r) {
    return r ? std::to_string(int32_t(*r)) : "error: " + r.error().message();
  }
  // Two level-0 entries and a compaction of both, tracked by w1's proxy.
  std::pair<compaction::CompactionStateKey, compaction::CompactionState> tracked_compaction() {
    // The fragments go in through the real report entry, so both are committed before the
    // compaction is scheduled over them.
    for (const char* p : {"d1", "d2"})
      EXPECT_EQ(outcome(run(wmgr->on_msg_append_delta_frag_meta(
                    delta({frag_over(p, key("a"), key("b"), key("c"))})))),
                "0");
    Result<std::pair<ErrorCode, std::string>> m =
        run(mgr->manual_schedule_compaction_by_shard(5, 1, "", "", 0));
    EXPECT_TRUE(m && m->first == ErrorCode::Success);
    // Read again because `info` was taken before the appends and knows nothing of the compaction.
    ShardInfo now = read(shard);
    EXPECT_EQ(now.progress.compaction_state.size(), 1u);
    return *now.progress.compaction_state.begin();
  }
  // Builds the report w1 would send for `s`. Worker, header and seq have to agree with the tracked
  // compaction, because the entry derives its lookup key from the request. The header is read at
  // call time, not taken from `info`.
  grpc::FinishCompactFragRequest finish(const compaction::CompactionState& s) {
    grpc::FinishCompactFragRequest req;
    req.addr = s.worker;
    req.shard = read(shard).get_header();
    req.table_id = 5;
    req.index_id = 1;
    req.seq = s.seq;
    for (const auto& e : s.input_frags) req.input_frags.push_back(e.f);
    req.output_frags = {frag_over("out", key("a"), key("b"), key("c"))};
    return req;
  }
  // Asks the proxy itself, not the shard's record. The two are released separately: the record by
  // the shard task, the proxy's entry by the report entry afterwards. An unregistered w1 also
  // gives false.
  bool tracked(const compaction::CompactionStateKey& k) {
    WorkerNodeMetaRef node = run(wmgr->get_worker_node("w1"));
    return node && run(node->get_compaction(k)) != nullptr;
  }

  std::shared_ptr<nusk::testing::FakeWorkerClientFactory> clients =
      std::make_shared<nusk::testing::FakeWorkerClientFactory>(time);
  std::shared_ptr<WorkerNodeMgr> wmgr;
  std::weak_ptr<WorkerNodeMeta> w1;
  FTSIndexRef index;
  ShardRef shard;
  // A snapshot from construction, used for the shard id and range. Later commits do not show here;
  // tests call `read(shard)` for current state.
  ShardInfo info;
};

TEST(AppendDeltaEntry, Statuses) {
  grpc::FragMeta no_prop = frag_over("np", "", "", "");
  no_prop.property.reset();
  struct Case {
    const char* name;
    // A function and not a ready request, because the shard id and key prefix are known only once
    // the row's own fixture exists.
    std::function<grpc::AppendDeltaFragMetaRequest(ReportFixture&)> req;
    std::string want;
    // Also the expected number of `update_shard` calls: a commit moves seq from 0 to 1 with one
    // store write, and a refused report leaves both at 0.
    uint64_t seq_after;
  } cases[] = {
      {"worker not registered",
       [](ReportFixture& f) {
         auto r = f.delta({frag_over("d", f.key("a"), f.key("b"), f.key("c"))});
         r.worker_node_addr = "w9";
         return r;
       },
       "13", 0},
      {"shard not on the worker",
       [](ReportFixture& f) {
         auto r = f.delta({frag_over("d", f.key("a"), f.key("b"), f.key("c"))});
         // The worker is known but has no schedule entry for this id, so the lookup after the
         // worker check is the one that refuses.
         r.shard_id += 100;
         return r;
       },
       "14", 0},
      {"fragment outside the range",
       [](ReportFixture& f) { return f.delta({frag_over("d", "a", "b", "c")}); }, "16", 0},
      {"fragment without property", [&](ReportFixture& f) { return f.delta({no_prop}); }, "1", 0},
      {"committed",
       [](ReportFixture& f) { return f.delta({frag_over("d", f.key("a"), f.key("b"), f.key("c"))}); }, "0",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFixture f;
    EXPECT_EQ(f.outcome(f.run(f.wmgr->on_msg_append_delta_frag_meta(c.req(f)))), c.want);
    EXPECT_EQ(f.read(f.shard).seq, c.seq_after);
    EXPECT_EQ(f.store->count_calls(StoreOp::update_shard), c.seq_after);
  }
}

// The reply follows the commit: a worker whose connection attempts are
// parked on the clock (its AddShard push still retrying) does not hold it.
TEST(AppendDeltaEntry, CommittedReplyDoesNotWaitForAnUnreachableWorker) {
  ReportFixture f(true);
  // Proves something is really parked on the clock; without a pending wait the reply below would
  // show nothing about not being held up.
  EXPECT_GT(f.time->waiters(), 0u);
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_msg_append_delta_frag_meta(
                f.delta({frag_over("d", f.key("a"), f.key("b"), f.key("c"))})))),
            "0");
  EXPECT_EQ(f.read(f.shard).seq, 1u);
}

TEST(FinishCompactionEntry, StatusesAndRelease) {
  ReportFixture f;
  auto [key, state] = f.tracked_compaction();
  grpc::FinishCompactFragRequest ok = f.finish(state);

  // The three refusals follow the entry's order of checks: shard header, then worker, then tracked
  // compaction. None reaches the shard task, so `ok` stays valid for the steps below.
  grpc::FinishCompactFragRequest no_shard = ok;
  no_shard.shard.reset();
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_compaction_finish(no_shard))), "2");
  grpc::FinishCompactFragRequest other_worker = ok;
  other_worker.addr = "w9";
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_compaction_finish(other_worker))), "13");
  grpc::FinishCompactFragRequest unknown = ok;
  unknown.seq += 100;
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_compaction_finish(unknown))), "15");

  // The runner fails: the compaction stays tracked and may be reported again.
  f.store->fail_next(StoreOp::update_shard, Error("db down"));
  // The runner's error is turned into status 1, and the entry returns before `remove_compaction`.
  // That is why the same request can succeed on the next try.
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_compaction_finish(ok))), "1");
  EXPECT_TRUE(f.tracked(key));
  EXPECT_EQ(f.read(f.shard).progress.compaction_state.size(), 1u);

  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_compaction_finish(ok))), "0");
  EXPECT_FALSE(f.tracked(key));
  ShardInfo after = f.read(f.shard);
  EXPECT_TRUE(after.progress.compaction_state.empty());
  // Fatal on mismatch because the next line indexes the first element. The two inputs have been
  // replaced by the single output.
  ASSERT_EQ(after.manifest.fragments.size(), 1u);
  EXPECT_EQ(after.manifest.fragments[0].f.frag_path, "out");
  EXPECT_TRUE(f.sink.contains("on_compaction_finish: removed compaction, compaction_key=CK {"));
  // Released: a second report finds nothing.
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_compaction_finish(ok))), "15");
}

TEST(FinishCompactionEntry, ShardLeftTheWorkerWhileItsCompactionRan) {
  ReportFixture f;
  auto [key, state] = f.tracked_compaction();
  std::vector<worker_node_task::ModifyShardTaskRemove> removes{{f.info.shard_id}};
  ASSERT_TRUE(f.run(f.wmgr->send_modify_shard("w1", {}, removes)));
  // The answer is 14 and not 15 because the compaction is looked up first and still found; only
  // the schedule lookup after it fails. The entry returns there, so the compaction stays tracked.
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_compaction_finish(f.finish(state)))), "14");
  EXPECT_TRUE(f.tracked(key));
}

// Base fragments go to the shard task manager directly: the request names a table and index but no
// worker or shard, so the worker lookups of the delta entry play no part.
TEST(AppendBaseEntry, Statuses) {
  grpc::FragMeta no_prop = frag_over("np", "", "", "");
  no_prop.property.reset();
  struct Case {
    const char* name;
    std::function<grpc::AppendBaseFragMetaRequest(ReportFixture&)> req;
    std::string want;  // a status, or the start of the error's message
    size_t frags_after;
  } cases[] = {
      {"index not registered",
       [](ReportFixture&) {
         return grpc::AppendBaseFragMetaRequest{5, 9, {}};
       },
       "error: The index is not bootstrapped table_id=5 index_id=9", 0},
      {"no fragments",
       [](ReportFixture&) {
         return grpc::AppendBaseFragMetaRequest{5, 1, {}};
       },
       "0", 0},
      {"second fragment without property",
       [&](ReportFixture& f) {
         // The first fragment is valid, yet nothing is committed: one fragment without a property
         // rejects the whole request.
         return grpc::AppendBaseFragMetaRequest{
             5, 1, {frag_over("b", f.key("a"), f.key("b"), f.key("c")), no_prop}};
       },
       "error: append_base_frag_meta: reject fragments for empty property Frag {", 0},
      {"fragment outside every shard",
       [](ReportFixture& f) {
         // Again all or nothing: "b" fits the shard, but "far" fits none, and the shard ends with
         // no fragments.
         return grpc::AppendBaseFragMetaRequest{
             5, 1, {frag_over("b", f.key("a"), f.key("b"), f.key("c")), frag_over("far", "zz", "zz", "zz")}};
       },
       "11", 0},
      {"committed",
       [](ReportFixture& f) {
         return grpc::AppendBaseFragMetaRequest{
             5,
             1,
             {frag_over("b1", f.key("a"), f.key("b"), f.key("c")), frag_over("b2", "", f.key("b"), "")}};
       },
       "0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFixture f;
    std::string got = f.outcome(f.run(f.mgr->on_msg_append_base_frag_meta(c.req(f))));
    // Compared by prefix because the rejection message goes on with a dump of the fragment.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(f.read(f.shard).manifest.fragments.size(), c.frags_after);
    // Two fragments for the same shard are committed by a single store write, so the expected
    // count is 1 and not 2.
    EXPECT_EQ(f.store->count_calls(StoreOp::update_shard), c.frags_after ? 1u : 0u);
  }
}

// With the shard runners gone the entries answer error values and commit
// nothing.
TEST(ReportEntries, ClosedQueueIsAnError) {
  ReportFixture f;
  // Has to come before the stop, since both the appends and the scheduling need running shard
  // runners.
  auto [key, state] = f.tracked_compaction();
  f.mgr->stop();
  f.settle();
  ASSERT_TRUE(f.mgr->stopped());
  // Drops the writes made while setting up the compaction, so the final count covers only what
  // happens after the stop.
  f.store->clear_calls();
  // The worker manager still runs, so the worker, compaction and schedule lookups succeed and the
  // failure comes from the send. It returns before the removal, which leaves the compaction
  // tracked.
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_compaction_finish(f.finish(state)))),
            "error: on_compaction_finish: send message err=channel closed");
  EXPECT_TRUE(f.tracked(key));
  EXPECT_EQ(f.outcome(f.run(f.wmgr->on_msg_append_delta_frag_meta(
                f.delta({frag_over("d", f.key("a"), f.key("b"), f.key("c"))})))),
            "error: append_delta_frag_meta: send shard task failed, err=channel closed");
  EXPECT_EQ(f.outcome(f.run(f.mgr->on_msg_append_base_frag_meta(grpc::AppendBaseFragMetaRequest{
                5, 1, {frag_over("b", f.key("a"), f.key("b"), f.key("c"))}}))),
            fmt::format("error: append_base_frag_meta: send shard task failed, shard={}, err=channel closed",
                        f.info.shard_id));
  EXPECT_EQ(f.store->count_calls(StoreOp::update_shard), 0u);
}

}  // namespace
}  // namespace nusk::meta::writer::worker_node_mgr
