// The lanes of one runner on a fake host: a shard's task that waits (a
// commit, a split check) holds back only the tasks of its own shard, and
// those no longer than each append's deadline; the stop waits for all.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/log/log.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/writer/shard_task_runner/runner_host_testing.hpp"

namespace nusk::meta::writer::shard_task_runner {
namespace {

using namespace std::chrono_literals;
using shard_info::ShardInfo;
using shard_task::AppendReply;
using shard_task::ShardTaskHeader;
using testing::FakeRunnerHost;
using testing::HandleRange;

// Shards 1 [-inf, "m") and 2 ["m", +inf) of the host's index; with `cut`,
// 2 ["m", cut) and 3 [cut, +inf).
struct HostFixture {
  explicit HostFixture(std::string cut = {}) {
    std::vector<std::pair<std::string, std::string>> ranges{{"", "m"}, {"m", cut}};
    if (!cut.empty()) ranges.emplace_back(cut, "");
    for (const auto& [s, e] : ranges) {
      shards.push_back(loop.run(host->add_shard(HandleRange::from_bytes(s, e))));
      const ShardInfo& info = **shards.back()->try_read();
      headers.push_back({info.table_id, info.index_id, info.range.start, info.shard_id});
    }
    host->start();
    loop.settle();
  }
  ~HostFixture() {
    host->held_updates = host->held_splits = 0;
    host->hold_merges = false;
    for (auto& gate : {host->update_gate, host->split_gate, host->merge_gate}) gate->advance(1s);
    host->stop();
    loop.settle();
    EXPECT_EQ(host->exits, 1u);
  }

  void settle() { loop.settle(); }
  void send(ShardTask task) { ASSERT_TRUE(host->shard_task_sender().send(std::move(task))); }
  void send_merge(size_t left) {
    send(ShardTask(shard_task::MergeTask{shard_task::UnitCtx(time, std::nullopt, std::nullopt),
                                         headers[left].start_key, host->index, headers[left].shard_id}));
  }
  // An append of one fragment named `path` inside shard `i`.
  rt::OneshotReceiver<Result<AppendReply>> send_delta(size_t i, std::string path) {
    const ShardTaskHeader& h = headers[i];
    grpc::AppendDeltaFragMetaRequest req =
        testing::delta_request(h, {testing::frag(std::move(path), i == 0 ? "a" : "n", i == 0 ? "b" : "o")});
    auto [ctx, rx] = shard_task::AppendCtx::with_reply(host->time(), shard_task::label::kAppendDelta);
    send(ShardTask(shard_task::AppendDeltaTask{std::move(ctx), std::move(req), h, host->index}));
    return std::move(rx);
  }
  // Appends "a1" and then "a2" to shard 1, whose updates are held: the first
  // commit is under way, the second append queued behind it.
  std::pair<rt::OneshotReceiver<Result<AppendReply>>, rt::OneshotReceiver<Result<AppendReply>>> hold_a1_a2() {
    host->held_updates = headers[0].shard_id;
    auto a1 = send_delta(0, "a1");
    settle();
    EXPECT_EQ(host->update_gate->waiters(), 1u);
    return {std::move(a1), send_delta(0, "a2")};
  }
  // The answer once the loop is idle: "0" (the status) or the error's text;
  // "none" while it is not answered.
  std::string answer(rt::OneshotReceiver<Result<AppendReply>>& rx) {
    settle();
    if (!rx.is_ready()) return "none";
    std::optional<Result<AppendReply>> got = loop.run(
        [](rt::OneshotReceiver<Result<AppendReply>> r) -> awaitable<std::optional<Result<AppendReply>>> {
          co_return co_await r.recv();
        }(std::move(rx)));
    if (!got) return "closed";
    if (!*got) return (*got).error().message();
    return std::to_string((*got)->first.status);
  }
  // The paths of shard `i`'s fragments, read once the loop is idle.
  std::vector<std::string> paths(size_t i) {
    settle();
    std::vector<std::string> out;
    for (const auto& e : (*shards[i]->try_read())->manifest.fragments) out.push_back(e.f.frag_path);
    return out;
  }
  size_t updates_of(size_t i) const {
    size_t n = 0;
    for (const FakeRunnerHost::Update& u : host->updates) n += u.shard_id == headers[i].shard_id;
    return n;
  }

  log::CaptureSink sink;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  std::shared_ptr<FakeRunnerHost> host = std::make_shared<FakeRunnerHost>(loop.executor(), time);
  std::vector<fts_index::ShardRef> shards;
  std::vector<ShardTaskHeader> headers;
};

// Both shards run on the one runner: a commit pending for one does not hold
// the other, and the tasks of the held shard stay in their order.
TEST(Append, APendingCommitHoldsOnlyTheTasksOfItsShard) {
  HostFixture f;
  auto [a1, a2] = f.hold_a1_a2();
  auto b = f.send_delta(1, "b1");
  EXPECT_EQ(f.answer(b), "0");
  EXPECT_EQ(f.answer(a1), "none");
  EXPECT_EQ(f.answer(a2), "none");
  EXPECT_EQ(f.updates_of(0), 0u);

  f.host->held_updates = 0;
  f.host->update_gate->advance(1s);
  EXPECT_EQ(f.answer(a1), "0");
  EXPECT_EQ(f.answer(a2), "0");
  EXPECT_EQ(f.updates_of(0), 2u);
  EXPECT_EQ((*f.shards[0]->try_read())->seq, 2u);
  EXPECT_EQ(f.paths(0), (std::vector<std::string>{"a1", "a2"}));
}

// The stop runs alone: the runner ends only once the held commit and the
// tasks queued before the stop are done.
TEST(Append, TheStopWaitsForAPendingCommit) {
  HostFixture f;
  auto [a1, a2] = f.hold_a1_a2();
  f.host->stop();
  f.settle();
  EXPECT_EQ(f.host->exits, 0u);
  EXPECT_EQ(f.answer(a1), "none");
  EXPECT_EQ(f.answer(a2), "none");
  f.host->held_updates = 0;
  f.host->update_gate->advance(1s);
  f.settle();
  EXPECT_EQ(f.host->exits, 1u);
  EXPECT_EQ(f.answer(a1), "0");
  EXPECT_EQ(f.answer(a2), "0");
}

// A split whose store call does not end holds back only its own shard, and
// that no longer than each append's deadline: an append queued behind it is
// answered "not written" at its deadline and stores nothing, as is one that
// waits that long for its record's lock; appends to other shards of the
// runner commit at once.
TEST(Append, AppendsBehindASplitEndByTheirDeadline) {
  HostFixture f;
  f.host->call_timeout = 3s;
  f.host->held_splits = f.headers[0].shard_id;
  f.send(ShardTask(shard_task::CheckAfterAppendTask{shard_task::UnitCtx(f.time, std::nullopt, std::nullopt),
                                                    f.headers[0]}));
  f.settle();
  ASSERT_EQ(f.host->split_gate->waiters(), 1u);  // the split is under way

  auto behind = f.send_delta(0, "late-a");
  auto b1 = f.send_delta(1, "b1");
  EXPECT_EQ(f.answer(b1), "0");
  // Shard b's record held: the next append to it waits for the lock.
  std::optional<rt::WriteGuard<ShardInfo>> held = f.shards[1]->try_write();
  ASSERT_TRUE(held);
  auto b2 = f.send_delta(1, "late-b");

  f.loop.advance(2900ms);
  EXPECT_EQ(f.answer(behind), "none");
  EXPECT_EQ(f.answer(b2), "none");
  f.loop.advance(100ms);
  for (auto* rx : {&behind, &b2})
    EXPECT_EQ(f.answer(*rx),
              "append_frag_meta: not written, the call's deadline passed while it waited for its shard");

  // The split goes on; the late appends stored nothing.
  held.reset();
  f.host->held_splits = 0;
  f.host->split_gate->advance(1s);
  f.settle();
  EXPECT_EQ(f.host->updates.size(), 1u);
  EXPECT_EQ(f.paths(0), std::vector<std::string>{});
  EXPECT_EQ(f.paths(1), std::vector<std::string>{"b1"});
}

// Merges of neighbours run side by side in their lanes. One that waited for
// its right shard while that shard's own merge ran finds it merged away and
// ends without a change, as when there is no right shard; the merged shard
// stands.
TEST(Merge, AMergeWhoseRightShardWasMergedMeanwhileEndsWithoutChange) {
  HostFixture f("t");
  f.host->hold_merges = true;
  f.send_merge(1);  // shards 2 and 3
  f.settle();
  ASSERT_EQ(f.host->merge_gate->waiters(), 1u);
  f.send_merge(0);  // shards 1 and 2: waits for shard 2's record
  f.settle();
  EXPECT_EQ(f.host->merge_gate->waiters(), 1u);
  f.host->hold_merges = false;
  f.host->merge_gate->advance(1s);
  f.settle();
  EXPECT_EQ(f.host->merges, (std::vector<std::vector<uint64_t>>{{2, 3}}));
  std::vector<fts_index::ShardRef> left = f.loop.run(f.host->index->all_shards());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ((*left[0]->try_read())->shard_id, 1u);
  EXPECT_EQ((*left[1]->try_read())->shard_id, 4u);
  EXPECT_FALSE(f.sink.contains("(merge): error="));
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_runner
