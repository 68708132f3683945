// Shard ownership under races and faults: appends land only in the shard they
// name, a dropped index leaves nothing behind, shards without a live writer
// get one, stale records change nothing, and index creation's faults. On the
// in-memory store, the recording worker manager and the manual time source.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "src/meta/writer/shard_task_mgr/lifecycle_scenario_testing.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::shard_task_mgr {
namespace {

using namespace std::chrono_literals;
using namespace writer::testing;
using shard_info::ShardInfo;
using shard_task::AppendReply;
using shard_task::ShardTask;
using shard_task::ShardTaskHeader;
using store::StoreOp;

// A store that can hold one operation on a manual time of its own until the
// test advances it: a split or merge right after its commit, a shard's first
// write right before it.
class GateStore : public store::MemMetaStore {
 public:
  GateStore()
      : MemMetaStore(std::make_shared<service_discovery::election::FakeLeadership>(),
                     std::make_shared<rt::ManualTime>()) {}
  awaitable<Result<std::vector<ShardInfo>>> split_shards(const ShardInfo& parent,
                                                         std::vector<ShardInfo> children,
                                                         size_t batch) override {
    Result<std::vector<ShardInfo>> r =
        co_await MemMetaStore::split_shards(parent, std::move(children), batch);
    if (held == StoreOp::split_shards) co_await gate->sleep_for(1s);
    co_return r;
  }
  awaitable<Result<ShardInfo>> merge_shards(std::vector<const ShardInfo*> olds, ShardInfo merged) override {
    Result<ShardInfo> r = co_await MemMetaStore::merge_shards(std::move(olds), std::move(merged));
    if (held == StoreOp::merge_shards) co_await gate->sleep_for(1s);
    co_return r;
  }
  awaitable<Result<uint64_t>> init_first_shard(const ShardInfo& s) override {
    if (held == StoreOp::init_first_shard) co_await gate->sleep_for(1s);
    Result<uint64_t> r = co_await MemMetaStore::init_first_shard(s);
    co_return r;
  }
  std::atomic<StoreOp> held{StoreOp::restore_indexes};  // an operation never held
  std::shared_ptr<rt::ManualTime> gate = std::make_shared<rt::ManualTime>();
};

struct OwnFixture : MgrFixture {
  OwnFixture() {
    store = gate_store;
    start(scenario_config());
    workers->registered = {"w1", "w2"};
  }
  // Index (1, 2) with stored shards cut at `cuts`, written by `writers`.
  FTSIndexRef add_index(std::vector<std::string> cuts, std::vector<std::string> writers) {
    FTSIndexRef ix = make_index(store, 1, 2);
    EXPECT_TRUE(run(store->init_index(ix->table_info(), ix->index_info(), "b", "p")));
    cuts.push_back("");
    std::string start;
    for (size_t i = 0; i < cuts.size(); ++i) {
      ShardRef rec = make_shard(0, range(start, cuts[i]), writers.at(i), 1, 2);
      ShardInfo& info = **rec->try_write();
      info.stats = common::ShardStats::create(0, time);
      info.shard_id = run(store->init_shard(info)).value();
      run(ix->add_shard(info.range.start, rec));
      mgr->shard_count().fetch_add(1);
      start = cuts[i];
    }
    run(mgr->insert_index(ix));
    return ix;
  }
  void release() {
    gate_store->held = StoreOp::restore_indexes;
    gate_store->gate->advance(1s);
  }
  Result<AppendReply> append(const FTSIndexRef& ix, ShardTaskHeader h, std::vector<grpc::FragMeta> frags) {
    return ask<AppendReply>(*this, [&](shard_task::AppendCtx ctx) {
      grpc::AppendDeltaFragMetaRequest req;
      req.table_id = h.table_id;
      req.index_id = h.index_id;
      req.shard_id = h.shard_id;
      req.frag_metas = std::move(frags);
      return shard_task::AppendDeltaTask{std::move(ctx), std::move(req), h, ix};
    });
  }
  Result<rt::Unit> resche(ShardTaskHeader h) {
    return ask<rt::Unit>(*this, [&](shard_task::UnitCtx ctx) {
      return shard_task::NeedRescheduleTask{std::move(ctx), h};
    });
  }
  // The worker calls since the last look, as (addr, adds, removes).
  std::vector<FakeWorkerNodeMgr::Call> calls() {
    std::lock_guard lock(workers->mu);
    return std::exchange(workers->calls, {});
  }
  std::shared_ptr<GateStore> gate_store = std::make_shared<GateStore>();
};

ShardTaskHeader header_of(const ShardInfo& s) { return {s.table_id, s.index_id, s.range.start, s.shard_id}; }

TEST(Ownership, TasksNamingASplitParentLeaveItsFirstChildAlone) {
  OwnFixture f;
  FTSIndexRef ix = f.add_index({}, {"w1"});
  ShardInfo parent = f.read(f.run(ix->get_shard(RangeBound::neg_inf())).value());
  Result<std::vector<ShardInfo>> kids = f.run(f.mgr->split_shards(parent, {range("", "m"), range("m", "")}));
  ASSERT_TRUE(kids) << kids.error().message();
  const ShardInfo& first = kids->at(0);
  f.calls();

  // An append the worker cut for the parent, queued behind the split.
  Result<AppendReply> r = f.append(ix, header_of(parent), {frag_over("d1", "a", "b", "c")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.status, int32_t(grpc::ErrorCode::ShardNotFound));
  ShardInfo now = f.read(f.run(ix->get_shard(RangeBound::neg_inf())).value());
  EXPECT_EQ(now.shard_id, first.shard_id);
  EXPECT_TRUE(now.manifest.fragments.empty());
  EXPECT_EQ(now.seq, 0u);

  // A reschedule queued for the parent does not move the child.
  ASSERT_TRUE(f.resche(header_of(parent)));
  EXPECT_EQ(f.read(f.run(ix->get_shard(RangeBound::neg_inf())).value()).writer, first.writer);
  EXPECT_TRUE(f.calls().empty());
}

TEST(Ownership, RepeatedDeltaFragmentsAreTakenOnce) {
  OwnFixture f;
  FTSIndexRef ix = f.add_index({}, {"w1"});
  ShardRef shard = f.run(ix->get_shard(RangeBound::neg_inf())).value();
  const ShardTaskHeader h = header_of(f.read(shard));
  struct Step {
    std::vector<std::string> paths;
    uint64_t seq_after;
  } steps[] = {{{"d1"}, 1}, {{"d1"}, 1}, {{"d1", "d2"}, 2}, {{"d2", "d1"}, 2}};
  for (const Step& s : steps) {
    std::vector<grpc::FragMeta> frags;
    for (const std::string& p : s.paths) frags.push_back(frag_over(p, "a", "b", "c"));
    Result<AppendReply> r = f.append(ix, h, std::move(frags));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.status, 0);
    ShardInfo now = f.read(shard);
    EXPECT_EQ(now.seq, s.seq_after);
    std::vector<std::string> held;
    for (const auto& e : now.manifest.fragments) held.push_back(e.f.frag_path);
    std::vector<std::string> want{"d1"};
    if (s.seq_after == 2) want.push_back("d2");
    EXPECT_EQ(held, want);
  }
}

// DropIndex while a split or merge sits between its commit and its change of
// the shard map: the removal waits for it and then takes out what it made.
TEST(Ownership, ADroppedIndexLeavesNothingOfARacingSplitOrMerge) {
  for (StoreOp op : {StoreOp::split_shards, StoreOp::merge_shards}) {
    SCOPED_TRACE(std::string(store::op_name(op)));
    OwnFixture f;
    FTSIndexRef ix = f.add_index({"m"}, {"w1", "w2"});
    std::vector<ShardRef> shards = f.run(ix->all_shards());
    ShardInfo left = f.read(shards[0]), right = f.read(shards[1]);
    f.calls();
    f.drained();
    f.gate_store->held = op;
    std::future<Status> change;
    if (op == StoreOp::split_shards) {
      auto body = [](std::shared_ptr<ShardTaskManager> m, ShardInfo p) -> awaitable<Status> {
        std::vector<HandleRange> ranges{range("", "g"), range("g", "m")};
        Result<std::vector<ShardInfo>> kids = co_await m->split_shards(p, std::move(ranges));
        co_return kids ? Status{} : Status(std::unexpected(kids.error()));
      };
      change = f.spawn(body(f.mgr, left));
    } else {
      auto body = [](std::shared_ptr<ShardTaskManager> m, ShardInfo l, ShardInfo r) -> awaitable<Status> {
        std::vector<ShardInfo> olds{std::move(l), std::move(r)};
        std::string writer = "w1";
        Status st = co_await m->merge_shards(std::move(olds), std::move(writer));
        co_return st;
      };
      change = f.spawn(body(f.mgr, left, right));
    }
    f.settle();
    ASSERT_EQ(f.gate_store->gate->waiters(), 1u);
    auto drop = [](std::shared_ptr<ShardTaskManager> m) -> awaitable<Status> {
      Status st = co_await m->remove_index(1, 2);
      co_return st;
    };
    std::future<Status> dropped = f.spawn(drop(f.mgr));
    f.settle();
    EXPECT_FALSE(f.ready(dropped));  // waits for the change under way
    f.release();
    EXPECT_TRUE(f.get(change));
    Status st = f.get(dropped);
    EXPECT_TRUE(st) << st.error().message();

    EXPECT_TRUE(stored_shard_ids(f, *f.store).empty());
    EXPECT_FALSE(f.run(f.mgr->get_index(1, 2)));
    EXPECT_EQ(f.mgr->shard_count().load(), 0u);
    // Every shard placed by the change is taken off its worker again.
    std::map<uint64_t, int> placed;
    for (const auto& c : f.calls()) {
      for (uint64_t id : c.adds) ++placed[id];
      for (uint64_t id : c.removes) --placed[id];
    }
    for (const auto& [id, n] : placed) EXPECT_LE(n, 0) << "shard_id=" << id;
    std::vector<std::string> events = f.drained();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), op == StoreOp::split_shards ? "Split" : "Merge");
    // The change's shards (two children and the right shard, or the merged
    // one) are each announced removed.
    EXPECT_EQ(std::count(events.begin(), events.end(), "Remove"), op == StoreOp::split_shards ? 3 : 1);
  }
}

TEST(Ownership, AMergeNeverGoesOntoAMissingWriter) {
  struct Case {
    const char* name;
    std::string left, right;
    std::vector<std::string> registered;
    const char* merged_writer;  // "" for no merge
  } cases[] = {
      {"left has none", "", "w2", {"w2"}, "w2"},
      {"left left, right has none", "gone", "", {"w3"}, "w3"},
      {"left is live", "w1", "w2", {"w1", "w2"}, "w1"},
      {"nobody registered", "", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnFixture f;
    f.workers->registered = c.registered;
    FTSIndexRef ix = f.add_index({"m"}, {c.left, c.right});
    ShardInfo left = f.read(f.run(ix->all_shards()).at(0));
    Result<rt::Unit> done = ask<rt::Unit>(f, [&](shard_task::UnitCtx ctx) {
      return shard_task::MergeTask{std::move(ctx), left.range.start, ix, left.shard_id};
    });
    ASSERT_TRUE(done);
    std::vector<ShardInfo> now = shards_in_map(f, ix);
    if (*c.merged_writer == '\0') {
      EXPECT_EQ(now.size(), 2u);
      EXPECT_EQ(f.store->count_calls(StoreOp::merge_shards), 0u);
    } else {
      ASSERT_EQ(now.size(), 1u);
      EXPECT_EQ(now[0].writer, c.merged_writer);
    }
  }
}

// Shards whose writer is empty or not registered are rescheduled once a
// worker registers; the others are left where they are.
TEST(Ownership, OrphansGetAWriterOnceAWorkerRegisters) {
  OwnFixture f;
  f.workers->registered = {"w1"};
  FTSIndexRef ix = f.add_index({"g", "m"}, {"", "gone", "w1"});
  std::vector<ShardRef> shards = f.run(ix->all_shards());
  const uint64_t kept = f.read(shards[2]).shard_id;
  EXPECT_EQ(f.run(f.mgr->resche_orphans()), 2u);
  for (const ShardRef& s : shards) EXPECT_EQ(f.read(s).writer, "w1");
  std::vector<ShardInfo> rows = f.run(f.store->restore_shards()).value();
  for (const ShardInfo& row : rows) EXPECT_EQ(row.writer, "w1");
  for (const auto& c : f.calls()) {
    EXPECT_EQ(std::count(c.adds.begin(), c.adds.end(), kept), 0);
    EXPECT_EQ(std::count(c.removes.begin(), c.removes.end(), kept), 0);
  }
  EXPECT_EQ(f.run(f.mgr->resche_orphans()), 0u);
}

// Two looks for orphans (workers registering one after another, the patrol,
// the restore's own reschedules) may both find one shard before it is moved:
// the second leaves it where the first put it. A shard its registered writer
// does not have on its schedule is never heard of and is moved. A worker's
// removal moves it whatever it says now.
TEST(Ownership, AnOrphanFoundTwiceIsMovedOnce) {
  struct Case {
    std::string name;
    std::string writer;  // the shard's writer when the tasks are queued
    bool on_schedule;    // of that writer
    std::vector<bool> if_orphaned;
    std::string want_writer;
    size_t want_moves;
  };
  const std::vector<Case> cases{
      {"writer gone, two looks", "gone", false, {true, true}, "w1", 1},
      {"no writer, two looks", "", false, {true, true}, "w1", 1},
      {"registered writer, a look", "w2", true, {true}, "w2", 0},
      {"registered writer off its schedule, a look", "w2", false, {true}, "w1", 1},
      {"registered writer, a removal", "w2", true, {false}, "w1", 1},
      {"writer gone, a look, then a removal", "gone", false, {true, false}, "w2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnFixture f;
    FTSIndexRef ix = f.add_index({}, {c.writer});
    ShardRef shard = f.run(ix->get_shard(RangeBound::neg_inf())).value();
    const ShardInfo info = f.read(shard);
    if (c.on_schedule) f.workers->scheduled[c.writer].insert(info.shard_id);
    f.calls();
    std::vector<rt::OneshotReceiver<Result<rt::Unit>>> answers;
    for (bool look : c.if_orphaned) {
      auto [ctx, rx] = shard_task::UnitCtx::with_reply(f.time);
      f.mgr->shard_task_sender().send(
          ShardTask(shard_task::NeedRescheduleTask{std::move(ctx), header_of(info), look}));
      answers.push_back(std::move(rx));
    }
    for (auto& rx : answers) {
      std::optional<Result<rt::Unit>> got = f.run(rx.recv());
      ASSERT_TRUE(got && *got);
    }
    EXPECT_EQ(f.read(shard).writer, c.want_writer);
    EXPECT_EQ(f.run(f.store->restore_shards()).value().at(0).writer, c.want_writer);
    size_t adds = 0;
    for (const auto& call : f.calls()) adds += call.adds.size();
    EXPECT_EQ(adds, c.want_moves);
    EXPECT_EQ(f.store->count_calls(StoreOp::update_shard), c.want_moves);
    if (c.want_moves < c.if_orphaned.size()) {
      EXPECT_TRUE(f.sink.contains(
          fmt::format("(resche): writer holds the shard, left in place, t_1/i_2/s_{}, writer={}",
                      info.shard_id, c.want_writer)));
    }
  }
}

// The same through the looks themselves: both find the shard before either
// task has run.
TEST(Ownership, TwoLooksForOrphansMoveTheShardOnce) {
  OwnFixture f;
  FTSIndexRef ix = f.add_index({}, {"gone"});
  ShardRef shard = f.run(ix->get_shard(RangeBound::neg_inf())).value();
  f.calls();
  std::future<size_t> first = f.spawn(f.mgr->resche_orphans());
  std::future<size_t> second = f.spawn(f.mgr->resche_orphans());
  EXPECT_EQ(f.get(first), 1u);
  EXPECT_EQ(f.get(second), 1u);
  f.settle();
  EXPECT_EQ(f.read(shard).writer, "w1");
  size_t adds = 0;
  for (const auto& call : f.calls()) adds += call.adds.size();
  EXPECT_EQ(adds, 1u);
  EXPECT_EQ(f.store->count_calls(StoreOp::update_shard), 1u);
}

TEST(Ownership, RestoredShardsWithoutWriterGetOneFromTheFirstWorker) {
  OwnFixture f;
  f.workers->registered = {};
  FTSIndexRef seed = make_index(f.store, 1, 2);
  ASSERT_TRUE(f.run(f.store->init_index(seed->table_info(), seed->index_info(), "b", "p")));
  ShardInfo row;
  row.table_id = 1;
  row.index_id = 2;
  row.range = HandleRange::whole();
  row.epoch = 1;
  ASSERT_TRUE(f.run(f.store->init_shard(row)));
  ASSERT_TRUE(f.run(f.mgr->restore()));
  FTSIndexRef ix = f.run(f.mgr->get_index(1, 2)).value();
  ShardRef shard = f.run(ix->get_shard(RangeBound::neg_inf())).value();
  // The restore's own reschedule finds nobody.
  ASSERT_GE(f.store->count_calls(StoreOp::update_shard), 1u);
  EXPECT_EQ(f.read(shard).writer, "");

  f.workers->registered = {"w1"};
  EXPECT_EQ(f.run(f.mgr->resche_orphans()), 1u);
  EXPECT_EQ(f.read(shard).writer, "w1");
  EXPECT_EQ(f.run(f.store->restore_shards()).value().at(0).writer, "w1");
}

// A reschedule that waited for the record's lock while the shard was removed
// does not place it on its worker again (its store write would change
// nothing, so no row guard refuses it).
TEST(Ownership, AStaleRecordIsNotPlacedAgain) {
  OwnFixture f;
  f.workers->registered = {"w1"};
  FTSIndexRef ix = f.add_index({}, {"w1"});
  ShardRef shard = f.run(ix->get_shard(RangeBound::neg_inf())).value();
  ShardInfo info = f.read(shard);
  f.calls();
  std::optional<rt::WriteGuard<ShardInfo>> held = shard->try_write();
  ASSERT_TRUE(held);
  auto [ctx, rx] = shard_task::UnitCtx::with_reply(f.time);
  f.mgr->shard_task_sender().send(ShardTask(shard_task::NeedRescheduleTask{std::move(ctx), header_of(info)}));
  // The task found the record and waits for its lock.
  f.settle();
  ASSERT_TRUE(shard->has_waiters()) << "the reschedule never waited for the shard's lock";
  ASSERT_TRUE(f.run(f.store->remove_shard(info)));
  f.run(ix->remove_shard(info.range.start));
  held.reset();
  ASSERT_TRUE(f.run(rx.recv()));
  for (const auto& c : f.calls()) EXPECT_TRUE(c.adds.empty()) << c.addr;
}

struct CreateFixture : OwnFixture {
  grpc::CreateIndexResponse create(grpc::CreateIndexRequest req) {
    Result<grpc::CreateIndexResponse> r = run(mgr->on_msg_create_index(std::move(req)));
    if (!r) return grpc::CreateIndexResponse{-1, r.error().message(), {}};
    return *r;
  }
};

TEST(Ownership, CreateIndexRefusesIdsThatDisagreeOrAreZero) {
  struct Case {
    const char* name;
    int64_t table_id, index_table_id, index_id;
    const char* text;
  } cases[] = {
      {"index of another table", 108, 109, 1,
       "Failed to create index, err=index_info.table_id 109 differs from table_info.table_id 108"},
      {"zero ids", 0, 0, 0, "Failed to create index, err=table_id 0 and index_id 0 must not be 0"},
      {"zero index id", 5, 5, 0, "Failed to create index, err=table_id 5 and index_id 0 must not be 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateFixture f;
    grpc::CreateIndexRequest req = create_index_request(c.table_id, c.index_id);
    req.index_info->table_id = c.index_table_id;
    grpc::CreateIndexResponse resp = f.create(req);
    EXPECT_EQ(resp.status, int32_t(grpc::ErrorCode::InvalidArguments));
    EXPECT_EQ(resp.error_message, c.text);
    EXPECT_TRUE(f.store->calls().empty());
  }
}

// The second takes its turn after the first, goes on from where the first
// stopped (its shard stored, not placed) and meets the same refusal.
TEST(Ownership, ASecondCreateIndexAnswersWithTheFirstOnesOutcome) {
  CreateFixture f;
  f.workers->registered = {"w1"};
  f.workers->failing_addr = "w1";
  f.gate_store->held = StoreOp::init_first_shard;
  auto body = [](std::shared_ptr<ShardTaskManager> m) -> awaitable<Result<grpc::CreateIndexResponse>> {
    Result<grpc::CreateIndexResponse> r = co_await m->on_msg_create_index(create_index_request(5));
    co_return r;
  };
  std::future<Result<grpc::CreateIndexResponse>> first = f.spawn(body(f.mgr));
  f.settle();
  ASSERT_EQ(f.gate_store->gate->waiters(), 1u);
  std::future<Result<grpc::CreateIndexResponse>> second = f.spawn(body(f.mgr));
  f.settle();
  EXPECT_FALSE(f.ready(second));  // waits for its turn
  f.release();
  Result<grpc::CreateIndexResponse> a = f.get(first), b = f.get(second);
  ASSERT_FALSE(a);  // the worker refused the shard
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), a.error().message());
}

// The worker chosen for the first shard left: the next try chooses again and
// moves the stored writer; the shard is tracked meanwhile.
TEST(Ownership, APlacementRetryChoosesTheWorkerAgain) {
  CreateFixture f;
  f.workers->registered = {"w1"};
  f.workers->failing_addr = "w1";
  EXPECT_EQ(f.create(create_index_request(5)).status, -1);
  f.workers->registered = {"w2"};
  f.workers->failing_addr = "";
  f.calls();
  grpc::CreateIndexResponse resp = f.create(create_index_request(5));
  EXPECT_EQ(resp.status, 0) << resp.error_message;
  FTSIndexRef ix = f.run(f.mgr->get_index(5, 1)).value();
  std::vector<ShardInfo> shards = shards_in_map(f, ix);
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_EQ(shards[0].writer, "w2");
  EXPECT_EQ(f.run(f.store->restore_shards()).value().at(0).writer, "w2");
  bool added_to_w2 = false;
  for (const auto& c : f.calls()) {
    if (!c.adds.empty()) {
      EXPECT_EQ(c.addr, "w2");
    }
    added_to_w2 |= c.addr == "w2" && !c.adds.empty();
  }
  EXPECT_TRUE(added_to_w2);
}

// A DropIndex that removed the pending creation's shard and then failed: the
// next CreateIndex makes a new first shard instead of placing one that has
// no row.
TEST(Ownership, AFailedRemovalForgetsThePendingShard) {
  CreateFixture f;
  f.workers->registered = {"w1"};
  f.workers->failing_addr = "w1";
  EXPECT_EQ(f.create(create_index_request(5)).status, -1);
  f.workers->failing_addr = "";
  f.store->fail_next(StoreOp::drop_index, Error("database is down"));
  EXPECT_FALSE(f.run(f.mgr->remove_index(5, 1)));
  EXPECT_TRUE(stored_shard_ids(f, *f.store).empty());

  grpc::CreateIndexResponse resp = f.create(create_index_request(5));
  EXPECT_EQ(resp.status, 0) << resp.error_message;
  FTSIndexRef ix = f.run(f.mgr->get_index(5, 1)).value();
  std::vector<ShardInfo> shards = shards_in_map(f, ix);
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_EQ(stored_shard_ids(f, *f.store), std::vector<uint64_t>{shards[0].shard_id});
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_mgr
