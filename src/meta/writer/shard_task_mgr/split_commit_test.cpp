// Shard splits: the check after appends and applied compactions, the split's
// steps with their failures, base reports around a split, and the whole life
// of an index, on the in-memory store and the recording worker manager.

#include <gtest/gtest.h>

#include <future>

#include "platform/mysql/error_codes.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/writer/shard_task_mgr/lifecycle_scenario_testing.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::shard_task_mgr {
namespace {

using namespace std::chrono_literals;
using namespace writer::testing;
using shard_info::ShardInfo;
using shard_task_runner::LocalRunnerRouter;
using shard_task_runner::ShardTaskRunner;
using shard_task_runner::ShardTaskRunnerCtx;
using store::StoreOp;

uint64_t split_count() { return metrics::SHARD_EVENT_COUNTER_VEC->with_label_values({"split"}).get(); }

// Index (1, 2) with one stored shard over every key on w1; workers w1 and w2
// registered; split threshold 750 bytes (lowered: 375).
struct SplitFixture : MgrFixture {
  explicit SplitFixture(std::function<void(config::MetaServiceConfig&)> tweak = {}) {
    config::MetaServiceConfig cfg = scenario_config();
    if (tweak) tweak(cfg);
    start(cfg);
    workers->registered = {"w1", "w2"};
    index = add_index(2);
    shard = run(index->get_shard(RangeBound::neg_inf())).value();
    store->clear_calls();
  }
  FTSIndexRef add_index(int64_t index_id) {
    FTSIndexRef ix = make_index(store, 1, index_id);
    EXPECT_TRUE(run(store->init_index(ix->table_info(), ix->index_info(), "b", "p")));
    ShardRef rec = make_shard(0, HandleRange::whole(), "w1", 1, index_id);
    ShardInfo& info = **rec->try_write();
    info.stats = common::ShardStats::create(0, time);
    info.shard_id = run(store->init_shard(info)).value();
    run(ix->add_shard(info.range.start, rec));
    run(mgr->insert_index(ix));
    mgr->shard_count().fetch_add(1);
    return ix;
  }
  // Lays the shard's manifest out in memory as base entries.
  void lay_out(std::vector<grpc::FragMeta> frags) {
    ShardInfo& s = **shard->try_write();
    s.manifest = {};
    for (auto& f : frags) s.manifest.fragments.push_back({std::move(f), {s.shard_id, 0}, 1.0});
    s.manifest.first_l1 = s.manifest.first_l0 = s.manifest.fragments.size();
  }
  // The split check as a runner runs it, with the shard read-locked.
  std::pair<bool, bool> check(bool lowered) {
    auto ctx = std::make_shared<ShardTaskRunnerCtx>(ShardTaskRunnerCtx{LocalRunnerRouter::Receiver{0}, mgr});
    auto body = [](std::shared_ptr<ShardTaskRunnerCtx> c, ShardRef s,
                   bool low) -> awaitable<std::pair<bool, bool>> {
      rt::ReadGuard<ShardInfo> rec = co_await s->read();
      std::pair<bool, bool> r = co_await ShardTaskRunner::handle_split(*c, *rec, low);
      co_return r;
    };
    return run(body(ctx, shard, lowered));
  }
  std::vector<ShardInfo> children() { return shards_in_map(*this, index); }
  bool logged(std::string_view part) { return sink.contains(part); }

  FTSIndexRef index;
  ShardRef shard;
};

TEST(SplitCheck, OutcomesOfTheCheck) {
  grpc::FragMeta f400 = frag_over("f", "a", "g", "z", 400);
  grpc::FragMeta f800 = frag_over("f", "a", "g", "z", 800);
  grpc::FragMeta no_mid = frag_over("f", "a", "", "z", 800);
  struct Case {
    const char* name;
    std::function<void(config::MetaServiceConfig&)> cfg;
    grpc::FragMeta frag;
    bool running;
    bool lowered;
    std::pair<bool, bool> want;
    const char* line;  // of the runner, "" for none
  } cases[] = {
      {"below the threshold",
       {},
       f400,
       false,
       false,
       {false, false},
       "Sche[L0](split): no need, table_id=1, index_id=2, shard_id=1, start_key=-inf, size: 400/750, "
       "rows=10"},
      {"lowered after a compaction", {}, f400, false, true, {true, true}, ""},
      {"at the threshold", {}, f800, false, false, {true, true}, ""},
      {"no split point",
       {},
       no_mid,
       false,
       false,
       {false, false},
       "Sche[L0](split): can not split / invalid split, table_id=1, index_id=2, shard_id=1, start_key=-inf"},
      {"running compaction",
       {},
       f800,
       true,
       false,
       {false, true},
       "Sche[L0](split): yield, table_id=1, index_id=2, shard_id=1, start_key=-inf, current_size=0.00, "
       "current_rows=10, exist_compactions=[(Some(2), 0.0)]"},
      {"split switched off",
       [](config::MetaServiceConfig& c) { c.shard.enable_split = false; },
       f800,
       false,
       false,
       {false, false},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitFixture f(c.cfg);
    f.lay_out({c.frag});
    if (c.running) {
      ShardInfo& s = **f.shard->try_write();
      auto u = s.process_add_compaction({s.manifest.fragments[0]});
      ASSERT_TRUE(u);
      s.apply_update(std::move(*u));
    }
    uint64_t before = split_count();
    EXPECT_EQ(f.check(c.lowered), c.want);
    bool split = c.want.first;
    EXPECT_EQ(f.children().size(), split ? 2u : 1u);
    EXPECT_EQ(f.store->count_calls(StoreOp::split_shards), split ? 1u : 0u);
    EXPECT_EQ(split_count(), before + (split ? 1 : 0));
    EXPECT_EQ(f.drained(), split ? std::vector<std::string>{"Split"} : std::vector<std::string>{});
    if (*c.line) {
      EXPECT_TRUE(f.logged(c.line)) << fmt::format(
          "{}", fmt::join(f.sink.messages(shard_task_runner::kTarget), "\n"));
    }
    if (std::string(c.name) == "no split point") {
      EXPECT_TRUE(
          f.logged("maybe_split_shards: need to split, but can't get a split point. range=-inf..inf"));
    }
    if (std::string(c.name) == "split switched off") {
      EXPECT_TRUE(f.sink.messages(shard_task_runner::kTarget).empty());
    }
  }
}

TEST(Split, ChildrenAreStoredMappedPatrolledAnnouncedAndPlaced) {
  SplitFixture f;
  f.lay_out({frag_over("f1", "a", "g", "z", 500), frag_over("f2", "b", "h", "y", 500)});
  ShardInfo parent = f.read(f.shard);
  ASSERT_EQ(f.check(false), (std::pair<bool, bool>(true, true)));

  std::vector<ShardInfo> kids = f.children();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].range, HandleRange(RangeBound::neg_inf(), RangeBound::key("g")));
  EXPECT_EQ(kids[1].range, HandleRange(RangeBound::key("g"), RangeBound::pos_inf()));
  EXPECT_EQ(kids[0].writer, "w1");
  EXPECT_EQ(kids[1].writer, "w2");
  for (const ShardInfo& k : kids) {
    EXPECT_EQ(k.epoch, 2u);
    EXPECT_EQ(k.seq, 0u);
    EXPECT_GT(k.shard_id, parent.shard_id);
    EXPECT_EQ(k.manifest.fragments.size(), 2u);
  }
  // The parent's start bound leads to the first child now.
  EXPECT_EQ(f.read(f.run(f.index->get_shard(RangeBound::neg_inf())).value()).shard_id, kids[0].shard_id);
  std::vector<uint64_t> ids = stored_shard_ids(f, *f.store);
  EXPECT_EQ(ids, (std::vector<uint64_t>{kids[0].shard_id, kids[1].shard_id}));
  EXPECT_EQ(f.mgr->shard_count().load(), 2u);
  EXPECT_EQ(metrics::SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).get(), 2);

  ASSERT_EQ(f.drained(), std::vector<std::string>{"Split"});
  const auto& ev = std::get<shard_event::ShardEvent::Split>(f.last.back().kind);
  EXPECT_EQ(ev.old_shard.shard_id, parent.shard_id);
  ASSERT_EQ(ev.new_shards.size(), 2u);
  EXPECT_EQ(ev.new_shards[1].shard_id, kids[1].shard_id);

  std::map<std::string, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> calls;
  for (auto& c : f.workers->calls) calls[c.addr] = {c.adds, c.removes};
  EXPECT_EQ(calls, (std::map<std::string, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>>{
                       {"w1", {{kids[0].shard_id}, {parent.shard_id}}}, {"w2", {{kids[1].shard_id}, {}}}}));
  EXPECT_TRUE(f.logged("split_shards: splitted. ShardInfo {"));
  EXPECT_TRUE(
      f.logged(fmt::format("===> shard_id={}, shard_id={}, thres=750, new_range=[-inf..67, 67..inf], "
                           "new_sizes=\"size=500,size=500\"",
                           kids[0].shard_id, kids[1].shard_id)))
      << fmt::format("{}", fmt::join(f.sink.messages(kTarget), "\n"));
}

// Each failing step: what survives, and how it is reported.
TEST(Split, FailuresAtEachStep) {
  struct Case {
    const char* name;
    std::function<void(SplitFixture&)> break_it;
    bool stands;       // the store holds the children
    const char* line;  // a log line part
  } cases[] = {
      {"store write", [](SplitFixture& f) { f.store->fail_next(StoreOp::split_shards, Error("db down")); },
       false,
       "Sche[L0](split): failed to split shard, table_id=1, index_id=2, shard_id=1, start_key=-inf, e=db "
       "down"},
      {"worker notice", [](SplitFixture& f) { f.workers->failing_addr = "w2"; }, true,
       "split_shards: committed, but a later step failed, shard_id=1, e=addr=w2: worker is down"},
      {"no worker registered", [](SplitFixture& f) { f.workers->registered.clear(); }, true,
       "split_shards: committed, no worker node registered, unplaced shards=["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitFixture f;
    f.lay_out({frag_over("f1", "a", "g", "z", 800)});
    c.break_it(f);
    std::pair<bool, bool> r = f.check(false);
    EXPECT_EQ(r.first, c.stands);
    EXPECT_TRUE(f.logged(c.line)) << fmt::format("{}", fmt::join(f.sink.messages(), "\n"));
    size_t n = c.stands ? 2 : 1;
    EXPECT_EQ(f.children().size(), n);
    EXPECT_EQ(stored_shard_ids(f, *f.store).size(), n);
    EXPECT_EQ(f.mgr->shard_count().load(), n);
    EXPECT_EQ(f.drained(), c.stands ? std::vector<std::string>{"Split"} : std::vector<std::string>{});
    if (!c.stands) {
      EXPECT_TRUE(f.workers->calls.empty());
    }
    if (std::string(c.name) == "no worker registered") {
      for (const ShardInfo& k : f.children()) EXPECT_EQ(k.writer, "");
      for (auto& call : f.workers->calls) EXPECT_EQ(call.addr, "w1");  // only the parent's removal
      EXPECT_FALSE(f.logged("failed to split shard"));
    }
  }
}

// A split whose COMMIT answer was lost: the rows are read again and the
// service follows them, the children as after a commit (map, patrol,
// workers, event), or the parent kept when its row is still stored. Rows
// that cannot be read are read again later, until the store answers.
TEST(Split, UnknownOutcomeFollowsTheStoredRows) {
  Error lost("COMMIT outcome unknown: the call was cancelled at its deadline of 3000 ms",
             mysql::Errc::commit_outcome_unknown);
  struct Case {
    const char* name;
    std::function<void(SplitFixture&, const Error&)> break_it;
    bool stored;       // the store holds the children
    bool followed;     // the map holds them after the split's call
    const char* line;  // of the manager
  } cases[] = {
      {"committed",
       [](SplitFixture& f, const Error& e) { f.store->commit_then_fail_next(StoreOp::split_shards, e); },
       true, true,
       "split_shards: outcome unknown, the children are stored, the map follows them, shard_id=1"},
      {"not written", [](SplitFixture& f, const Error& e) { f.store->fail_next(StoreOp::split_shards, e); },
       false, false, "split_shards: outcome unknown, the parent's row is stored, not split, shard_id=1"},
      // Read again 1 s later (still down), then 2 s after that.
      {"rows unreadable",
       [](SplitFixture& f, const Error& e) {
         f.store->commit_then_fail_next(StoreOp::split_shards, e);
         f.store->fail_next(StoreOp::read_shard, Error("db down"));
         f.store->fail_next(StoreOp::read_shard, Error("db down"));
       },
       true, false, "split_shards: outcome unknown, can't read the rows back, shard_id=1, e=db down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitFixture f;
    f.lay_out({frag_over("f1", "a", "g", "z", 800)});
    const uint64_t parent = f.read(f.shard).shard_id;
    c.break_it(f, lost);
    EXPECT_EQ(f.check(false), (std::pair<bool, bool>(c.followed, c.followed)));
    EXPECT_TRUE(f.logged(c.line)) << fmt::format("{}", fmt::join(f.sink.messages(kTarget), "\n"));
    std::vector<uint64_t> stored = stored_shard_ids(f, *f.store);
    EXPECT_EQ(stored.size(), c.stored ? 2u : 1u);
    auto mapped_ids = [&] {
      std::vector<uint64_t> ids;
      for (const ShardInfo& k : f.children()) ids.push_back(k.shard_id);
      return ids;
    };
    auto expect_parent = [&] {
      EXPECT_EQ(mapped_ids(), std::vector<uint64_t>{parent});
      EXPECT_TRUE(f.workers->calls.empty());
      EXPECT_EQ(f.drained(), std::vector<std::string>{});
      EXPECT_EQ(f.mgr->shard_count().load(), 1u);
    };
    if (!c.followed) {
      expect_parent();
      if (!c.stored) continue;
      f.loop.advance(1s);
      expect_parent();
      EXPECT_TRUE(
          f.logged("split_shards: outcome still unknown, can't read the rows back, shard_id=1, e=db down"));
      f.loop.advance(2s);
      EXPECT_TRUE(f.logged("split_shards: outcome unknown, the children are stored, the map follows them"));
    }
    // The map holds exactly the stored rows, each on its worker's schedule.
    std::vector<ShardInfo> mapped = f.children();
    EXPECT_EQ(mapped_ids(), stored);
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].range.end, RangeBound::key("g"));
    EXPECT_EQ(f.workers->scheduled["w1"], std::set<uint64_t>{mapped[0].shard_id});
    EXPECT_EQ(f.workers->scheduled["w2"], std::set<uint64_t>{mapped[1].shard_id});
    EXPECT_EQ(f.drained(), std::vector<std::string>{"Split"});
    EXPECT_EQ(f.mgr->shard_count().load(), 2u);
  }
}

// Base reports through the entry: the append that reaches the threshold
// splits the shard, and a fragment whose largest handle is the cut key
// reaches both children (both of its handles are inclusive).
TEST(Split, BaseReportsAroundASplit) {
  SplitFixture f;
  auto report = [&](std::vector<grpc::FragMeta> frags) {
    grpc::AppendBaseFragMetaRequest req{1, 2, std::move(frags)};
    Result<grpc::ErrorCode> r = f.run(f.mgr->on_msg_append_base_frag_meta(std::move(req)));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(grpc::ErrorCode::UnknownError);
  };
  EXPECT_EQ(report({frag_over("b1", "a", "g", "z", 400)}), grpc::ErrorCode::Success);
  EXPECT_EQ(report({frag_over("b2", "b", "h", "y", 400)}), grpc::ErrorCode::Success);
  // The newest base entry comes first: the cut is its middle handle.
  std::vector<ShardInfo> kids = f.children();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].range.end, RangeBound::key("h"));

  EXPECT_EQ(report({frag_over("edge", "c", "d", "h", 10), frag_over("left", "a", "a", "b", 10)}),
            grpc::ErrorCode::Success);
  auto paths = [&](size_t i) {
    std::vector<std::string> out;
    std::vector<ShardInfo> now = f.children();
    for (const auto& e : now[i].manifest.fragments) out.push_back(e.f.frag_path);
    return out;
  };
  EXPECT_EQ(paths(0), (std::vector<std::string>{"edge", "left", "b2", "b1"}));
  EXPECT_EQ(paths(1), (std::vector<std::string>{"edge", "b2", "b1"}));

  // The same report again adds nothing: each shard holds those fragments.
  size_t writes = f.store->count_calls(StoreOp::update_shard);
  EXPECT_EQ(report({frag_over("edge", "c", "d", "h", 10)}), grpc::ErrorCode::Success);
  EXPECT_EQ(f.store->count_calls(StoreOp::update_shard), writes);
  EXPECT_EQ(paths(1).size(), 3u);
}

// A part whose shard is split after the report was cut for it is offered to
// the children, each within its own range; a part whose commit failed is
// offered again. Every fragment ends up once in every shard it reaches.
TEST(Split, BaseReportPartsAreOfferedAgain) {
  // Failed commit, offered again.
  {
    SplitFixture f;
    f.store->fail_next(StoreOp::update_shard, Error("db down"));
    grpc::AppendBaseFragMetaRequest req{1, 2, {frag_over("b1", "a", "b", "c", 10)}};
    Result<grpc::ErrorCode> r = f.run(f.mgr->on_msg_append_base_frag_meta(req));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, grpc::ErrorCode::Success);
    EXPECT_TRUE(f.logged("append_base_frag_meta: error, err=append_frag_meta: can't commit append"));
    EXPECT_EQ(f.read(f.shard).manifest.fragments.size(), 1u);
  }
  // Split while the part waits on its runner: the runner is held up by a
  // look for orphans (which runs with nothing else under way) at another
  // index's only shard, whose record the test holds.
  {
    SplitFixture f([](config::MetaServiceConfig& c) { c.shard.shard_scheduler_runner_cnt = 0; });
    FTSIndexRef other = f.add_index(3);
    ShardRef blocker = f.run(other->get_shard(RangeBound::neg_inf())).value();
    ShardInfo parent = f.read(f.shard);
    std::optional<rt::WriteGuard<ShardInfo>> held = blocker->try_write();
    ASSERT_TRUE(held);
    f.mgr->shard_task_sender().send(shard_task::ShardTask(shard_task::RescheOrphansTask{
        shard_task::UnitCtx(f.time, std::nullopt, std::nullopt), std::make_shared<std::atomic<bool>>(true)}));

    grpc::AppendBaseFragMetaRequest req{
        1, 2, {frag_over("wide", "a", "m", "z", 10), frag_over("l", "a", "a", "b", 10)}};
    std::future<Result<grpc::ErrorCode>> answer = f.spawn(f.mgr->on_msg_append_base_frag_meta(req));
    // The report is cut for the parent before the split; its part waits on
    // the held runner.
    f.settle();
    ASSERT_FALSE(f.ready(answer));
    std::vector<HandleRange> ranges{{RangeBound::neg_inf(), RangeBound::key("g")},
                                    {RangeBound::key("g"), RangeBound::pos_inf()}};
    ASSERT_TRUE(f.run(f.mgr->split_shards(parent, ranges)));
    held.reset();

    Result<grpc::ErrorCode> r = f.get(answer);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, grpc::ErrorCode::Success);
    EXPECT_TRUE(f.logged(
        fmt::format("append_base_frag_meta: shard_id={} refused its part with status 11, offered again",
                    parent.shard_id)));
    std::vector<ShardInfo> kids = f.children();
    ASSERT_EQ(kids.size(), 2u);
    auto paths = [](const ShardInfo& s) {
      std::vector<std::string> out;
      for (const auto& e : s.manifest.fragments) out.push_back(e.f.frag_path);
      return out;
    };
    EXPECT_EQ(paths(kids[0]), (std::vector<std::string>{"wide", "l"}));
    EXPECT_EQ(paths(kids[1]), std::vector<std::string>{"wide"});
  }
}

TEST(Lifecycle, CreateAppendSplitCompactMergeDrop) {
  MgrFixture f;
  f.start(scenario_config());
  f.workers->registered = {"w1", "w2"};
  lifecycle_scenario(f, *f.store);
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_mgr
