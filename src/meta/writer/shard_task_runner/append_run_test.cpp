// Appends, the check after an append and compaction scheduling, run on the
// manager's runners over the in-memory store.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/meta/writer/shard_task_runner/runner_host_testing.hpp"

namespace nusk::meta::writer::shard_task_runner {
namespace {

using namespace std::chrono_literals;
using namespace writer::testing;
using shard_info::ShardInfo;
using shard_info::ShardInfoUpdate;
using shard_task::AppendReply;
using shard_task::ShardTaskHeader;
using shard_task_mgr::ShardTaskManager;
using testing::delta_request;
using testing::frag;

template <class T>
awaitable<std::optional<Result<T>>> recv(rt::OneshotReceiver<Result<T>> rx) {
  co_return co_await rx.recv();
}

struct Fixture : MgrFixture {
  explicit Fixture(config::ShardConfig shard = {},
                   std::shared_ptr<store::MemMetaStore> other_store = nullptr) {
    if (other_store) store = std::move(other_store);
    config::MetaServiceConfig cfg;
    cfg.shard = shard;
    cfg.shard.shard_scheduler_runner_cnt = 0;
    // The patrol's first pass would ask to merge the two small neighbours
    // below, racing the tests' reads of their records.
    cfg.shard.enable_merge = false;
    start(cfg);
    index = make_index(store);
    // Two shards, [-inf, "m") and ["m", +inf), with rows in the store.
    auto setup = [](Fixture& f) -> awaitable<void> {
      for (auto [s, e] : {std::pair<std::string, std::string>{"", "m"}, {"m", ""}}) {
        ShardRef rec = make_shard(0, range(s, e));
        ShardInfo& info = rec->try_write().value().operator*();
        info.stats = common::ShardStats::create(0, f.time);
        Result<uint64_t> id = co_await f.store->init_shard(info);
        info.shard_id = id.value();
        co_await f.index->add_shard(info.range.start, rec);
        f.shards.push_back(rec);
      }
      co_await f.mgr->insert_index(f.index);
    };
    run(setup(*this));
    store->clear_calls();
  }

  ShardTaskHeader header(size_t i) {
    ShardInfo& s = info(i);
    return {s.table_id, s.index_id, s.range.start, s.shard_id};
  }
  // The record, read once the loop is idle: a follow-up task queued by the
  // last reply has ended by then, and nothing holds the record's lock.
  ShardInfo& info(size_t i) {
    settle();
    auto guard = shards[i]->try_write();
    if (!guard) throw std::logic_error("the record is still locked after settling");
    return **guard;
  }

  template <class T>
  Result<T> wait(rt::OneshotReceiver<Result<T>> rx) {
    std::optional<Result<T>> got = run(recv(std::move(rx)));
    if (!got) return make_error("closed");
    return std::move(*got);
  }
  // Queues an append without waiting for (or reading) anything.
  rt::OneshotReceiver<Result<AppendReply>> queue_delta(ShardTaskHeader h, std::vector<grpc::FragMeta> frags,
                                                       std::string cdc = "cdc-7") {
    grpc::AppendDeltaFragMetaRequest req = delta_request(h, std::move(frags), std::move(cdc));
    auto [ctx, rx] = shard_task::AppendCtx::with_reply(time, shard_task::label::kAppendDelta);
    // A header of index 3 names the shard of add_other_shard.
    FTSIndexRef to = other && h.index_id == other->index_id() ? other : index;
    mgr->shard_task_sender().send(
        ShardTask(shard_task::AppendDeltaTask{std::move(ctx), std::move(req), h, std::move(to)}));
    return std::move(rx);
  }
  // The status of an append's answer once the loop is idle; -1 while it is
  // not answered, -2 for an error.
  int32_t status(rt::OneshotReceiver<Result<AppendReply>>& rx) {
    settle();
    if (!rx.is_ready()) return -1;
    Result<AppendReply> got = wait(std::move(rx));
    return got ? got->first.status : -2;
  }
  // A shard of another index (table 1, index 3), whole range, with its row:
  // its tasks run on the same runner as those of the two shards.
  ShardTaskHeader add_other_shard() {
    other = make_index(store, 1, 3);
    ShardRef rec = make_shard(0, HandleRange::whole(), "w1", 1, 3);
    ShardInfo& s = **rec->try_write();
    s.stats = common::ShardStats::create(0, time);
    s.shard_id = run(store->init_shard(s)).value();
    run(other->add_shard(s.range.start, rec));
    run(mgr->insert_index(other));
    return {1, 3, s.range.start, s.shard_id};
  }
  rt::OneshotReceiver<Result<AppendReply>> queue_base(ShardTaskHeader h, std::vector<grpc::FragMeta> frags) {
    auto [ctx, rx] = shard_task::AppendCtx::with_reply(time, shard_task::label::kAppendBase);
    mgr->shard_task_sender().send(
        ShardTask(shard_task::AppendBaseTask{std::move(ctx), std::move(frags), h, index}));
    return std::move(rx);
  }
  Result<AppendReply> delta(ShardTaskHeader h, std::vector<grpc::FragMeta> frags) {
    return wait(queue_delta(h, std::move(frags)));
  }
  Result<AppendReply> base(ShardTaskHeader h, std::vector<grpc::FragMeta> frags) {
    return wait(queue_base(h, std::move(frags)));
  }
  Result<rt::Unit> check(ShardTaskHeader h) {
    auto [ctx, rx] = shard_task::UnitCtx::with_reply(time, shard_task::label::kAfterAppend);
    mgr->shard_task_sender().send(ShardTask(shard_task::CheckAfterAppendTask{std::move(ctx), h}));
    return wait(std::move(rx));
  }
  // Runs every task queued so far (follow-ups included).
  void drain() { settle(); }
  uint64_t stored_seq(uint64_t shard_id) {
    Result<std::vector<ShardInfo>> rows = run(store->restore_shards());
    for (const ShardInfo& r : rows.value())
      if (r.shard_id == shard_id) return r.seq;
    return ~0ull;
  }
  std::vector<std::string> sche_lines() {
    std::vector<std::string> out;
    for (const std::string& m : sink.messages(kTarget))
      if (m.starts_with("Sche[G](compact_sche)")) out.push_back(m);
    return out;
  }

  // Lays out shard `i`'s manifest: `base`, `l1` and `l0` entries, each
  // fragment with `segs` segments, in the record and its row (a failed
  // update reads the row back); `running` records a compaction of the first
  // base entry (memory only, as running compactions are). The row's write
  // is not among the calls.
  void lay_out(size_t i, size_t base, size_t l1, size_t l0, size_t segs, bool running) {
    ShardInfo& s = info(i);
    const ShardInfo row_before = s;
    s.manifest = {};
    size_t n = 0;
    for (size_t i = 0; i < base + l1 + l0; ++i)
      s.manifest.fragments.push_back(
          {frag("f" + std::to_string(n++), "a", "b", 100, segs), {s.shard_id, 0}, 1.0});
    s.manifest.first_l1 = base;
    s.manifest.first_l0 = base + l1;
    if (running) {
      Result<shard_info::ShardInfoUpdate> u = s.process_add_compaction({s.manifest.fragments[0]});
      ASSERT_TRUE(u);
      s.apply_update(std::move(*u));
    }
    ShardInfoUpdate row;
    row.manifest = s.manifest;
    ASSERT_TRUE(run(store->update_shard("lay_out", row_before, row)));
    store->clear_calls();
  }

  FTSIndexRef index;
  std::vector<ShardRef> shards;
  FTSIndexRef other;  // set by add_other_shard
};

// A store whose row updates of one chosen shard wait on a manual time of
// their own until it is advanced: a commit that stays pending.
class HoldingStore : public store::MemMetaStore {
 public:
  HoldingStore()
      : MemMetaStore(std::make_shared<service_discovery::election::FakeLeadership>(),
                     std::make_shared<rt::ManualTime>()) {}
  awaitable<Status> update_shard(std::string label, const ShardInfo& current, ShardInfoUpdate update,
                                 mysql::Deadline deadline = std::nullopt) override {
    if (current.shard_id == held.load()) co_await gate->sleep_for(1s);
    Status s = co_await MemMetaStore::update_shard(std::move(label), current, std::move(update), deadline);
    co_return s;
  }
  std::atomic<uint64_t> held{0};
  std::shared_ptr<rt::ManualTime> gate = std::make_shared<rt::ManualTime>();
};

struct HeldFixture : Fixture {
  HeldFixture() : Fixture({}, std::make_shared<HoldingStore>()), headers{header(0), header(1)} {}
  HoldingStore& holding() { return static_cast<HoldingStore&>(*store); }
  // Sends without reading the record, which a held append keeps locked.
  rt::OneshotReceiver<Result<AppendReply>> send_delta(size_t i, std::string path) {
    const ShardTaskHeader& h = headers[i];
    grpc::AppendDeltaFragMetaRequest req =
        delta_request(h, {frag(std::move(path), i == 0 ? "a" : "n", i == 0 ? "b" : "o")}, "");
    auto [ctx, rx] = shard_task::AppendCtx::with_reply(time, shard_task::label::kAppendDelta);
    mgr->shard_task_sender().send(
        ShardTask(shard_task::AppendDeltaTask{std::move(ctx), std::move(req), h, index}));
    return std::move(rx);
  }
  // Lets the held commit go on; later updates of that shard pass.
  void release() {
    holding().held = 0;
    holding().gate->advance(1s);
  }
  std::vector<ShardTaskHeader> headers;
};

// A store whose merges wait on a manual time of their own (`changes`) until
// it is advanced (a store call under way), and which holds the row updates
// of one shard as HoldingStore does.
class GatedStore : public HoldingStore {
 public:
  awaitable<Result<ShardInfo>> merge_shards(std::vector<const ShardInfo*> olds, ShardInfo merged) override {
    co_await changes->sleep_for(1s);
    Result<ShardInfo> r = co_await MemMetaStore::merge_shards(std::move(olds), std::move(merged));
    co_return r;
  }
  std::shared_ptr<rt::ManualTime> changes = std::make_shared<rt::ManualTime>();
};

// A merge runs in its left shard's lane: it holds back no other shard of the
// runner, its store call included. It waits for a commit of its right shard
// under way and takes that commit's fragments in. Appends to either input
// queued or waiting for a record meanwhile are answered, once it ends, as
// appends to a shard merged away; the merged shard takes the next one.
TEST(Append, AMergeHoldsBackOnlyItsOwnShards) {
  Fixture f({}, std::make_shared<GatedStore>());
  GatedStore& st = static_cast<GatedStore&>(*f.store);
  f.workers->registered = {"w1"};
  const ShardTaskHeader a = f.header(0), b = f.header(1), c = f.add_other_shard();
  const int32_t not_found = int32_t(grpc::ErrorCode::ShardNotFound);

  st.held = b.shard_id;
  auto b1 = f.queue_delta(b, {frag("b1", "n", "o")});
  f.settle();
  ASSERT_EQ(st.gate->waiters(), 1u);  // the right shard's commit is under way
  f.mgr->shard_task_sender().send(ShardTask(shard_task::MergeTask{
      shard_task::UnitCtx(f.time, std::nullopt, std::nullopt), a.start_key, f.index, a.shard_id}));
  auto c1 = f.queue_delta(c, {frag("c1", "a", "b")});
  EXPECT_EQ(f.status(c1), 0);
  EXPECT_EQ(st.changes->waiters(), 0u);  // the merge waits for the right record

  st.held = 0;
  st.gate->advance(1s);
  EXPECT_EQ(f.status(b1), 0);
  ASSERT_EQ(st.changes->waiters(), 1u);  // the merge's store call is under way
  auto late_a = f.queue_delta(a, {frag("late-a", "a", "b")});
  auto late_b = f.queue_delta(b, {frag("late-b", "n", "o")});
  auto c2 = f.queue_delta(c, {frag("c2", "a", "b")});
  EXPECT_EQ(f.status(c2), 0);
  EXPECT_EQ(f.status(late_a), -1);
  EXPECT_EQ(f.status(late_b), -1);

  st.changes->advance(1s);
  EXPECT_EQ(f.status(late_a), not_found);
  EXPECT_EQ(f.status(late_b), not_found);
  std::vector<ShardInfo> rows = f.run(f.store->restore_shards()).value();
  std::erase_if(rows, [](const ShardInfo& r) { return r.index_id != 2; });
  ASSERT_EQ(rows.size(), 1u);
  const ShardInfo merged = rows[0];
  EXPECT_TRUE(merged.range == HandleRange::whole());
  std::vector<std::string> paths;
  for (const auto& e : merged.manifest.fragments) paths.push_back(e.f.frag_path);
  EXPECT_EQ(paths, std::vector<std::string>{"b1"});
  auto m1 = f.queue_delta({1, 2, merged.range.start, merged.shard_id}, {frag("m1", "a", "b")});
  EXPECT_EQ(f.status(m1), 0);
  EXPECT_EQ(f.stored_seq(merged.shard_id), 1u);
}

// One step of an append sequence on shard 0, and what it leaves.
struct Step {
  bool is_base;
  std::vector<grpc::FragMeta> frags;
};
struct Outcome {
  std::vector<std::string> answers;  // status, or "err:" + the message's head
  std::vector<std::string> entries;  // path@stamp, in manifest order
  std::string levels, cdc;
  uint64_t seq = 0, stored_seq = 0, size = 0;
  std::vector<std::string> events;  // new_seq:paths
  bool operator==(const Outcome&) const = default;
};

std::string answer(const Result<AppendReply>& r) {
  if (!r) return "err:" + r.error().message().substr(0, 40);
  return std::to_string(r->first.status);
}

Outcome outcome_of(Fixture& f, std::vector<std::string> answers, shard_event::ShardEventSubscription& sub) {
  f.drain();
  Outcome o;
  o.answers = std::move(answers);
  ShardInfo& s = f.info(0);
  for (const auto& e : s.manifest.fragments)
    o.entries.push_back(e.f.frag_path + "@" + std::to_string(e.c.second));
  o.levels = s.manifest.describe_level();
  o.cdc = s.progress.cdc_s3_last_file;
  o.seq = s.seq;
  o.stored_seq = f.stored_seq(s.shard_id);
  o.size = s.stats.size().load();
  while (auto ev = sub.receiver().try_recv()) {
    if (auto* a = std::get_if<shard_event::ShardEvent::Append>(&ev->kind)) {
      std::string e = std::to_string(a->update.new_seq) + ":";
      for (const auto& fr : a->update.frags) e += fr.frag_path + ",";
      o.events.push_back(e);
    }
  }
  return o;
}

// Delta appends queued behind a pending commit of their shard are committed
// together, one row update per run of deltas, and leave what the appends one
// after the other leave: the same answers, entries and stamps, sequence
// numbers, progress, statistics and fragments announced. A run is checked
// and announced once, with its fragments in order and the sequence number it
// ends at. One that fails alone (outside the range, no property) is answered
// with its own refusal or error; a base append ends the run and keeps its
// place.
TEST(Append, QueuedDeltasAreCommittedTogether) {
  grpc::FragMeta no_prop = frag("np", "a", "b");
  no_prop.property.reset();
  const std::vector<Step> steps{
      {false, {frag("d1", "a", "b", 10)}},
      {false, {frag("d2", "a", "c", 20), frag("d3", "b", "c", 30)}},
      {false, {frag("out", "a", "m")}},
      {false, {frag("d4", "c", "d", 40)}},
      {false, {no_prop}},
      {false, {frag("d5", "c", "e", 50)}},
      {true, {frag("b1", "a", "z", 60)}},
      {false, {frag("d6", "e", "f", 70)}},
      {false, {frag("d7", "f", "g", 80)}},
  };
  auto cdc = [](const Step& st) { return st.frags[0].frag_path + ".cdc"; };

  // One fixture at a time (each captures the log lines).
  Outcome alone;
  {
    Fixture one;
    shard_event::ShardEventSubscription one_sub = one.mgr->event_publisher().subscribe();
    std::vector<std::string> one_answers;
    for (const Step& st : steps)
      one_answers.push_back(answer(st.is_base ? one.base(one.header(0), st.frags)
                                              : one.wait(one.queue_delta(one.header(0), st.frags, cdc(st)))));
    alone = outcome_of(one, std::move(one_answers), one_sub);
    EXPECT_EQ(one.store->count_calls(store::StoreOp::update_shard), 7u);
    EXPECT_EQ(one.sche_lines().size(), 7u);
  }

  HeldFixture f;
  shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();
  f.holding().held = f.headers[0].shard_id;
  std::vector<rt::OneshotReceiver<Result<AppendReply>>> rxs;
  for (const Step& st : steps) {
    rxs.push_back(st.is_base ? f.queue_base(f.headers[0], st.frags)
                             : f.queue_delta(f.headers[0], st.frags, cdc(st)));
    if (rxs.size() == 1) {
      f.settle();
      ASSERT_EQ(f.holding().gate->waiters(), 1u);
    }
  }
  f.settle();
  for (auto& rx : rxs) EXPECT_FALSE(rx.is_ready());  // nothing answered before its commit
  f.release();
  std::vector<std::string> answers;
  for (auto& rx : rxs) answers.push_back(answer(f.wait(std::move(rx))));
  Outcome batched = outcome_of(f, std::move(answers), sub);

  // The same fragments announced, in the same order, ending at the same
  // sequence number; one event per commit.
  auto paths = [](const std::vector<std::string>& events) {
    std::string all;
    for (const std::string& e : events) all += e.substr(e.find(':') + 1);
    return all;
  };
  EXPECT_EQ(paths(batched.events), paths(alone.events));
  EXPECT_EQ(batched.events, (std::vector<std::string>{"1:d1,", "4:d2,d3,d4,d5,", "5:b1,", "7:d6,d7,"}));
  batched.events = alone.events;
  EXPECT_EQ(batched, alone);
  EXPECT_EQ(alone.answers,
            (std::vector<std::string>{"0", "0", "16", "0", "err:append_frag_meta: reject fragments for e",
                                      "0", "0", "0", "0"}));
  EXPECT_EQ(alone.seq, 7u);
  EXPECT_EQ(alone.cdc, "d7.cdc");
  EXPECT_EQ(alone.events.size(), 7u);
  // d1 alone (held), then d2..d5 in one, b1, then d6 and d7 in one.
  EXPECT_EQ(f.store->count_calls(store::StoreOp::update_shard), 4u);
  // Every commit was followed by one check; alone, every append was.
  EXPECT_EQ(f.sche_lines().size(), 4u);
}

// A failed combined commit answers each of its appends with the failure and
// leaves no fragment; the record stays as it was for the next append.
TEST(Append, FailedCombinedCommitFailsEveryAppendOfIt) {
  HeldFixture f;
  shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();
  f.holding().held = f.headers[0].shard_id;
  auto a1 = f.send_delta(0, "a1");
  f.settle();
  ASSERT_EQ(f.holding().gate->waiters(), 1u);
  auto a2 = f.send_delta(0, "a2");
  auto a3 = f.send_delta(0, "a3");
  // The runner takes its messages one at a time: once an append of the other
  // shard, sent behind them, is answered, a2 and a3 both wait behind the held
  // commit and go into one.
  Result<AppendReply> other = f.wait(f.send_delta(1, "b1"));
  ASSERT_TRUE(other);
  ASSERT_EQ(other->first.status, 0);
  while (sub.receiver().try_recv()) {
  }
  const size_t updates_before = f.store->count_calls(store::StoreOp::update_shard);
  // The held commit takes the first failure, the combined one the second.
  f.store->fail_next(store::StoreOp::update_shard, Error("db down"));
  f.store->fail_next(store::StoreOp::update_shard, Error("db down"));
  f.release();
  for (auto* rx : {&a1, &a2, &a3}) {
    Result<AppendReply> r = f.wait(std::move(*rx));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("append_frag_meta: can't commit append, shard=ShardInfo {"));
    EXPECT_TRUE(r.error().message().ends_with(", e=db down")) << r.error().message();
  }
  EXPECT_EQ(f.store->count_calls(store::StoreOp::update_shard) - updates_before, 2u);
  f.drain();
  EXPECT_EQ(f.info(0).seq, 0u);
  EXPECT_TRUE(f.info(0).manifest.fragments.empty());
  EXPECT_EQ(f.info(0).stats.size().load(), 0u);
  EXPECT_EQ(f.stored_seq(f.headers[0].shard_id), 0u);
  EXPECT_FALSE(sub.receiver().try_recv());
  // No check ran after the failed commits (the other shard's own may).
  const std::string mine = fmt::format("shard_id={},", f.headers[0].shard_id);
  for (const std::string& line : f.sche_lines()) EXPECT_EQ(line.find(mine), std::string::npos) << line;

  Result<AppendReply> next = f.wait(f.send_delta(0, "a4"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.status, 0);
  f.drain();
  ASSERT_EQ(f.info(0).manifest.fragments.size(), 1u);
  EXPECT_EQ(f.info(0).manifest.fragments[0].c.second, 1u);
  EXPECT_EQ(f.stored_seq(f.headers[0].shard_id), 1u);
}

TEST(Append, CommittedDeltaAndBaseAppends) {
  Fixture f;
  shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();

  Result<AppendReply> d = f.delta(f.header(0), {frag("d1", "a", "c", 300), frag("d2", "b", "l", 200)});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.status, 0);
  ASSERT_TRUE(d->second);
  EXPECT_EQ(d->second->shard_id, f.info(0).shard_id);
  EXPECT_FALSE(d->second->seq || d->second->manifest || d->second->progress);
  EXPECT_EQ(d->second->append_bytes, 0u);

  Result<AppendReply> b = f.base(f.header(0), {frag("b1", "a", "z")});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first.status, 0);
  f.drain();

  ShardInfo& s = f.info(0);
  EXPECT_EQ(s.seq, 2u);
  EXPECT_EQ(f.stored_seq(s.shard_id), 2u);
  EXPECT_EQ(s.progress.cdc_s3_last_file, "cdc-7");
  // Base entries go before the level-0 ones, stamped with the sequence before the append.
  ASSERT_EQ(s.manifest.fragments.size(), 3u);
  EXPECT_EQ(s.manifest.fragments[0].f.frag_path, "b1");
  EXPECT_EQ(s.manifest.fragments[0].c, (std::pair<uint64_t, uint64_t>{s.shard_id, 1}));
  EXPECT_EQ(s.manifest.fragments[1].c, (std::pair<uint64_t, uint64_t>{s.shard_id, 1}));
  EXPECT_EQ(s.manifest.describe_level(), "[1],1[0],1[2]");
  EXPECT_EQ(s.stats.size().load(), 600u);
  EXPECT_EQ(f.store->count_calls(store::StoreOp::update_shard), 2u);

  std::vector<uint64_t> seqs;
  for (int i = 0; i < 2; ++i) {
    auto ev = sub.receiver().try_recv();
    ASSERT_TRUE(ev);
    auto* a = std::get_if<shard_event::ShardEvent::Append>(&ev->kind);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->update.is_base);
    EXPECT_EQ(a->update.shard_id, s.shard_id);
    seqs.push_back(a->update.new_seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(sub.receiver().try_recv());
  // Each append was followed by its check.
  EXPECT_EQ(f.sche_lines().size(), 2u);
}

TEST(Append, RefusalsAndFailuresChangeNothing) {
  struct Case {
    std::string name;
    bool is_base;
    std::function<ShardTaskHeader(Fixture&)> header;
    std::vector<grpc::FragMeta> frags;
    bool store_fails;
    int32_t status;        // -1: an error value
    std::string err_part;  // of the error's message
  };
  grpc::FragMeta no_prop = frag("np", "a", "b");
  no_prop.property.reset();
  const std::vector<Case> cases{
      {"delta, no shard",
       false,
       [](Fixture& f) {
         auto h = f.header(0);
         h.start_key = RangeBound::key("x");
         return h;
       },
       {frag("d", "x", "y")},
       false,
       11,
       ""},
      {"base, no shard",
       true,
       [](Fixture& f) {
         auto h = f.header(0);
         h.start_key = RangeBound::key("x");
         return h;
       },
       {frag("b", "x", "y")},
       false,
       11,
       ""},
      // The shard under the key is not the one the fragments were cut for.
      {"base, other shard id",
       true,
       [](Fixture& f) {
         auto h = f.header(1);
         h.shard_id += 10;
         return h;
       },
       {frag("b", "m", "y")},
       false,
       11,
       ""},
      {"delta, outside range",
       false,
       [](Fixture& f) { return f.header(0); },
       {frag("d", "a", "m")},
       false,
       16,
       ""},
      {"delta, no property",
       false,
       [](Fixture& f) { return f.header(0); },
       {no_prop},
       false,
       -1,
       "reject fragments for empty property"},
      {"base, no property",
       true,
       [](Fixture& f) { return f.header(0); },
       {no_prop},
       false,
       -1,
       "reject fragments for empty property"},
      {"delta, store fails",
       false,
       [](Fixture& f) { return f.header(0); },
       {frag("d", "a", "b")},
       true,
       -1,
       "append_frag_meta: can't commit append, shard=ShardInfo {"},
      {"base, store fails",
       true,
       [](Fixture& f) { return f.header(0); },
       {frag("b", "a", "b")},
       true,
       -1,
       "append_frag_meta: can't commit append, shard=ShardInfo {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();
    if (c.store_fails) f.store->fail_next(store::StoreOp::update_shard, Error("db down"));
    ShardTaskHeader h = c.header(f);
    Result<AppendReply> r = c.is_base ? f.base(h, c.frags) : f.delta(h, c.frags);
    f.drain();
    if (c.status < 0) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.err_part), std::string::npos) << r.error().message();
      if (c.store_fails) {
        EXPECT_TRUE(r.error().message().ends_with(", e=db down")) << r.error().message();
      }
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->first.status, c.status);
      EXPECT_FALSE(r->second);
    }
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(f.info(i).seq, 0u);
      EXPECT_TRUE(f.info(i).manifest.fragments.empty());
      EXPECT_EQ(f.info(i).stats.size().load(), 0u);
      EXPECT_EQ(f.stored_seq(f.info(i).shard_id), 0u);
    }
    EXPECT_FALSE(sub.receiver().try_recv());
    EXPECT_TRUE(f.sche_lines().empty());  // no follow-up check
  }
}

TEST(Append, CommittedAppendIsAnsweredEvenWhenItsCheckCannotBeQueued) {
  Fixture f;
  f.mgr->stop();
  f.settle();
  ASSERT_TRUE(f.mgr->stopped());
  // The runners are gone, so the task runs here; its follow-up has no queue.
  auto ctx = std::make_shared<ShardTaskRunnerCtx>(ShardTaskRunnerCtx{LocalRunnerRouter::Receiver{0}, f.mgr});
  auto [actx, rx] = shard_task::AppendCtx::with_reply(f.time);
  grpc::AppendDeltaFragMetaRequest req;
  req.frag_metas = {frag("d", "a", "b")};
  ShardTask task(shard_task::AppendDeltaTask{std::move(actx), std::move(req), f.header(0), f.index});
  f.run(ShardTaskRunner::handle_task(ctx, std::move(task)));
  Result<AppendReply> r = f.wait(std::move(rx));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.status, 0);
  EXPECT_EQ(f.info(0).seq, 1u);
  EXPECT_TRUE(f.sink.contains("append_frag_meta: register CheckAfterAppend failure SendError { .. }"));
}

TEST(CheckAfterAppend, LeveledThresholds) {
  struct Case {
    std::string name;
    std::function<void(config::ShardConfig&)> cfg;
    size_t l1, l0, segs;
    bool running;
    std::string line;  // "" when the compaction test must not run
    size_t count;
  };
  auto none = [](config::ShardConfig&) {};
  auto by_segs = [](config::ShardConfig& c) {
    c.leveled_compaction.l0_compaction_fragments = 0;
    c.leveled_compaction.l0_compaction_segs = 20;
  };
  auto no_split_limit = [](int64_t limit) {
    return [limit](config::ShardConfig& c) {
      c.enable_split = false;
      c.compaction_concurrency_shard = limit;
    };
  };
  auto l1_at = [](uint64_t n, int64_t limit) {
    return [n, limit](config::ShardConfig& c) {
      c.leveled_compaction.l1_compaction_fragments = n;
      c.compaction_concurrency_shard = limit;
    };
  };
  const std::vector<Case> cases{
      {"9 level-0 entries", none, 0, 9, 1, false, "Rejected", 0},
      {"10 level-0 entries", none, 0, 10, 1, false, "OK", 1},
      {"20 segments", by_segs, 0, 10, 2, false, "Rejected", 0},
      {"21 segments", by_segs, 0, 7, 3, false, "OK", 1},
      {"auto compaction off", [](config::ShardConfig& c) { c.auto_compaction = false; }, 0, 10, 1, false, "",
       0},
      {"split check yields to a running compaction", none, 0, 10, 1, true, "", 0},
      {"limit reached", no_split_limit(1), 0, 10, 1, true, "Rejected", 0},
      {"limit counts the running one", no_split_limit(2), 0, 10, 1, true, "OK", 1},
      {"no limit", no_split_limit(-1), 0, 10, 1, true, "OK", 1},
      {"single level-1 entry", l1_at(1, 2), 1, 0, 1, false, "Rejected", 0},
      {"both levels", l1_at(2, 2), 2, 10, 1, false, "OK", 2},
      {"level 0 takes the last slot", l1_at(2, 1), 2, 10, 1, false, "OK", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ShardConfig cfg;
    c.cfg(cfg);
    Fixture f(cfg);
    f.lay_out(0, 1, c.l1, c.l0, c.segs, c.running);
    size_t before = f.info(0).progress.compaction_state.size();
    ASSERT_TRUE(f.check(f.header(0)));
    std::vector<std::string> lines = f.sche_lines();
    EXPECT_EQ(f.workers->compactions.size(), c.count);
    EXPECT_EQ(f.info(0).progress.compaction_state.size(), before + c.count);
    EXPECT_EQ(f.info(0).stats.compaction_start().load(), c.count);
    EXPECT_EQ(f.store->count_calls(store::StoreOp::update_shard), c.count);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("Sche[G](compact_sche): " + c.line +
                             ", table_id=1, index_id=2, shard_id=" + std::to_string(f.info(0).shard_id) +
                             ", start_key=-inf, count=" + std::to_string(c.count) + ", states=["))
        << lines[0];
    if (c.count == 1 && c.l1 == 0) {
      EXPECT_EQ(f.workers->compactions[0].input_frags.size(), c.l0);
    }
  }
}

TEST(CheckAfterAppend, FailedSchedulingLeavesNoCompactionBehind) {
  Fixture f;
  f.lay_out(0, 0, 0, 10, 1, false);
  f.store->fail_next(store::StoreOp::update_shard, Error("db down"));
  ASSERT_TRUE(f.check(f.header(0)));
  EXPECT_TRUE(f.workers->compactions.empty());
  EXPECT_EQ(f.info(0).stats.compaction_start().load(), 0u);

  // The worker does not take it: taken back, so nothing blocks a later split.
  f.workers->failing_addr = "w1";
  ASSERT_TRUE(f.check(f.header(0)));
  EXPECT_EQ(f.workers->compactions.size(), 1u);
  EXPECT_TRUE(f.info(0).progress.compaction_state.empty());
  EXPECT_EQ(f.info(0).stats.compaction_start().load(), 1u);
  EXPECT_EQ(f.info(0).stats.compaction_abort().load(), 1u);
  EXPECT_FALSE(f.sink.contains("schedule_compaction: start compaction="));

  std::vector<std::string> lines = f.sche_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Sche[G](compact_sche): Rejected, ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(", err=db down")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(", err=worker is down")) << lines[1];

  // The same fragments are scheduled again once the worker takes them.
  f.workers->failing_addr.clear();
  ASSERT_TRUE(f.check(f.header(0)));
  EXPECT_EQ(f.info(0).progress.compaction_state.size(), 1u);
  EXPECT_TRUE(f.sink.contains("schedule_compaction: start compaction="));
  EXPECT_TRUE(f.sink.contains(", origin_fragments=10, input_size=1000, l0=0, current=1"));
  EXPECT_TRUE(f.sche_lines().back().starts_with("Sche[G](compact_sche): OK, ")) << f.sche_lines().back();
}

// A commit whose answer was lost: the store call ran past its deadline and
// was answered as failed, but the row took it. The append is answered with
// the failure; the record follows the row, so the next append commits, the
// followers learn the fragments, and the worker's repeat adds nothing.
TEST(Append, ACommitWhoseAnswerWasLostIsFollowedByTheRecord) {
  for (bool is_base : {false, true}) {
    SCOPED_TRACE(is_base ? "base" : "delta");
    Fixture f;
    shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();
    ShardTaskHeader h = f.header(0);
    auto append = [&](std::vector<grpc::FragMeta> frags) {
      return is_base ? f.base(h, std::move(frags)) : f.delta(h, std::move(frags));
    };
    f.store->commit_then_fail_next(store::StoreOp::update_shard, Error("statement cancelled"));
    Result<AppendReply> lost = append({frag("f1", "a", "b")});
    ASSERT_FALSE(lost);
    EXPECT_TRUE(
        lost.error().message().starts_with("append_frag_meta: can't commit append, shard=ShardInfo {"));
    EXPECT_TRUE(lost.error().message().ends_with(", e=statement cancelled")) << lost.error().message();
    f.drain();
    EXPECT_EQ(f.info(0).seq, 1u);
    EXPECT_EQ(f.stored_seq(h.shard_id), 1u);
    EXPECT_TRUE(f.sink.contains(fmt::format(
        "commit_append: failed update was committed, the record follows the row, shard_id={}, seq: 0->1",
        h.shard_id)));
    auto ev = sub.receiver().try_recv();
    ASSERT_TRUE(ev);
    auto* up = std::get_if<shard_event::ShardEvent::Update>(&ev->kind);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->shard.seq, 1u);
    EXPECT_EQ(up->shard.manifest.fragments.size(), 1u);

    Result<AppendReply> next = append({frag("f2", "c", "d")});
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_EQ(next->first.status, 0);
    const size_t updates = f.store->count_calls(store::StoreOp::update_shard);
    Result<AppendReply> again = append({frag("f1", "a", "b")});
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->first.status, 0);
    EXPECT_EQ(f.store->count_calls(store::StoreOp::update_shard), updates);
    f.drain();
    std::vector<std::string> paths;
    for (const auto& e : f.info(0).manifest.fragments) paths.push_back(e.f.frag_path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(f.info(0).seq, 2u);
    EXPECT_EQ(f.stored_seq(h.shard_id), 2u);
  }
}

// Level 0 is due (ten entries) and no check has run yet: an append whose
// commit answer was lost, and a repeat of fragments the shard holds, both
// queue the check after the append, which schedules the compaction. A write
// that failed indeed changed nothing to check.
TEST(Append, ALostAnswerAndARepeatAreCheckedAsCommittedAppends) {
  struct Case {
    std::string name;
    bool is_base;
    std::function<void(Fixture&)> inject;
    std::string path;  // f0..f9 are held
    size_t checks;
  };
  auto none = [](Fixture&) {};
  auto lost = [](Fixture& f) {
    f.store->commit_then_fail_next(store::StoreOp::update_shard, Error("statement cancelled"));
  };
  auto failed = [](Fixture& f) { f.store->fail_next(store::StoreOp::update_shard, Error("db down")); };
  const std::vector<Case> cases{
      {"delta, answer lost", false, lost, "new", 1},
      {"base, answer lost", true, lost, "new", 1},
      {"delta, repeat of a held fragment", false, none, "f9", 1},
      {"base, repeat of a held fragment", true, none, "f0", 1},
      {"delta, write failed", false, failed, "new", 0},
      {"base, write failed", true, failed, "new", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.lay_out(0, 0, 0, 10, 1, false);
    c.inject(f);
    std::vector<grpc::FragMeta> frags{frag(c.path, "a", "b")};
    if (c.is_base) {
      f.base(f.header(0), std::move(frags));
    } else {
      f.delta(f.header(0), std::move(frags));
    }
    f.drain();
    EXPECT_EQ(f.sche_lines().size(), c.checks);
    EXPECT_EQ(f.workers->compactions.size(), c.checks);
    EXPECT_EQ(f.info(0).progress.compaction_state.size(), c.checks);
  }
}

// What a failed update finds when it reads the row back: only the row of the
// same shard with changes is followed; anything else leaves the record.
TEST(Append, AFailedCommitFollowsOnlyTheRowOfTheSameShard) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> inject;
    std::string line;  // "" when the row holds no change: nothing is logged
  };
  const std::vector<Case> cases = {
      {"the write failed indeed",
       [](Fixture& f) { f.store->fail_next(store::StoreOp::update_shard, Error("db down")); }, ""},
      {"the read-back fails",
       [](Fixture& f) {
         f.store->commit_then_fail_next(store::StoreOp::update_shard, Error("db down"));
         f.store->fail_next(store::StoreOp::read_shard, Error("db gone"));
       },
       "commit_append: failed update, can't read the row back, shard_id={}, record left at seq=0, e=db gone"},
      {"the row is gone",
       [](Fixture& f) {
         f.store->fail_next(store::StoreOp::update_shard, Error("db down"));
         ASSERT_TRUE(f.run(f.store->remove_shard(f.info(0))));
         // The index row stays: the index was not removed (else it would
         // leave memory, see IndexRaces).
         ASSERT_TRUE(f.run(
             f.store->init_index(f.index->table_info(), f.index->index_info(), "bucket", "prefix/cdc/db/t")));
       },
       "commit_append: failed update, the row is another shard, shard_id={}, epoch=0, row=none, record left "
       "as is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();
    ShardTaskHeader h = f.header(0);
    c.inject(f);
    ASSERT_FALSE(f.delta(h, {frag("f1", "a", "b")}));
    f.drain();
    EXPECT_EQ(f.info(0).seq, 0u);
    EXPECT_TRUE(f.info(0).manifest.fragments.empty());
    EXPECT_FALSE(sub.receiver().try_recv());
    size_t warned = 0;
    for (const std::string& m : f.sink.messages(shard_task_mgr::kTarget))
      if (m.starts_with("commit_append: failed update")) ++warned;
    if (c.line.empty()) {
      EXPECT_EQ(warned, 0u);
    } else {
      EXPECT_EQ(warned, 1u);
      EXPECT_TRUE(f.sink.contains(fmt::format(fmt::runtime(c.line), h.shard_id)));
    }
  }
}

struct CompactionFixture : Fixture {
  CompactionFixture() {
    lay_out(0, 0, 0, 10, 1, false);
    EXPECT_TRUE(check(header(0)));
    EXPECT_EQ(workers->compactions.size(), 1u);
  }
  // The compaction handed to the worker last.
  const shard_info::CompactionState& state() { return workers->compactions.back(); }
  Result<grpc::FinishCompactFragResponse> apply(grpc::ShardManifestHeader h, std::string output = "out") {
    auto [ctx, rx] = shard_task::ApplyCompactionCtx::with_reply(time);
    mgr->shard_task_sender().send(
        ShardTask(shard_task::ApplyCompactionTask{std::move(ctx),
                                                  std::move(h),
                                                  state().get_compaction_state_key(),
                                                  state(),
                                                  {frag(std::move(output), "a", "b", 900)},
                                                  index}));
    return wait(std::move(rx));
  }
  void abort() {
    mgr->shard_task_sender().send(ShardTask(shard_task::AbortCompactionTask{
        shard_task::UnitCtx(time, {}, {}), state().get_compaction_state_key(), header(0)}));
    drain();
  }
  Result<grpc::ErrorCode> manual(uint64_t level) {
    auto [ctx, rx] = shard_task::ManualCompactionCtx::with_reply(time);
    mgr->shard_task_sender().send(
        ShardTask(shard_task::ManualCompactionTask{std::move(ctx), header(0), level}));
    return wait(std::move(rx));
  }
};

TEST(Compaction, ApplyKeepsAppendsMadeMeanwhile) {
  CompactionFixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.delta(f.header(0), {frag("late" + std::to_string(i), "a", "b")}));
  f.drain();
  shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();
  uint64_t seq = f.info(0).seq;

  grpc::ShardManifestHeader gone = f.info(0).get_header();
  gone.start_key = "x";
  Result<grpc::FinishCompactFragResponse> none = f.apply(gone);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 11);

  f.store->fail_next(store::StoreOp::update_shard, Error("db down"));
  Result<grpc::FinishCompactFragResponse> failed = f.apply(f.info(0).get_header());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "db down");
  EXPECT_EQ(f.info(0).seq, seq);
  EXPECT_EQ(f.info(0).progress.compaction_state.size(), 1u);
  EXPECT_FALSE(sub.receiver().try_recv());

  Result<grpc::FinishCompactFragResponse> done = f.apply(f.info(0).get_header());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0);
  ShardInfo& s = f.info(0);
  EXPECT_EQ(s.seq, seq + 1);
  EXPECT_EQ(f.stored_seq(s.shard_id), seq + 1);
  EXPECT_TRUE(s.progress.compaction_state.empty());
  EXPECT_EQ(s.stats.compaction_finish().load(), 1u);
  ASSERT_EQ(s.manifest.fragments.size(), 4u);
  EXPECT_EQ(s.manifest.l0_count(), 3u);
  EXPECT_TRUE(f.sink.contains("level_diffs=[0, 0, 3], shard_size=1300->1200"));
  auto ev = sub.receiver().try_recv();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<shard_event::ShardEvent::Update>(ev->kind));
}

// A compaction whose commit answer was lost: the record takes the compacted
// manifest and keeps the running compaction, which the worker's tracking
// ends (memory only, it is not in the row).
TEST(Compaction, ApplyWhoseAnswerWasLostIsFollowedByTheRecord) {
  CompactionFixture f;
  shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();
  uint64_t seq = f.info(0).seq;
  f.store->commit_then_fail_next(store::StoreOp::update_shard, Error("statement cancelled"));
  Result<grpc::FinishCompactFragResponse> lost = f.apply(f.info(0).get_header());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "statement cancelled");
  ShardInfo& s = f.info(0);
  EXPECT_EQ(s.seq, seq + 1);
  EXPECT_EQ(f.stored_seq(s.shard_id), seq + 1);
  ASSERT_EQ(s.manifest.fragments.size(), 1u);  // the ten level-0 entries compacted into one
  EXPECT_EQ(s.manifest.fragments[0].f.frag_path, "out");
  EXPECT_EQ(s.progress.compaction_state.size(), 1u);
  EXPECT_EQ(s.progress.cdc_s3_last_file, "");
  auto ev = sub.receiver().try_recv();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<shard_event::ShardEvent::Update>(ev->kind));
  EXPECT_TRUE(f.sink.contains("commit_compact: failed update was committed, the record follows the row"));
  // A later append commits on the followed record.
  Result<AppendReply> next = f.delta(f.header(0), {frag("late", "a", "b")});
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_EQ(next->first.status, 0);
}

// The worker repeats a finish whose commit answer was lost: the outputs
// already stand in place of the inputs, so the repeat is answered 0 and ends
// the running compaction, which no longer holds back a split. A repeat with
// other outputs is still an error.
TEST(Compaction, RepeatedFinishOfACommittedCompactionEndsIt) {
  CompactionFixture f;
  const uint64_t seq = f.info(0).seq;
  f.store->commit_then_fail_next(store::StoreOp::update_shard, Error("statement cancelled"));
  ASSERT_FALSE(f.apply(f.info(0).get_header()));
  ASSERT_EQ(f.info(0).progress.compaction_state.size(), 1u);
  const size_t updates = f.store->count_calls(store::StoreOp::update_shard);
  shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();

  Result<grpc::FinishCompactFragResponse> other = f.apply(f.info(0).get_header(), "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(f.info(0).progress.compaction_state.size(), 1u);

  Result<grpc::FinishCompactFragResponse> repeat = f.apply(f.info(0).get_header());
  ASSERT_TRUE(repeat) << repeat.error().chain();
  EXPECT_EQ(repeat->status, 0);
  ShardInfo& s = f.info(0);
  EXPECT_TRUE(s.progress.compaction_state.empty());
  EXPECT_EQ(s.stats.compaction_finish().load(), 1u);
  EXPECT_EQ(s.stats.size().load(), 900u);
  EXPECT_EQ(s.seq, seq + 1);
  EXPECT_EQ(f.stored_seq(s.shard_id), seq + 1);
  ASSERT_EQ(s.manifest.fragments.size(), 1u);
  EXPECT_EQ(s.manifest.fragments[0].f.frag_path, "out");
  EXPECT_EQ(f.store->count_calls(store::StoreOp::update_shard), updates);
  EXPECT_FALSE(sub.receiver().try_recv());  // the followed row was announced already
  EXPECT_TRUE(f.sink.contains(
      fmt::format("apply_compaction: already applied, compaction={}, shard_id={}, seq={}, running=0",
                  f.state().to_short_string(), s.shard_id, seq + 1)));

  // Once more (the entry would not pass it on): the same answer, counted once.
  Result<grpc::FinishCompactFragResponse> again = f.apply(f.info(0).get_header());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 0);
  EXPECT_EQ(f.info(0).stats.compaction_finish().load(), 1u);

  // The check after an append no longer yields to the finished compaction.
  ASSERT_TRUE(f.check(f.header(0)));
  for (const std::string& m : f.sink.messages(kTarget))
    EXPECT_EQ(m.find("(split): yield, "), std::string::npos) << m;
  EXPECT_EQ(f.sche_lines().size(), 2u);  // the fixture's check, and this one
}

TEST(Compaction, AbortForgetsTheCompactionOnce) {
  CompactionFixture f;
  shard_event::ShardEventSubscription sub = f.mgr->event_publisher().subscribe();
  f.abort();
  EXPECT_TRUE(f.info(0).progress.compaction_state.empty());
  EXPECT_EQ(f.info(0).stats.compaction_abort().load(), 1u);
  EXPECT_TRUE(f.sink.contains(", len=0"));
  auto ev = sub.receiver().try_recv();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<shard_event::ShardEvent::Update>(ev->kind));

  f.abort();  // no longer held
  EXPECT_EQ(f.info(0).stats.compaction_abort().load(), 1u);
  EXPECT_TRUE(f.sink.contains("abort_compaction: failed to find compaction, t_1/i_2/s_"));
  EXPECT_FALSE(sub.receiver().try_recv());
  EXPECT_EQ(f.store->count_calls(store::StoreOp::update_shard), 1u);  // the scheduling only
}

TEST(Compaction, ManualCompaction) {
  CompactionFixture f;
  // Level 0 is taken by the running compaction; level 1 is empty.
  EXPECT_EQ(f.manual(1).value(), grpc::ErrorCode::Success);
  EXPECT_EQ(f.manual(0).value(), grpc::ErrorCode::Success);  // collides: nothing scheduled
  EXPECT_EQ(f.workers->compactions.size(), 1u);
  f.abort();
  EXPECT_EQ(f.manual(0).value(), grpc::ErrorCode::Success);
  EXPECT_EQ(f.workers->compactions.size(), 2u);
  EXPECT_EQ(f.info(0).progress.compaction_state.size(), 1u);

  f.workers->failing_addr = "w1";
  f.abort();
  // The worker does not take it: a failure that is not a missing shard.
  EXPECT_EQ(f.manual(0).value(), grpc::ErrorCode::UnknownError);
  EXPECT_TRUE(f.sink.contains("manual_compaction: failed, request=ShardTaskHeader {"));

  ShardTaskHeader gone = f.header(0);
  gone.start_key = RangeBound::key("x");
  auto [ctx, rx] = shard_task::ManualCompactionCtx::with_reply(f.time);
  f.mgr->shard_task_sender().send(ShardTask(shard_task::ManualCompactionTask{std::move(ctx), gone, 0}));
  EXPECT_EQ(f.wait(std::move(rx)).value(), grpc::ErrorCode::ShardNotFound);
}

TEST(Compaction, ManualCompactionWithinTheLimit) {
  config::ShardConfig one;
  one.compaction_concurrency_shard = 1;
  Fixture f(one);
  f.lay_out(0, 0, 0, 3, 1, false);
  auto manual = [&](uint64_t level) {
    auto [ctx, rx] = shard_task::ManualCompactionCtx::with_reply(f.time);
    f.mgr->shard_task_sender().send(
        ShardTask(shard_task::ManualCompactionTask{std::move(ctx), f.header(0), level}));
    return f.wait(std::move(rx)).value();
  };
  EXPECT_EQ(manual(0), grpc::ErrorCode::Success);
  EXPECT_EQ(f.workers->compactions.size(), 1u);
  EXPECT_EQ(manual(0), grpc::ErrorCode::TryAgain);  // the limit is reached
  EXPECT_TRUE(f.sink.contains("e=can't schedule compaction"));
}

// Over both shards: the one at its limit fails, the other has nothing to
// compact. The failure's own status is the answer, not Success.
TEST(Compaction, ManualCompactionByShardAnswersWhatFailed) {
  config::ShardConfig one;
  one.compaction_concurrency_shard = 1;
  Fixture f(one);
  f.lay_out(0, 0, 0, 3, 1, true);
  uint64_t id = f.info(0).shard_id;
  Result<std::pair<grpc::ErrorCode, std::string>> r =
      f.run(f.mgr->manual_schedule_compaction_by_shard(1, 2, "", "", 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, grpc::ErrorCode::TryAgain);
  EXPECT_TRUE(r->second.ends_with(fmt::format("level=0, errors=[({}, \"status 3\")]", id))) << r->second;

  // The worker refuses the compaction of the shard below its limit as well:
  // two different failures.
  f.workers->failing_addr = "w1";
  f.lay_out(1, 0, 0, 3, 1, false);
  r = f.run(f.mgr->manual_schedule_compaction_by_shard(1, 2, "", "", 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, grpc::ErrorCode::TryAgain);
  EXPECT_TRUE(r->second.find("\"status 1\"") != std::string::npos) << r->second;

  // Only the store or worker failure left: that is the answer.
  f.info(0).progress.compaction_state.clear();
  f.info(0).manifest = {};
  r = f.run(f.mgr->manual_schedule_compaction_by_shard(1, 2, "", "", 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, grpc::ErrorCode::UnknownError) << r->second;
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_runner
