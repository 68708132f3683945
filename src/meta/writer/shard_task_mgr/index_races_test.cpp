// Creations and removals of one index against each other, and against a
// second instance over the same store: a removal leaves no row of the index,
// an index never has two shard rows over one key, and a creation that finds
// its row left by another instance finishes it. On the in-memory store, the
// recording worker node manager and the manual time source.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>

#include "platform/mysql/error_codes.hpp"
#include "src/meta/writer/shard_task_mgr/lifecycle_scenario_testing.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::shard_task_mgr {
namespace {

using namespace std::chrono_literals;
using namespace writer::testing;
using service_discovery::election::FakeLeadership;
using shard_info::ShardInfo;
using store::StoreOp;

// A store whose next shard removal (or index row write) waits, on a manual
// time of its own, until the test releases it.
class HoldStore : public store::MemMetaStore {
 public:
  explicit HoldStore(std::shared_ptr<FakeLeadership> leadership)
      : MemMetaStore(std::move(leadership), std::make_shared<rt::ManualTime>()) {}
  awaitable<Result<uint64_t>> remove_shard(const ShardInfo& s) override {
    if (hold_removal.exchange(false)) co_await gate->sleep_for(1s);
    Result<uint64_t> r = co_await MemMetaStore::remove_shard(s);
    co_return r;
  }
  awaitable<Status> init_index(const grpc::TableInfo& table_info, const grpc::IndexInfo& index_info,
                               std::string bucket, std::string prefix) override {
    if (hold_index_write.exchange(false)) co_await gate->sleep_for(1s);
    Status st =
        co_await MemMetaStore::init_index(table_info, index_info, std::move(bucket), std::move(prefix));
    co_return st;
  }
  std::atomic<bool> hold_removal{false};
  std::atomic<bool> hold_index_write{false};
  std::shared_ptr<rt::ManualTime> gate = std::make_shared<rt::ManualTime>();
};

// A worker node manager whose next choice of a worker waits until released:
// a creation stopped between its index row and its first shard.
class HoldWorkers : public FakeWorkerNodeMgr {
 public:
  awaitable<std::optional<std::string>> select_worker_node_addr() override {
    if (hold_choice.exchange(false)) co_await gate->sleep_for(1s);
    std::optional<std::string> addr = co_await FakeWorkerNodeMgr::select_worker_node_addr();
    co_return addr;
  }
  std::atomic<bool> hold_choice{false};
  std::shared_ptr<rt::ManualTime> gate = std::make_shared<rt::ManualTime>();
};

struct RaceFixture : MgrFixture {
  RaceFixture() {
    hold_store = std::make_shared<HoldStore>(leadership);
    store = hold_store;
    workers = hold_workers;
    start(scenario_config());
    workers->registered = {"w1", "w2"};
  }
  std::future<Result<grpc::CreateIndexResponse>> create(int64_t table_id) {
    return spawn(mgr->on_msg_create_index(create_index_request(table_id)));
  }
  std::future<Status> remove(int64_t table_id) {
    auto body = [](std::shared_ptr<ShardTaskManager> m, int64_t t) -> awaitable<Status> {
      Status st = co_await m->remove_index(t, 1);
      co_return st;
    };
    return spawn(body(mgr, table_id));
  }
  // "0: <message>", "-1: <error>" and so on.
  std::string answer(std::future<Result<grpc::CreateIndexResponse>>& fut) {
    Result<grpc::CreateIndexResponse> r = get(fut);
    if (!r) return "-1: " + r.error().message();
    return std::to_string(r->status) + ": " + r->error_message;
  }
  std::string answer(std::future<Status>& fut) {
    Status st = get(fut);
    return st ? "ok" : st.error().message();
  }
  std::vector<ShardInfo> rows_of(int64_t table_id) {
    std::vector<ShardInfo> all = run(store->restore_shards()).value();
    std::vector<ShardInfo> out;
    for (ShardInfo& r : all)
      if (r.table_id == table_id) out.push_back(std::move(r));
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.range.start < b.range.start; });
    return out;
  }
  bool index_row(int64_t table_id) { return run(store->read_index(table_id, 1)).value().has_value(); }
  size_t tracked(int64_t table_id) { return run(mgr->patrol().count_of(table_id, 1)).value_or(99); }
  // What each shard's worker was last told of it: +1 placed, -1 removed.
  std::map<uint64_t, int> placements() {
    std::map<uint64_t, int> placed;
    std::lock_guard lock(workers->mu);
    for (const auto& c : workers->calls) {
      for (uint64_t id : c.adds) ++placed[id];
      for (uint64_t id : c.removes) --placed[id];
    }
    return placed;
  }

  // Checks that the index is there once, with the store's rows covering its
  // key space once and its map holding those rows, or not there at all.
  void expect_whole(int64_t table_id) {
    SCOPED_TRACE("table " + std::to_string(table_id));
    std::vector<ShardInfo> rows = rows_of(table_id);
    Result<FTSIndexRef> index = run(mgr->get_index(table_id, 1));
    ASSERT_TRUE(index);
    EXPECT_TRUE(index_row(table_id));
    std::vector<ShardInfo> mapped = shards_in_map(*this, *index);
    ASSERT_EQ(mapped.size(), rows.size());
    HandleRange whole = table_range(table_id);
    RangeBound at = whole.start;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].range.start, at) << "a gap or an overlap at row " << i;
      at = rows[i].range.end;
      EXPECT_EQ(mapped[i].shard_id, rows[i].shard_id);
    }
    EXPECT_EQ(at, whole.end);
  }
  void expect_gone(int64_t table_id) {
    SCOPED_TRACE("table " + std::to_string(table_id));
    EXPECT_TRUE(rows_of(table_id).empty()) << "rows of the removed index remain";
    EXPECT_FALSE(index_row(table_id));
    EXPECT_FALSE(run(mgr->get_index(table_id, 1)));
    EXPECT_EQ(tracked(table_id), 0u);
    for (const auto& [id, n] : placements()) EXPECT_LE(n, 0) << "shard " << id << " stays on its worker";
  }

  std::shared_ptr<FakeLeadership> leadership = std::make_shared<FakeLeadership>();
  std::shared_ptr<HoldStore> hold_store;
  std::shared_ptr<HoldWorkers> hold_workers = std::make_shared<HoldWorkers>();
};

// A DropIndex that arrives while the creation has stored the
// index row but not yet its first shard waits for the creation and then
// takes its shard out too; no first shard lands after the removal.
TEST(IndexRaces, ADropIndexDuringACreationRemovesItsFirstShard) {
  RaceFixture f;
  f.hold_workers->hold_choice = true;
  auto created = f.create(5);
  f.settle();
  ASSERT_EQ(f.hold_workers->gate->waiters(), 1u);
  auto dropped = f.remove(5);
  f.settle();
  EXPECT_FALSE(f.ready(dropped)) << "the removal did not wait for the creation";
  f.hold_workers->gate->advance(1s);
  EXPECT_EQ(f.answer(created), "0: ");
  EXPECT_EQ(f.answer(dropped), "ok");
  f.expect_gone(5);
  EXPECT_EQ(f.mgr->shard_count().load(), 0u);
  EXPECT_EQ(f.drained(), (std::vector<std::string>{"Add", "Remove"}));

  // Created again, it has one first shard.
  auto again = f.create(5);
  EXPECT_EQ(f.answer(again).rfind("0: ", 0), 0u);
  f.expect_whole(5);
}

// The other order: a CreateIndex that arrives while the removal deletes the
// shards waits for it and then creates the index anew, rather than answering
// "already created" for an index that is about to go.
TEST(IndexRaces, ACreateIndexDuringADropIndexCreatesTheIndexAfterIt) {
  RaceFixture f;
  auto first = f.create(5);
  EXPECT_EQ(f.answer(first), "0: ");
  const uint64_t old_id = f.rows_of(5).at(0).shard_id;
  f.hold_store->hold_removal = true;
  auto dropped = f.remove(5);
  f.settle();
  ASSERT_EQ(f.hold_store->gate->waiters(), 1u);
  auto created = f.create(5);
  f.settle();
  EXPECT_FALSE(f.ready(created)) << "the creation did not wait for the removal";
  f.hold_store->gate->advance(1s);
  EXPECT_EQ(f.answer(dropped), "ok");
  EXPECT_EQ(f.answer(created), "0: ");
  f.expect_whole(5);
  ASSERT_EQ(f.rows_of(5).size(), 1u);
  EXPECT_NE(f.rows_of(5)[0].shard_id, old_id);
  EXPECT_EQ(f.mgr->shard_count().load(), 1u);
  EXPECT_EQ(f.tracked(5), 1u);
}

// At the restore: shard rows of one index over overlapping ranges (left by
// the race above before it was mended) are not taken in silently. The newer
// rows are kept, the ones the service served: the newer of two first shards,
// or the children of a newer first shard split since, over the older first
// shard nobody served. One error line names each row left out with the kept
// row it overlaps, and every row stays for the operator.
TEST(IndexRaces, RestoreKeepsTheNewerOfOverlappingShardsAndNamesTheOthers) {
  HandleRange whole = table_range(5);
  const std::string p = whole.start.to_bytes();
  const HandleRange left{whole.start, RangeBound::key(p + "m")};
  const HandleRange right{RangeBound::key(p + "m"), whole.end};
  struct Case {
    const char* name;
    std::vector<HandleRange> rows;  // in the order stored (ids ascending)
    std::vector<size_t> kept;       // in start order
    // (left out, the kept row it meets)
    std::vector<std::pair<size_t, size_t>> refused;
  };
  const std::vector<Case> cases{
      {"two first shards", {whole, whole}, {1}, {{0, 1}}},
      {"an older first shard and the newer one's children", {whole, left, right}, {1, 2}, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceFixture f;
    grpc::CreateIndexRequest req = create_index_request(5);
    ASSERT_TRUE(f.run(f.store->init_index(*req.table_info, *req.index_info, "b", "p/cdc/db/t")));
    std::vector<uint64_t> ids;
    for (const HandleRange& r : c.rows) {
      ShardInfo row;
      row.table_id = 5;
      row.index_id = 1;
      row.range = r;
      row.epoch = 1;
      row.writer = "w1";
      ids.push_back(f.run(f.store->init_shard(row)).value());
    }
    ASSERT_TRUE(f.run(f.mgr->restore()));
    std::vector<std::string> errors;
    for (const std::string& m : f.sink.messages(kTarget))
      if (m.starts_with("restore: overlapping shards")) errors.push_back(m);
    std::vector<std::string> expected;
    for (auto [out, in] : c.refused)
      expected.push_back(fmt::format(
          "restore: overlapping shards of index table_id=5 index_id=1: shard_id={} range={} and shard_id={} "
          "range={}; shard_id={} is not restored and its row is kept",
          ids[in], c.rows[in].log_form(), ids[out], c.rows[out].log_form(), ids[out]));
    EXPECT_EQ(errors, expected);
    FTSIndexRef index = f.run(f.mgr->get_index(5, 1)).value();
    std::vector<uint64_t> mapped;
    for (const ShardInfo& s : shards_in_map(f, index)) mapped.push_back(s.shard_id);
    std::vector<uint64_t> kept;
    for (size_t i : c.kept) kept.push_back(ids[i]);
    EXPECT_EQ(mapped, kept);
    EXPECT_EQ(f.mgr->shard_count().load(), kept.size());
    EXPECT_EQ(f.tracked(5), kept.size());
    EXPECT_EQ(f.rows_of(5).size(), c.rows.size());
    // The worker is given the kept rows only.
    std::vector<uint64_t> placed;
    for (const auto& [id, n] : f.placements())
      if (n > 0) placed.push_back(id);
    EXPECT_EQ(placed, kept);
    EXPECT_EQ(f.drained(), std::vector<std::string>{"FullSync"});
    const auto& sync = std::get<shard_event::ShardEvent::FullSync>(f.last.front().kind);
    std::vector<uint64_t> synced;
    for (const auto& s : *sync.shards) synced.push_back(s.shard_id);
    std::sort(synced.begin(), synced.end());
    EXPECT_EQ(synced, kept);
    // A removal then takes every row of the index.
    auto dropped = f.remove(5);
    EXPECT_EQ(f.answer(dropped), "ok");
    f.expect_gone(5);
  }
}

// The index row is stored already (left by an instance that
// could not make the first shard): with the same description the creation
// goes on and makes the shard; with another description it is refused, and
// the row stays as it was.
TEST(IndexRaces, ACreateIndexThatFindsItsRowStoredFinishesTheCreation) {
  {
    RaceFixture f;
    grpc::CreateIndexRequest req = create_index_request(5);
    ASSERT_TRUE(f.run(f.store->init_index(*req.table_info, *req.index_info, "b", "p/cdc/db/t")));
    auto created = f.create(5);
    EXPECT_EQ(f.answer(created), "0: ");
    f.expect_whole(5);
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Add"});
    auto again = f.create(5);
    EXPECT_TRUE(f.answer(again).starts_with("0: create_index: already created"));
  }
  {
    RaceFixture f;
    grpc::CreateIndexRequest req = create_index_request(5);
    grpc::IndexInfo other = *req.index_info;
    other.index_name = "another";
    ASSERT_TRUE(f.run(f.store->init_index(*req.table_info, other, "b", "p/cdc/db/t")));
    auto created = f.create(5);
    std::string got = f.answer(created);
    EXPECT_TRUE(
        got.starts_with("-1: create_index: the index table_id=5 index_id=1 is stored already with "
                        "another description, index_info=IndexInfo {"))
        << got;
    EXPECT_TRUE(f.rows_of(5).empty());
    EXPECT_FALSE(f.run(f.mgr->get_index(5, 1)));
    EXPECT_EQ(std::get<0>(f.run(f.store->read_index(5, 1)).value().value()).index_name, "another");
  }
}

// Across two instances over one store: the one without the
// leader term leaves the index row, the leader finishes the creation; a
// DropIndex at the first removes the leader's shard row too, and the
// leader's next CreateIndex finds its map outdated and creates the index
// again instead of answering "already created" for rows that are gone.
TEST(IndexRaces, TwoInstancesOverOneStore) {
  RaceFixture leader;
  // The other instance: a manager of its own over the same store, on the
  // same loop, with workers of its own.
  auto workers = std::make_shared<FakeWorkerNodeMgr>();
  workers->registered = {"w1", "w2"};
  auto chan = rt::unbounded_channel<shard_task::ShardTask>();
  std::shared_ptr<ShardTaskManager> other =
      ShardTaskManager::create(leader.executor(), leader.store, workers, scenario_config(), chan.first,
                               std::move(chan.second), leader.time);
  auto other_remove = [](std::shared_ptr<ShardTaskManager> m) -> awaitable<Status> {
    Status st = co_await m->remove_index(5, 1);
    co_return st;
  };

  leader.leadership->term.reset();
  auto refused = leader.spawn(other->on_msg_create_index(create_index_request(5)));
  EXPECT_EQ(leader.answer(refused), "-1: no leader term held");
  EXPECT_TRUE(leader.index_row(5));
  leader.leadership->term = 77;
  auto created = leader.create(5);
  EXPECT_EQ(leader.answer(created), "0: ");
  leader.expect_whole(5);

  auto dropped = leader.spawn(other_remove(other));
  EXPECT_EQ(leader.answer(dropped), "ok");
  EXPECT_TRUE(leader.rows_of(5).empty()) << "the leader's shard row outlived the removal";
  EXPECT_FALSE(leader.index_row(5));

  auto again = leader.create(5);
  EXPECT_EQ(leader.answer(again), "0: ");
  leader.expect_whole(5);
  EXPECT_EQ(leader.mgr->shard_count().load(), 1u);
  EXPECT_EQ(leader.tracked(5), 1u);

  other->stop();
  EXPECT_TRUE(leader.settle_until([&] { return other->stopped(); }));
  other.reset();
  leader.settle();
}

// Two DropIndex calls of one index (a client's retry after its
// deadline) run one after the other: each shard is deleted, counted and
// announced once, and the second finds the index gone.
TEST(IndexRaces, TwoDropIndexCallsRemoveEachShardOnce) {
  RaceFixture f;
  auto created = f.create(5);
  EXPECT_EQ(f.answer(created), "0: ");
  // Split into three: the first shard's range cut twice.
  FTSIndexRef index = f.run(f.mgr->get_index(5, 1)).value();
  ShardInfo first = shards_in_map(f, index).at(0);
  const std::string p = first.range.start.to_bytes();
  std::vector<HandleRange> cuts{HandleRange{first.range.start, RangeBound::key(p + "g")},
                                HandleRange{RangeBound::key(p + "g"), RangeBound::key(p + "p")},
                                HandleRange{RangeBound::key(p + "p"), first.range.end}};
  ASSERT_TRUE(f.run(f.mgr->split_shards(first, cuts)));
  ASSERT_EQ(f.rows_of(5).size(), 3u);
  f.drained();
  f.hold_store->hold_removal = true;
  auto one = f.remove(5);
  f.settle();
  ASSERT_EQ(f.hold_store->gate->waiters(), 1u);
  auto two = f.remove(5);
  f.settle();
  EXPECT_FALSE(f.ready(two)) << "the second removal did not wait for the first";
  f.hold_store->gate->advance(1s);
  EXPECT_EQ(f.answer(one), "ok");
  EXPECT_EQ(f.answer(two), "ok");
  f.expect_gone(5);
  EXPECT_EQ(f.mgr->shard_count().load(), 0u);
  EXPECT_EQ(f.drained(), (std::vector<std::string>{"Remove", "Remove", "Remove"}));
  std::map<uint64_t, int> removed;
  std::lock_guard lock(f.workers->mu);
  for (const auto& c : f.workers->calls)
    for (uint64_t id : c.removes) ++removed[id];
  for (const auto& [id, n] : removed) EXPECT_EQ(n, 1) << "shard " << id;
}

// A shard removal that deletes no row says so. A row that moved
// on under its record (a commit whose answer was lost) is deleted under its
// own guard; a row that is gone already is only taken out of memory.
TEST(IndexRaces, ARemovalFollowsARowThatChangedUnderItsRecord) {
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "row gone" : "row moved on");
    RaceFixture f;
    auto created = f.create(5);
    EXPECT_EQ(f.answer(created), "0: ");
    FTSIndexRef index = f.run(f.mgr->get_index(5, 1)).value();
    ShardInfo rec = shards_in_map(f, index).at(0);
    if (gone) {
      EXPECT_EQ(f.run(f.store->remove_shard(rec)).value(), 1u);
    } else {
      shard_info::ShardInfoUpdate up;
      up.seq = rec.seq + 1;
      up.writer = rec.writer;
      ASSERT_TRUE(f.run(f.store->update_shard("commit_append", rec, up)));
    }
    EXPECT_EQ(f.run(f.store->remove_shard(rec)).value(), 0u);  // the record's guard misses
    f.drained();
    auto dropped = f.remove(5);
    EXPECT_EQ(f.answer(dropped), "ok");
    f.expect_gone(5);
    EXPECT_EQ(f.mgr->shard_count().load(), 0u);
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Remove"});
    std::vector<std::string> lines = f.sink.messages(kTarget);
    // Deleted by the shard's own removal, not swept up with the index row.
    for (const std::string& m : lines)
      EXPECT_FALSE(m.find("that the map did not hold") != std::string::npos) << m;
    if (gone) {
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          fmt::format("drop_index: shard_id={} of (5, 1) has no row any more", rec.shard_id)),
                lines.end());
    }
  }
}

// The first shard's write committed but its answer was lost, or the rows
// were stored by another instance (the refusal that the index has shard
// rows): rows that cover the table's range once are taken in as the restore
// takes rows (the map, the count, the worker's schedule and node, the patrol,
// an Add event per shard) and the creation answers 0; a repeat answers
// "already created". Rows that do not cover the range once are refused, and
// none is taken in.
TEST(IndexRaces, ACreationFollowsTheFirstShardRowsTheStoreHolds) {
  const HandleRange whole = table_range(5);
  const std::string p = whole.start.to_bytes();
  const HandleRange left{whole.start, RangeBound::key(p + "m")};
  const HandleRange right{RangeBound::key(p + "m"), whole.end};
  struct Case {
    const char* name;
    bool lost_answer;                 // else: rows stored before the request
    std::vector<HandleRange> stored;  // rows of another instance, writer "w9"
    bool covered;
  } cases[] = {
      {"the write's answer lost", true, {}, true},
      {"one row of another instance", false, {whole}, true},
      {"two rows of another instance, split", false, {left, right}, true},
      {"a gap", false, {left}, false},
      {"an overlap", false, {whole, right}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceFixture f;
    if (c.lost_answer) {
      f.store->commit_then_fail_next(
          StoreOp::init_first_shard,
          Error("COMMIT outcome unknown: Lost connection", mysql::Errc::commit_outcome_unknown));
    } else {
      grpc::CreateIndexRequest req = create_index_request(5);
      ASSERT_TRUE(f.run(f.store->init_index(*req.table_info, *req.index_info, "b", "p/cdc/db/t")));
      for (const HandleRange& r : c.stored) {
        ShardInfo row;
        row.table_id = 5;
        row.index_id = 1;
        row.range = r;
        row.epoch = 1;
        row.writer = "w9";
        ASSERT_TRUE(f.run(f.store->init_shard(row)));
      }
    }
    const std::vector<ShardInfo> rows_before = f.rows_of(5);
    auto created = f.create(5);
    std::string got = f.answer(created);
    if (!c.covered) {
      EXPECT_TRUE(got.starts_with("-1: init_shard: the index has a shard row already, table_id=5 index_id=1"))
          << got;
      EXPECT_EQ(f.rows_of(5).size(), rows_before.size());
      EXPECT_EQ(f.run(f.run(f.mgr->get_index(5, 1)).value()->shard_count()), 0u);
      EXPECT_EQ(f.mgr->shard_count().load(), 0u);
      EXPECT_EQ(f.drained(), std::vector<std::string>{});
      size_t refusals = 0;
      for (const std::string& m : f.sink.messages(kTarget))
        refusals +=
            m.starts_with("create_index: the shard rows of table_id=5 index_id=1 do not cover its range");
      EXPECT_EQ(refusals, 1u);
      continue;
    }
    EXPECT_EQ(got, "0: ");
    f.expect_whole(5);
    const std::vector<ShardInfo> rows = f.rows_of(5);
    ASSERT_EQ(rows.size(), c.lost_answer ? 1u : c.stored.size());
    EXPECT_EQ(f.mgr->shard_count().load(), rows.size());
    EXPECT_EQ(f.tracked(5), rows.size());
    EXPECT_EQ(f.drained(), std::vector<std::string>(rows.size(), "Add"));
    std::map<uint64_t, int> placed = f.placements();
    for (const ShardInfo& r : rows) {
      EXPECT_EQ(placed[r.shard_id], 1) << "shard " << r.shard_id;
      std::lock_guard lock(f.workers->mu);
      EXPECT_TRUE(f.workers->scheduled[r.writer].contains(r.shard_id)) << r.writer;
    }
    if (!c.lost_answer) {
      std::lock_guard lock(f.workers->mu);
      EXPECT_EQ(f.workers->created, std::vector<std::string>{"w9"});
    }
    auto again = f.create(5);
    EXPECT_TRUE(f.answer(again).starts_with("0: create_index: already created"));
    EXPECT_EQ(f.rows_of(5).size(), rows.size());
  }
}

// The store's rows cannot be read right after the lost answer: the creation
// answers the write's error, and the repeat, refused as the index has a
// shard row, takes that row in.
TEST(IndexRaces, ARepeatTakesInTheFirstShardWhoseAnswerWasLost) {
  RaceFixture f;
  f.store->commit_then_fail_next(StoreOp::init_first_shard, Error("COMMIT outcome unknown: Lost connection",
                                                                  mysql::Errc::commit_outcome_unknown));
  f.store->fail_next(StoreOp::read_index_shards, Error("db down"));
  auto created = f.create(5);
  EXPECT_EQ(f.answer(created), "-1: COMMIT outcome unknown: Lost connection");
  ASSERT_EQ(f.rows_of(5).size(), 1u);
  EXPECT_EQ(f.drained(), std::vector<std::string>{});
  auto again = f.create(5);
  EXPECT_EQ(f.answer(again).rfind("0: ", 0), 0u);
  f.expect_whole(5);
  EXPECT_EQ(f.mgr->shard_count().load(), 1u);
  EXPECT_EQ(f.drained(), std::vector<std::string>{"Add"});
  EXPECT_EQ(f.store->count_calls(StoreOp::init_first_shard), 2u);
}

// The index row's write commits but its answer is lost. The creation reads
// the row back and goes on; with the row unreadable at once it answers the
// write's error, and the repeat finds the row and finishes. Either way a
// repeat answers 0 and the map holds what the store holds, one first shard.
TEST(IndexRaces, ACreationWhoseIndexRowAnswerWasLostIsFinished) {
  const Error lost("COMMIT outcome unknown: Lost connection", mysql::Errc::commit_outcome_unknown);
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "row read back" : "row unreadable");
    RaceFixture f;
    f.store->commit_then_fail_next(StoreOp::init_index, lost);
    if (!readable) f.store->fail_next(StoreOp::read_index, Error("db down"));
    auto created = f.create(5);
    EXPECT_EQ(f.answer(created), readable ? "0: " : "-1: COMMIT outcome unknown: Lost connection");
    EXPECT_TRUE(f.index_row(5));
    EXPECT_EQ(f.rows_of(5).size(), readable ? 1u : 0u);
    auto again = f.create(5);
    std::string got = f.answer(again);
    EXPECT_TRUE(got.starts_with("0: ")) << got;
    f.expect_whole(5);
    EXPECT_EQ(f.rows_of(5).size(), 1u);
    EXPECT_EQ(f.mgr->shard_count().load(), 1u);
    EXPECT_EQ(f.tracked(5), 1u);
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Add"});
  }
}

// A stored first shard whose worker is out of reach is taken in all the
// same, and moved: the creation answers the worker's error, and the repeat
// places it on a registered worker and announces it once.
TEST(IndexRaces, AStoredFirstShardOnAWorkerOutOfReachIsMoved) {
  RaceFixture f;
  grpc::CreateIndexRequest req = create_index_request(5);
  ASSERT_TRUE(f.run(f.store->init_index(*req.table_info, *req.index_info, "b", "p/cdc/db/t")));
  ShardInfo row;
  row.table_id = 5;
  row.index_id = 1;
  row.range = table_range(5);
  row.epoch = 1;
  row.writer = "w9";
  const uint64_t id = f.run(f.store->init_shard(row)).value();
  f.workers->failing_addr = "w9";
  auto created = f.create(5);
  EXPECT_EQ(f.answer(created), "-1: worker is down");
  f.settle();
  auto again = f.create(5);
  EXPECT_EQ(f.answer(again).rfind("0: ", 0), 0u);
  f.expect_whole(5);
  const std::vector<ShardInfo> rows = f.rows_of(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].shard_id, id);
  EXPECT_TRUE(rows[0].writer == "w1" || rows[0].writer == "w2") << rows[0].writer;
  {
    std::lock_guard lock(f.workers->mu);
    EXPECT_TRUE(f.workers->scheduled[rows[0].writer].contains(id));
  }
  EXPECT_EQ(f.mgr->shard_count().load(), 1u);
  EXPECT_EQ(f.tracked(5), 1u);
  std::vector<std::string> events = f.drained();
  EXPECT_EQ(std::count(events.begin(), events.end(), "Add"), 1) << ::testing::PrintToString(events);
}

// Every call of an index takes its turn in the order it came: a CreateIndex
// that arrives while a creation runs and a DropIndex waits goes after the
// DropIndex, so the last answer's index exists. A CreateIndex whose
// description differs from the one held answers -1 as for a stored row.
TEST(IndexRaces, CallsOfAnIndexAreAnsweredInTheOrderTheyCame) {
  RaceFixture f;
  f.hold_workers->hold_choice = true;
  auto c1 = f.create(5);
  f.settle();
  ASSERT_EQ(f.hold_workers->gate->waiters(), 1u);
  auto d1 = f.remove(5);
  f.settle();
  auto c2 = f.create(5);
  f.settle();
  EXPECT_FALSE(f.ready(c2)) << "the second creation did not wait for its turn";
  f.hold_workers->gate->advance(1s);
  EXPECT_EQ(f.answer(c1), "0: ");
  EXPECT_EQ(f.answer(d1), "ok");
  EXPECT_EQ(f.answer(c2), "0: ");
  f.expect_whole(5);
  EXPECT_EQ(f.drained(), (std::vector<std::string>{"Add", "Remove", "Add"}));

  grpc::CreateIndexRequest other = create_index_request(5);
  other.index_info->index_name = "another";
  auto refused = f.spawn(f.mgr->on_msg_create_index(other));
  std::string got = f.answer(refused);
  EXPECT_TRUE(
      got.starts_with("-1: create_index: the index table_id=5 index_id=1 is stored already with another "
                      "description, index_info=IndexInfo {"))
      << got;
  f.expect_whole(5);
}

// A creation's store call does not hold back the lookups of other indexes:
// with the index row's write held, another index's manifest and lookup
// answer.
TEST(IndexRaces, OtherIndexesAnswerWhileACreationWaitsForTheStore) {
  RaceFixture f;
  auto six = f.create(6);
  ASSERT_EQ(f.answer(six), "0: ");
  f.hold_store->hold_index_write = true;
  auto created = f.create(5);
  f.settle();
  ASSERT_EQ(f.hold_store->gate->waiters(), 1u);
  grpc::DebugGetShardManifestRequest req;
  req.table_id = 6;
  req.index_id = 1;
  req.key_range = grpc::KeyRange{table_range(6).start.to_bytes(), table_range(6).end.to_bytes()};
  auto manifest = f.spawn(f.mgr->debug_get_shard_manifest(req));
  auto lookup = f.spawn(f.mgr->get_index(6, 1));
  f.settle();
  EXPECT_TRUE(f.ready(manifest)) << "another index's manifest waited for the creation's store call";
  EXPECT_TRUE(f.ready(lookup));
  f.hold_store->gate->advance(1s);
  Result<grpc::DebugGetShardManifestResponse> got = f.get(manifest);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 0);
  EXPECT_TRUE(f.get(lookup));
  EXPECT_EQ(f.answer(created), "0: ");
  f.expect_whole(5);
}

// Another instance removed the index, rows and all: the update of a held
// record that then misses its row (an append's commit) has the index leave
// memory here as after a removal: out of the map and the patrol, its worker
// told, the removal published. An index whose row is stored again by then
// (created anew at the other instance) is left to the creation.
TEST(IndexRaces, AnUpdateThatFindsTheIndexRemovedElsewhereTakesItOutOfMemory) {
  for (bool stored_again : {false, true}) {
    SCOPED_TRACE(stored_again ? "index row stored again" : "index removed");
    RaceFixture f;
    auto created = f.create(5);
    EXPECT_EQ(f.answer(created), "0: ");
    FTSIndexRef index = f.run(f.mgr->get_index(5, 1)).value();
    ShardRef shard = f.run(index->all_shards()).at(0);
    ASSERT_TRUE(f.run(f.store->drop_index(5, 1)));
    grpc::CreateIndexRequest req = create_index_request(5);
    if (stored_again) {
      ASSERT_TRUE(f.run(f.store->init_index(*req.table_info, *req.index_info, "b", "p/cdc/db/t")));
    }
    f.drained();
    auto update = [](std::shared_ptr<ShardTaskManager> m, ShardRef s) -> awaitable<Status> {
      rt::WriteGuard<ShardInfo> rec = co_await s->write();
      shard_info::ShardInfoUpdate up;
      up.seq = rec->seq + 1;
      up.writer = rec->writer;
      Status st = co_await m->update_held_shard("commit_append", *rec, up);
      co_return st;
    };
    f.store->clear_calls();
    EXPECT_FALSE(f.run(update(f.mgr, shard)));
    // The look runs beside the update, on the store's threads.
    auto looked = [&] {
      std::vector<StoreOp> calls = f.store->calls();
      return std::count(calls.begin(), calls.end(), StoreOp::read_index) > 0;
    };
    ASSERT_TRUE(f.settle_until(looked));
    if (!stored_again) {
      EXPECT_TRUE(f.settle_until([&] { return f.mgr->shard_count().load() == 0; }));
    }
    f.settle();
    if (stored_again) {
      EXPECT_TRUE(f.run(f.mgr->get_index(5, 1)));
      EXPECT_EQ(f.tracked(5), 1u);
      EXPECT_TRUE(f.drained().empty());
      continue;
    }
    f.expect_gone(5);
    EXPECT_EQ(f.mgr->shard_count().load(), 0u);
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Remove"});
  }
}

// The store read again for a won leader term, against the creations of this
// instance: a creation under way ends first and the reading finds what it
// stored; what an unfinished one reached is not gone on with afterwards (its
// record is not the map's any more), so the next request finds the stored
// shard as it is, and memory and the store agree on its worker.
TEST(IndexRaces, ReadingTheStoreAgainWaitsForACreationUnderWay) {
  RaceFixture f;
  f.hold_workers->hold_choice = true;
  auto created = f.create(5);
  f.settle();
  ASSERT_EQ(f.hold_workers->gate->waiters(), 1u);
  auto reloaded = f.spawn(f.mgr->reload());
  f.settle();
  EXPECT_FALSE(f.ready(reloaded)) << "the store was read while a creation was under way";
  f.hold_workers->gate->advance(1s);
  EXPECT_EQ(f.answer(created), "0: ");
  ASSERT_TRUE(f.get(reloaded));
  f.expect_whole(5);
  EXPECT_EQ(f.tracked(5), 1u);
  const uint64_t id = f.rows_of(5).at(0).shard_id;
  EXPECT_EQ(f.placements()[id], 1) << "the shard read again is off its worker's schedule";
  EXPECT_EQ(f.mgr->shard_count().load(), 1u);
}

TEST(IndexRaces, AnUnfinishedCreationIsNotGoneOnWithAfterTheStoreIsReadAgain) {
  RaceFixture f;
  // The first shard is stored on w1, whose placement fails: the creation
  // stops with its shard, to choose a worker again at the next request.
  f.workers->failing_addr = "w1";
  auto first = f.create(5);
  EXPECT_NE(f.answer(first).rfind("-1: ", 0), std::string::npos);
  ASSERT_EQ(f.rows_of(5).size(), 1u);
  f.workers->failing_addr.clear();
  ASSERT_TRUE(f.run(f.mgr->reload()));
  auto again = f.create(5);
  EXPECT_EQ(f.answer(again).rfind("0: ", 0), 0u);
  f.expect_whole(5);
  // The record the map holds is the stored row, writer and all.
  FTSIndexRef index = f.run(f.mgr->get_index(5, 1)).value();
  std::vector<ShardInfo> mapped = shards_in_map(f, index);
  std::vector<ShardInfo> rows = f.rows_of(5);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].writer, rows.at(0).writer);
  EXPECT_TRUE(f.run(f.workers->holds_shard(rows[0].writer, rows[0].shard_id)));
  EXPECT_EQ(f.tracked(5), 1u);
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_mgr
