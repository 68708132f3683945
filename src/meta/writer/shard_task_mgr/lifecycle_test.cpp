// Index creation, removal and the restore, on the in-memory store and a
// recording worker node manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <tuple>

#include "platform/mysql/error_codes.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::shard_task_mgr {
namespace {

using namespace writer::testing;
using shard_event::ShardEvent;
using store::StoreOp;

grpc::CreateIndexRequest request(int64_t table_id, int64_t index_id = 1) {
  return create_index_request(table_id, index_id);
}

std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

shard_info::ShardInfo row(HandleRange r, std::string writer, int64_t table_id) {
  shard_info::ShardInfo s;
  s.table_id = table_id;
  s.index_id = 1;
  s.range = std::move(r);
  s.writer = std::move(writer);
  return s;
}

struct Fixture : MgrFixture {
  Fixture() {
    config::MetaServiceConfig cfg;
    cfg.shard.shard_scheduler_runner_cnt = 2;
    cfg.s3.bucket = "b";
    cfg.s3.prefix = "p";
    start(cfg);
  }
  grpc::CreateIndexResponse create(int64_t table_id) {
    Result<grpc::CreateIndexResponse> r = run(mgr->on_msg_create_index(request(table_id)));
    if (!r) return grpc::CreateIndexResponse{-1, r.error().message(), {}};
    return *r;
  }
  std::string remove(int64_t table_id) {
    Status st = run(mgr->remove_index(table_id, 1));
    return st ? "ok" : st.error().message();
  }
  size_t shards_of(int64_t table_id, int64_t index_id = 1) {
    Result<FTSIndexRef> index = run(mgr->get_index(table_id, index_id));
    return index ? run((*index)->shard_count()) : 0;
  }
  size_t store_shards() { return run(store->restore_shards())->size(); }
  std::vector<std::vector<uint64_t>> adds() {
    std::vector<std::vector<uint64_t>> out;
    for (auto& c : workers->calls)
      if (!c.adds.empty()) out.push_back(c.adds);
    return out;
  }
  std::vector<uint64_t> removes() {
    std::vector<uint64_t> out;
    for (auto& c : workers->calls) out.insert(out.end(), c.removes.begin(), c.removes.end());
    return out;
  }
};

TEST(TableRange, OrdersTableIdsNumerically) {
  struct Case {
    int64_t table_id;
    const char* start;
    const char* end;
  } cases[] = {
      {5, "748000000000000005", "748000000000000006"},
      {-1, "747fffffffffffffff", "748000000000000000"},
      {0, "748000000000000000", "748000000000000001"},
      // no successor id: the range ends where the table keys end
      {std::numeric_limits<int64_t>::max(), "74ffffffffffffffff", "75"},
  };
  for (const Case& c : cases) {
    HandleRange r = table_range(c.table_id);
    EXPECT_EQ(hex(r.start.to_bytes()), c.start) << c.table_id;
    EXPECT_EQ(hex(r.end.to_bytes()), c.end) << c.table_id;
  }
}

TEST(CreateIndex, PlacesTheFirstShardAndRemovalTakesEverythingBack) {
  Fixture f;
  f.workers->registered = {"w1"};
  grpc::CreateIndexResponse resp = f.create(5);
  EXPECT_EQ(resp.status, 0);
  EXPECT_EQ(resp.error_message, "");
  EXPECT_EQ(f.mgr->shard_count().load(), 1u);
  EXPECT_EQ(f.drained(), std::vector<std::string>{"Add"});
  const auto& added = std::get<ShardEvent::Add>(f.last.back().kind).shard;
  EXPECT_EQ(added.writer, "w1");
  EXPECT_EQ(added.epoch, 1u);
  EXPECT_EQ(hex(added.range.start.to_bytes()), "748000000000000005");
  EXPECT_EQ(added.frag_upload_location.prefix, "p/frags");
  EXPECT_EQ(f.run(f.mgr->get_index(5, 1)).value()->cdc_s3_prefix(), "p/cdc/db/t");
  EXPECT_EQ(f.adds(), (std::vector<std::vector<uint64_t>>{{added.shard_id}}));

  // A second request changes nothing.
  resp = f.create(5);
  EXPECT_EQ(resp.status, 0);
  EXPECT_TRUE(resp.error_message.starts_with("create_index: already created CreateIndexRequest {"))
      << resp.error_message;
  EXPECT_EQ(f.store->count_calls(StoreOp::init_index), 1u);
  EXPECT_EQ(f.store->count_calls(StoreOp::init_first_shard), 1u);

  EXPECT_EQ(f.remove(5), "ok");
  EXPECT_EQ(f.removes(), std::vector<uint64_t>{added.shard_id});
  EXPECT_EQ(f.drained(), std::vector<std::string>{"Remove"});
  EXPECT_EQ(f.mgr->shard_count().load(), 0u);
  EXPECT_EQ(f.store_shards(), 0u);
  EXPECT_TRUE(f.run(f.store->restore_indexes())->empty());
  EXPECT_FALSE(f.run(f.mgr->get_index(5, 1)));
}

TEST(CreateIndex, RefusesBadRequestsWithoutTouchingTheStore) {
  Fixture f;
  f.workers->registered = {"w1"};
  grpc::CreateIndexRequest no_index = request(5);
  no_index.index_info.reset();
  grpc::CreateIndexRequest not_clustered = request(5);
  not_clustered.table_info->is_clustered = false;
  grpc::CreateIndexRequest no_columns = request(5);
  no_columns.index_info->columns.clear();
  struct Case {
    grpc::CreateIndexRequest req;
    std::string want;
  } cases[] = {
      {no_index,
       "create_index: failed to create index, invalid request CreateIndexRequest { index_info: None"},
      {not_clustered, "Failed to create index, err=Only clustered index is supported"},
      {no_columns, "Failed to create index, err=Index columns must not be empty"},
  };
  for (const Case& c : cases) {
    Result<grpc::CreateIndexResponse> r = f.run(f.mgr->on_msg_create_index(c.req));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 2);
    EXPECT_TRUE(r->error_message.starts_with(c.want)) << r->error_message;
  }
  EXPECT_TRUE(f.store->calls().empty());
}

// A creation stopped at any step after registration is finished by the retry,
// which stores the shard once and places it once it is stored.
TEST(CreateIndex, RetryFinishesWhatAFailedStepLeft) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> break_it;
    std::function<void(Fixture&)> mend;
    int32_t first_status;
    size_t shards_after_failure;
  } cases[] = {
      {"no worker", [](Fixture&) {}, [](Fixture& f) { f.workers->registered = {"w1"}; }, 1, 0},
      {"shard write",
       [](Fixture& f) {
         f.workers->registered = {"w1"};
         f.store->fail_next(StoreOp::init_first_shard, Error("db down"));
       },
       [](Fixture&) {}, -1, 0},
      {"placement",
       [](Fixture& f) {
         f.workers->registered = {"w1"};
         f.workers->failing_addr = "w1";
       },
       [](Fixture& f) { f.workers->failing_addr.clear(); }, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.break_it(f);
    EXPECT_EQ(f.create(5).status, c.first_status);
    EXPECT_TRUE(f.run(f.mgr->get_index(5, 1)));
    EXPECT_EQ(f.shards_of(5), c.shards_after_failure);
    EXPECT_EQ(f.drained(), std::vector<std::string>{});

    c.mend(f);
    grpc::CreateIndexResponse resp = f.create(5);
    EXPECT_EQ(resp.status, 0);
    EXPECT_EQ(resp.error_message, "");
    EXPECT_EQ(f.shards_of(5), 1u);
    EXPECT_EQ(f.store_shards(), 1u);
    EXPECT_EQ(f.mgr->shard_count().load(), 1u);
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Add"});
    EXPECT_EQ(f.store->count_calls(StoreOp::init_index), 1u);
    // Only now is it complete.
    EXPECT_TRUE(f.create(5).error_message.starts_with("create_index: already created"));
  }
}

TEST(CreateIndex, ConcurrentRequestsCreateOneShard) {
  Fixture f;
  f.workers->registered = {"w1", "w2"};
  std::vector<std::future<Result<grpc::CreateIndexResponse>>> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(f.spawn(f.mgr->on_msg_create_index(request(5))));
  size_t done = 0;
  for (auto& a : answers) {
    Result<grpc::CreateIndexResponse> r = f.get(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    done += r->error_message.empty();
  }
  // The first creates it; the others take their turns after it and answer
  // "already created".
  EXPECT_GE(done, 1u);
  EXPECT_EQ(f.store->count_calls(StoreOp::init_first_shard), 1u);
  EXPECT_EQ(f.shards_of(5), 1u);
  EXPECT_EQ(f.adds().size(), 1u);
}

TEST(CreateIndex, FailedIndexWriteLeavesNothing) {
  Fixture f;
  f.workers->registered = {"w1"};
  f.store->fail_next(StoreOp::init_index, Error("db down"));
  EXPECT_EQ(f.create(5).error_message, "db down");
  EXPECT_FALSE(f.run(f.mgr->get_index(5, 1)));
  EXPECT_EQ(f.create(5).status, 0);
  EXPECT_EQ(f.shards_of(5), 1u);
}

// An index with three shards on two workers, stored as the store holds them.
void seed_three(Fixture& f) {
  FTSIndexRef index = make_index(f.store, 5, 1);
  ASSERT_TRUE(f.run(f.store->init_index(index->table_info(), index->index_info(), "b", "p")));
  const char* cuts[][3] = {{"", "b", "w1"}, {"b", "c", "w2"}, {"c", "", "w1"}};
  for (auto& [s, e, w] : cuts) {
    uint64_t id = f.run(f.store->init_shard(row(range(s, e), w, 5))).value();
    f.run(index->add_shard(range(s, e).start, make_shard(id, range(s, e), w, 5, 1)));
    f.mgr->shard_count().fetch_add(1);
  }
  f.run(f.mgr->insert_index(index));
}

TEST(RemoveIndex, OneTaskPerWorkerAndEventsInKeyOrder) {
  Fixture f;
  seed_three(f);
  // The process gauge follows the removal, not only the next split, merge
  // or creation.
  metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(3);
  EXPECT_EQ(f.remove(5), "ok");
  EXPECT_EQ(metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).get(), 0);
  EXPECT_EQ(f.drained(), (std::vector<std::string>{"Remove", "Remove", "Remove"}));
  std::vector<uint64_t> ids;
  for (auto& e : f.last) ids.push_back(std::get<ShardEvent::Remove>(e.kind).shard_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_EQ(f.workers->calls.size(), 2u);
  EXPECT_EQ(f.workers->calls[0].addr, "w1");
  EXPECT_EQ(f.workers->calls[0].removes, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(f.workers->calls[1].removes, (std::vector<uint64_t>{2}));
  EXPECT_EQ(f.mgr->shard_count().load(), 0u);
}

TEST(RemoveIndex, UnknownIndexStillDropsItsRow) {
  Fixture f;
  FTSIndexRef index = make_index(f.store, 5, 1);
  ASSERT_TRUE(f.run(f.store->init_index(index->table_info(), index->index_info(), "b", "p")));
  EXPECT_EQ(f.remove(5), "ok");
  EXPECT_TRUE(f.run(f.store->restore_indexes())->empty());
  EXPECT_EQ(f.sink.messages(kTarget), std::vector<std::string>{"drop_index: can't find index (5, 1)"});
}

// The repeated removal of seed_three's index answers ok and leaves nothing:
// no index, no row, and every shard reached its worker as a removal, also the
// ones a failed worker call did not deliver.
void retry_removes_all_three(Fixture& f) {
  EXPECT_EQ(f.remove(5), "ok");
  EXPECT_FALSE(f.run(f.mgr->get_index(5, 1)));
  EXPECT_EQ(f.store_shards(), 0u);
  EXPECT_TRUE(f.run(f.store->restore_indexes())->empty());
  std::vector<uint64_t> removed = f.removes();
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  EXPECT_EQ(removed, (std::vector<uint64_t>{1, 2, 3}));
}

// After each failure memory matches the store, the error is answered, and the
// retry finishes the removal, workers included.
TEST(RemoveIndex, FailuresLeaveMemoryMatchingTheStoreAndTheRetryFinishes) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> break_it;
  } cases[] = {
      {"shard row", [](Fixture& f) { f.store->fail_next(StoreOp::remove_shard, Error("db down")); }},
      {"worker", [](Fixture& f) { f.workers->failing_addr = "w2"; }},
      {"index row", [](Fixture& f) { f.store->fail_next(StoreOp::drop_index, Error("db down")); }},
      // Committed, its answer lost: the retry finds the effect and finishes.
      {"shard row's answer lost",
       [](Fixture& f) {
         f.store->commit_then_fail_next(StoreOp::remove_shard, Error("COMMIT outcome unknown"));
       }},
      {"index row's answer lost",
       [](Fixture& f) {
         f.store->commit_then_fail_next(StoreOp::drop_index, Error("COMMIT outcome unknown"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    seed_three(f);
    c.break_it(f);
    const bool lost = std::string(c.name).ends_with("lost");
    EXPECT_NE(f.remove(5), "ok");
    if (!lost) {
      EXPECT_TRUE(f.run(f.mgr->get_index(5, 1)));
      EXPECT_EQ(f.shards_of(5), f.store_shards());
      EXPECT_EQ(f.mgr->shard_count().load(), f.store_shards());
      EXPECT_EQ(f.run(f.store->restore_indexes())->size(), 1u);
    }

    f.workers->failing_addr.clear();
    retry_removes_all_three(f);
    if (std::string(c.name) == "worker") {
      ASSERT_EQ(f.workers->calls.size(), 3u);
      EXPECT_EQ(f.workers->calls[2].addr, "w2");
      EXPECT_EQ(f.workers->calls[2].removes, std::vector<uint64_t>{2});
    }
  }
}

// A delete answered "COMMIT outcome unknown" is read back at once: a row gone
// leaves memory as after the delete (count, gauge, patrol, worker, event) and
// the removal goes on, so the call and its repeat answer ok; a row still
// there, or one that cannot be read, answers the error with memory as the
// store holds it, and the repeat finishes.
TEST(RemoveIndex, ADeleteWhoseAnswerWasLostIsReadBackAndFollowed) {
  const Error unknown("COMMIT outcome unknown: the call was cancelled at its deadline",
                      mysql::Errc::commit_outcome_unknown);
  struct Case {
    const char* name;
    std::function<void(Fixture&)> break_it;
    bool first_ok;
    size_t mapped, stored;  // shards after the first call
  } cases[] = {
      {"shard row's delete committed",
       [&](Fixture& f) { f.store->commit_then_fail_next(StoreOp::remove_shard, unknown); }, true, 0, 0},
      {"index row's delete committed",
       [&](Fixture& f) { f.store->commit_then_fail_next(StoreOp::drop_index, unknown); }, true, 0, 0},
      {"shard row still stored", [&](Fixture& f) { f.store->fail_next(StoreOp::remove_shard, unknown); },
       false, 3, 3},
      {"index row still stored", [&](Fixture& f) { f.store->fail_next(StoreOp::drop_index, unknown); }, false,
       0, 0},
      // Nothing to follow: the shard stays in memory, its row gone.
      {"shard row unreadable",
       [&](Fixture& f) {
         f.store->commit_then_fail_next(StoreOp::remove_shard, unknown);
         f.store->fail_next(StoreOp::read_shard, Error("db down"));
       },
       false, 3, 2},
      {"index rows unreadable",
       [&](Fixture& f) {
         f.store->commit_then_fail_next(StoreOp::drop_index, unknown);
         f.store->fail_next(StoreOp::read_index_shards, Error("db down"));
       },
       false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    seed_three(f);
    FTSIndexRef index = f.run(f.mgr->get_index(5, 1)).value();
    std::vector<shard_info::ShardInfo> rows = f.run(f.store->restore_shards()).value();
    for (const shard_info::ShardInfo& row : rows)
      ASSERT_TRUE(f.mgr->patrol().insert(row.shard_id, index, row.range.start, row.stats));
    metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(3);
    c.break_it(f);
    std::string first = f.remove(5);
    if (c.first_ok) {
      EXPECT_EQ(first, "ok");
      EXPECT_FALSE(f.run(f.mgr->get_index(5, 1)));
    } else {
      EXPECT_TRUE(first.starts_with("COMMIT outcome unknown")) << first;
      EXPECT_EQ(f.shards_of(5), c.mapped);
    }
    EXPECT_EQ(f.store_shards(), c.stored);
    EXPECT_EQ(f.mgr->shard_count().load(), c.mapped);
    EXPECT_EQ(metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).get(), int64_t(c.mapped));
    EXPECT_EQ(f.run(f.mgr->patrol().count_of(5, 1)).value_or(0), c.mapped);
    EXPECT_EQ(f.drained(), std::vector<std::string>(3 - c.mapped, "Remove"));

    retry_removes_all_three(f);
  }
}

// The store as a real one is left: an index whose shards sit on two workers,
// one shard without writer, a shard row of an index that was dropped, and a
// second index after it; the rows handed over at once and in chunks that
// cut between the indexes.
TEST(Restore, RebuildsIndexesSchedulesAndSkipsRowsOfDroppedIndexes) {
  for (size_t chunk_rows : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
    SCOPED_TRACE(chunk_rows);
    Fixture f;
    f.store->set_restore_chunk_rows(chunk_rows);
    FTSIndexRef index = make_index(f.store, 5, 1);
    FTSIndexRef dropped = make_index(f.store, 6, 1);
    FTSIndexRef other = make_index(f.store, 7, 1);
    ASSERT_TRUE(f.run(f.store->init_index(index->table_info(), index->index_info(), "b", "p/cdc/db/t")));
    ASSERT_TRUE(f.run(f.store->init_index(dropped->table_info(), dropped->index_info(), "b", "p")));
    ASSERT_TRUE(f.run(f.store->init_index(other->table_info(), other->index_info(), "b", "p")));
    // Index 6 is dropped before its row is written (as by a split that raced
    // with the removal): the drop takes every row the index has then.
    ASSERT_TRUE(f.run(f.store->drop_index(6, 1)));
    const char* rows[][4] = {{"", "b", "w1", "5"}, {"b", "c", "w2", "5"}, {"c", "d", "", "5"},
                             {"d", "", "w1", "5"}, {"", "", "w1", "6"},   {"", "", "w2", "7"}};
    for (auto& [s, e, w, t] : rows) {
      ASSERT_TRUE(f.run(f.store->init_shard(row(range(s, e), w, std::stoll(t)))));
    }
    f.store->clear_calls();

    ASSERT_TRUE(f.run(f.mgr->restore()));
    // The writer-less shard is handed to its runner to be rescheduled; with no
    // worker registered it stays without one, and nobody is told to drop it.
    f.settle();
    std::vector<std::string> lines = f.sink.messages(kTarget);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "resche_shards: can't resche shard, t_5/i_1/s_3, new_writer="),
        lines.end());
    for (auto& c : f.workers->calls) EXPECT_NE(c.addr, "");
    EXPECT_EQ(f.shards_of(5), 4u);
    EXPECT_EQ(f.shards_of(7), 1u);
    EXPECT_FALSE(f.run(f.mgr->get_index(6, 1)));
    EXPECT_EQ(f.mgr->shard_count().load(), 5u);
    EXPECT_EQ(f.run(f.mgr->get_index(5, 1)).value()->cdc_s3_prefix(), "p/cdc/db/t");
    // The reschedule's Update follows its log line.
    EXPECT_EQ(f.drained(), (std::vector<std::string>{"FullSync", "Update"}));
    // Every live shard in row order, with what the reader side keeps of it.
    const auto& sync = std::get<ShardEvent::FullSync>(f.last.front().kind);
    EXPECT_EQ(sync.indexes.size(), 2u);
    std::vector<std::tuple<int64_t, uint64_t, std::string>> synced;
    for (const shard_event::SyncedShard& s : *sync.shards)
      synced.emplace_back(s.table_id, s.shard_id, hex(s.range.start.to_bytes()));
    EXPECT_EQ(synced, (std::vector<std::tuple<int64_t, uint64_t, std::string>>{
                          {5, 1, ""}, {5, 2, "62"}, {5, 3, "63"}, {5, 4, "64"}, {7, 6, ""}}));
    // Each worker is created once, before its first shard is scheduled.
    EXPECT_EQ(f.workers->created, (std::vector<std::string>{"w1", "w2"}));
    // One task per worker, its shards in row order, none for the writer-less one.
    std::map<std::string, std::vector<uint64_t>> scheduled;
    for (auto& c : f.workers->calls) scheduled[c.addr] = c.adds;
    EXPECT_EQ(scheduled, (std::map<std::string, std::vector<uint64_t>>{{"w1", {1, 4}}, {"w2", {2, 6}}}));
    // The store is only read, but for the reschedule's write.
    EXPECT_EQ(f.store->calls(), (std::vector<StoreOp>{StoreOp::restore_indexes, StoreOp::restore_shards,
                                                      StoreOp::update_shard}));

    bool skipped = false;
    for (const auto& m : f.sink.messages(kTarget))
      skipped = skipped || m == "restore: skip shard of unknown index table_id=6 index_id=1 shard_id=5";
    EXPECT_TRUE(skipped);
  }
}

// Runs one NeedReschedule task for shard `id` of seed_three's index through
// the runners and waits for its end.
void reschedule(Fixture& f, uint64_t id) {
  ShardRef shard = f.run(f.mgr->get_shard(5, 1, range(id == 1 ? "" : id == 2 ? "b" : "c", "").start)).value();
  RangeBound start =
      f.run([](ShardRef s) -> awaitable<RangeBound> { co_return (co_await s->read())->range.start; }(shard));
  auto [ctx, rx] = shard_task::UnitCtx::with_reply(f.time, "resche");
  ASSERT_TRUE(f.mgr->shard_task_sender().send(
      ShardTask(shard_task::NeedRescheduleTask{std::move(ctx), {5, 1, start, id}})));
  auto answer = f.run(rx.recv());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
}

std::string writer_in_store(Fixture& f, uint64_t id) {
  std::vector<shard_info::ShardInfo> rows = f.run(f.store->restore_shards()).value();
  for (auto& s : rows)
    if (s.shard_id == id) return s.writer;
  return "<gone>";
}

uint64_t event_count(const char* type) {
  return metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({type}).get();
}

// Shard 1 sits on w1. The removal and the addition reach the workers as one
// task per worker; moving to the worker it is on sends both in one task,
// whose removal the worker applies first.
TEST(Reschedule, MovesTheShardToTheSelectedWorker) {
  struct Case {
    const char* name;
    std::vector<std::string> registered;
    std::string want_writer;
    std::map<std::string, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>>
        want_calls;  // adds, removes
    const char* counter;
  } cases[] = {
      {"other worker", {"w2", "w1"}, "w2", {{"w1", {{}, {1}}}, {"w2", {{1}, {}}}}, "resche_ok"},
      {"same worker", {"w1"}, "w1", {{"w1", {{1}, {1}}}}, "resche_ok"},
      {"no worker", {}, "", {{"w1", {{}, {1}}}}, "resche_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    seed_three(f);
    f.workers->registered = c.registered;
    uint64_t before = event_count(c.counter);
    reschedule(f, 1);
    EXPECT_EQ(writer_in_store(f, 1), c.want_writer);
    ShardRef shard = f.run(f.mgr->get_shard(5, 1, range("", "b").start)).value();
    EXPECT_EQ(
        f.run([](ShardRef s) -> awaitable<std::string> { co_return (co_await s->read())->writer; }(shard)),
        c.want_writer);
    std::map<std::string, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> calls;
    for (auto& call : f.workers->calls) calls[call.addr] = {call.adds, call.removes};
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(event_count(c.counter), before + 1);
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Update"});
    EXPECT_EQ(std::get<ShardEvent::Update>(f.last.back().kind).shard.writer, c.want_writer);
  }
}

TEST(Reschedule, FailuresAreLoggedAndLeaveTheShardAsStored) {
  // Store write fails: nothing changes, no worker is told.
  {
    Fixture f;
    seed_three(f);
    f.workers->registered = {"w2"};
    f.store->fail_next(StoreOp::update_shard, Error("db down"));
    reschedule(f, 1);
    EXPECT_EQ(writer_in_store(f, 1), "w1");
    EXPECT_TRUE(f.workers->calls.empty());
    EXPECT_EQ(f.drained(), std::vector<std::string>{});
    bool warned = false;
    for (const auto& m : f.sink.messages(shard_task_runner::kTarget))
      warned = warned || (m.find("(resche): failed to reschedule, table_id=5, index_id=1, shard_id=1, ") !=
                              std::string::npos &&
                          m.ends_with("e=db down"));
    EXPECT_TRUE(warned);
  }
  // Notice fails: the store and the record already hold the new writer.
  {
    Fixture f;
    seed_three(f);
    f.workers->registered = {"w2"};
    f.workers->failing_addr = "w2";
    reschedule(f, 1);
    EXPECT_EQ(writer_in_store(f, 1), "w2");
  }
  // A shard that is gone is answered with an error.
  {
    Fixture f;
    seed_three(f);
    auto [ctx, rx] = shard_task::UnitCtx::with_reply(f.time, "resche");
    ASSERT_TRUE(f.mgr->shard_task_sender().send(
        ShardTask(shard_task::NeedRescheduleTask{std::move(ctx), {5, 9, range("", "").start, 1}})));
    auto answer = f.run(rx.recv());
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(writer_in_store(f, 1), "w1");
  }
}

// Runs one Merge task for the shard `id` at `start` of seed_three's index.
void merge(Fixture& f, const char* start, uint64_t id) {
  FTSIndexRef index = f.run(f.mgr->get_index(5, 1)).value();
  auto [ctx, rx] = shard_task::UnitCtx::with_reply(f.time, "merge");
  ASSERT_TRUE(f.mgr->shard_task_sender().send(
      ShardTask(shard_task::MergeTask{std::move(ctx), range(start, "").start, index, id})));
  auto answer = f.run(rx.recv());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
}

std::vector<uint64_t> stored_ids(Fixture& f) {
  std::vector<uint64_t> ids;
  std::vector<shard_info::ShardInfo> rows = f.run(f.store->restore_shards()).value();
  for (auto& s : rows) ids.push_back(s.shard_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Shards 1 [-inf, b) on w1 and 2 [b, c) on w2 become one on w1. A worker
// that fails its notice does not keep the merged shard out of the map, the
// count or the announcement.
TEST(Merge, JoinsAShardWithItsRightNeighbour) {
  for (bool worker_fails : {false, true}) {
    SCOPED_TRACE(worker_fails);
    Fixture f;
    seed_three(f);
    f.workers->registered = {"w1", "w2"};  // a merge goes onto a live writer only
    if (worker_fails) f.workers->failing_addr = "w2";
    uint64_t before = event_count("merge_succeed");
    merge(f, "", 1);
    std::vector<uint64_t> ids = stored_ids(f);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], 3u);
    uint64_t merged_id = ids[1];
    EXPECT_GT(merged_id, 3u);
    EXPECT_EQ(f.shards_of(5), 2u);
    ShardRef merged = f.run(f.mgr->get_shard(5, 1, range("", "").start)).value();
    auto rec =
        f.run([](ShardRef s) -> awaitable<shard_info::ShardInfo> { co_return *co_await s->read(); }(merged));
    EXPECT_EQ(rec.shard_id, merged_id);
    EXPECT_EQ(rec.range.end, range("c", "").start);
    EXPECT_EQ(rec.writer, "w1");
    EXPECT_FALSE(f.run(f.mgr->get_shard(5, 1, range("b", "").start)));
    EXPECT_EQ(f.mgr->shard_count().load(), 2u);
    EXPECT_EQ(metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).get(), 2);
    EXPECT_EQ(event_count("merge_succeed"), before + 1);
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Merge"});
    const auto& ev = std::get<ShardEvent::Merge>(f.last.back().kind);
    EXPECT_EQ(ev.old_shards.size(), 2u);
    EXPECT_EQ(ev.new_shard.shard_id, merged_id);
    std::map<std::string, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> calls;
    for (auto& call : f.workers->calls) calls[call.addr] = {call.adds, call.removes};
    if (!worker_fails) {
      EXPECT_EQ(calls, (std::map<std::string, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>>{
                           {"w1", {{merged_id}, {1}}}, {"w2", {{}, {2}}}}));
    } else {
      bool warned = false;
      for (const auto& m : f.sink.messages(shard_task_runner::kTarget))
        warned = warned || (m.starts_with("Sche[L1](merge): error=") && m.find("w2") != std::string::npos);
      EXPECT_TRUE(warned);
    }
  }
}

// Each case leaves the three shards as they are, in the store and in memory.
TEST(Merge, EndsWithoutChangeWhenTheShardsCannotMerge) {
  struct Case {
    const char* name;
    const char* start;
    uint64_t id;
    std::function<void(Fixture&)> prepare;
  } cases[] = {
      {"last shard", "c", 3, [](Fixture&) {}},
      {"replaced shard", "", 9, [](Fixture&) {}},
      {"right shard compacting", "", 1,
       [](Fixture& f) {
         ShardRef right = f.run(f.mgr->get_shard(5, 1, range("b", "").start)).value();
         f.run([](ShardRef s) -> awaitable<void> {
           auto rec = co_await s->write();
           rec->progress.compaction_state.emplace(compaction::CompactionStateKey{"a", "b", "w2", 2, 1},
                                                  compaction::CompactionState{});
         }(right));
       }},
      {"store fails", "", 1, [](Fixture& f) { f.store->fail_next(StoreOp::merge_shards, Error("db down")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    seed_three(f);
    c.prepare(f);
    merge(f, c.start, c.id);
    EXPECT_EQ(stored_ids(f), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(f.shards_of(5), 3u);
    EXPECT_EQ(f.mgr->shard_count().load(), 3u);
    EXPECT_EQ(f.drained(), std::vector<std::string>{});
    EXPECT_TRUE(f.workers->calls.empty());
  }
}

// A merge whose COMMIT answer was lost: the row at the merged range's start
// is read again and the service follows it, the merged shard as after a
// commit, or the inputs kept while the first of them is stored. A row that
// cannot be read is read again later, until the store answers.
TEST(Merge, UnknownOutcomeFollowsTheStoredRow) {
  Error lost("COMMIT outcome unknown: the call was cancelled at its deadline of 3000 ms",
             mysql::Errc::commit_outcome_unknown);
  struct Case {
    const char* name;
    std::function<void(Fixture&, const Error&)> break_it;
    bool stored;    // the store holds the merged shard
    bool followed;  // the map holds it after the merge's call
    const char* line;
  } cases[] = {
      {"committed",
       [](Fixture& f, const Error& e) { f.store->commit_then_fail_next(StoreOp::merge_shards, e); }, true,
       true, "merge_shards: outcome unknown, the merged shard is stored, the map follows it, shard_id=4"},
      {"not written", [](Fixture& f, const Error& e) { f.store->fail_next(StoreOp::merge_shards, e); }, false,
       false, "merge_shards: outcome unknown, the inputs are stored, not merged, original_shards=["},
      {"row unreadable",
       [](Fixture& f, const Error& e) {
         f.store->commit_then_fail_next(StoreOp::merge_shards, e);
         f.store->fail_next(StoreOp::read_shard, Error("db down"));
       },
       true, false, "merge_shards: outcome unknown, can't read the row back, original_shards=["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    seed_three(f);
    f.workers->registered = {"w1", "w2"};
    c.break_it(f, lost);
    merge(f, "", 1);
    EXPECT_TRUE(f.sink.contains(c.line)) << fmt::format("{}", fmt::join(f.sink.messages(kTarget), "\n"));
    std::vector<uint64_t> want = c.stored ? std::vector<uint64_t>{3, 4} : std::vector<uint64_t>{1, 2, 3};
    EXPECT_EQ(stored_ids(f), want);
    if (!c.followed) {
      EXPECT_EQ(f.shards_of(5), 3u);
      EXPECT_EQ(f.read(f.run(f.mgr->get_shard(5, 1, range("", "").start)).value()).shard_id, 1u);
      EXPECT_TRUE(f.workers->calls.empty());
      EXPECT_EQ(f.drained(), std::vector<std::string>{});
      if (!c.stored) continue;
      // Read again a second later.
      f.loop.advance(std::chrono::seconds(1));
      EXPECT_TRUE(
          f.sink.contains("merge_shards: outcome unknown, the merged shard is stored, the map follows it"));
    }
    EXPECT_EQ(f.shards_of(5), 2u);
    ShardRef merged = f.run(f.mgr->get_shard(5, 1, range("", "").start)).value();
    EXPECT_EQ(f.read(merged).shard_id, 4u);
    EXPECT_EQ(f.read(merged).range.end, range("c", "").start);
    EXPECT_FALSE(f.run(f.mgr->get_shard(5, 1, range("b", "").start)));
    EXPECT_EQ(f.workers->scheduled["w1"], std::set<uint64_t>{4});
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Merge"});
    EXPECT_EQ(f.mgr->shard_count().load(), 2u);
  }
}

TEST(Restore, StoreAndWorkerFailuresEndTheStart) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> break_it;
    const char* want;
  } cases[] = {
      {"index rows", [](Fixture& f) { f.store->fail_next(StoreOp::restore_indexes, Error("db down")); },
       "db down"},
      {"shard rows", [](Fixture& f) { f.store->fail_next(StoreOp::restore_shards, Error("db down")); },
       "db down"},
      {"proxy", [](Fixture& f) { f.workers->failing_addr = "w1"; }, "worker is down"},
      // After the first chunk went into the maps.
      {"later proxy", [](Fixture& f) { f.workers->failing_addr = "w2"; }, "worker is down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store->set_restore_chunk_rows(1);
    FTSIndexRef index = make_index(f.store, 5, 1);
    ASSERT_TRUE(f.run(f.store->init_index(index->table_info(), index->index_info(), "b", "p")));
    ASSERT_TRUE(f.run(f.store->init_shard(row(range("", "m"), "w1", 5))));
    ASSERT_TRUE(f.run(f.store->init_shard(row(range("m", ""), "w2", 5))));
    c.break_it(f);
    Status st = f.run(f.mgr->restore());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // The map lock is let go: lookups answer. Nothing is announced and no
    // worker is told.
    (void)f.run(f.mgr->get_index(5, 1));
    EXPECT_TRUE(f.drained().empty());
    EXPECT_TRUE(f.workers->calls.empty());
  }
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_mgr
