#include "src/meta/service/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "src/meta/service/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"

namespace nusk::meta::service {
namespace {

using namespace std::chrono_literals;
using store::StoreOp;
using testing::CoreFixture;
using writer::shard_task::ManualCompactionCtx;
using writer::shard_task::ManualCompactionTask;
using writer::shard_task::ShardTask;
using writer::shard_task::ShardTaskHeader;

bool logged(const CoreFixture& f, std::string_view text) {
  auto m = f.log.messages(kTarget);
  return std::find(m.begin(), m.end(), text) != m.end();
}

TEST(MetaServiceCore, ARestoreErrorFailsTheStartAndStartsNoCleanupLoop) {
  CoreFixture f;
  f.store->fail_next(StoreOp::restore_indexes, Error("database is gone"));
  f.loop.settle();
  const size_t parked = f.time->waiters();
  Status started = f.run(f.core->start());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().chain().find("database is gone"), std::string::npos) << started.error().chain();
  EXPECT_FALSE(logged(f, "MetaServiceCore started successfully"));
  f.loop.settle();
  EXPECT_EQ(f.time->waiters(), parked);  // no reader cleanup loop waits on the time
}

// What one core created, the next one over the same store restores: the
// writer side finds the index and its shard, and the reader side's mirror
// (fed by the full sync through "read_cache") knows the index.
TEST(MetaServiceCore, StartRestoresTheStoreIntoBothSides) {
  CoreFixture f;
  ASSERT_TRUE(f.run(f.core->start()));
  f.worker_heartbeat("http://10.0.0.1:1");
  ASSERT_EQ(f.create_index(1, 2).status, 0);
  f.shutdown();

  f.core = build_core(f.deps);
  f.impl = std::make_shared<MetaServiceGrpcImpl>(*f.deps.config, f.core);
  Status started = f.run(f.core->start());
  ASSERT_TRUE(started) << started.error().chain();
  auto lines = f.log.messages(kTarget);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "MetaServiceCore started successfully"), 2);
  f.loop.settle();

  grpc::DebugGetShardManifestRequest m;
  m.table_id = 1;
  m.index_id = 2;
  m.key_range = grpc::KeyRange{testing::table_start(1), ""};
  auto manifest = f.call(&MetaServiceGrpcImpl::debug_get_shard_manifest, m);
  EXPECT_EQ(manifest.status, 0);
  EXPECT_NE(manifest.shard_id, 0u);

  grpc::GetShardLocalCacheRequest q;
  q.table_id = 1;
  q.index_id = 2;
  EXPECT_EQ(f.call(&MetaServiceGrpcImpl::get_shard_local_cache_info, q).status, 0);
}

// A restore that takes longer than the worker down timeout, its rows naming
// a worker that sends no heartbeat any more: the start succeeds, the shard
// is sent to that worker's node, and only once the node has been down for
// the timeout after that is it removed.
TEST(MetaServiceCore, ARestoreLongerThanTheWorkerDownTimeoutStarts) {
  CoreFixture f;
  ASSERT_TRUE(f.run(f.core->start()));
  f.worker_heartbeat("http://10.0.0.1:1");
  ASSERT_EQ(f.create_index(1, 2).status, 0);
  f.shutdown();

  const auto down =
      std::chrono::milliseconds(f.deps.config->worker_node.worker_node_down_timeout.as_millis());
  f.store->set_restore_chunk_pause(3 * down);
  f.core = build_core(f.deps);
  f.impl = std::make_shared<MetaServiceGrpcImpl>(*f.deps.config, f.core);
  const auto before = f.time->mono_now();
  Status started = f.run(f.core->start());
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_GE(f.time->mono_now() - before, 3 * down) << "the restore took its time";
  auto lines = f.log.messages(writer::worker_node_mgr::kTarget);
  for (const auto& l : lines) EXPECT_EQ(l.find("remove_worker_node="), std::string::npos) << l;
}

// One endpoint is one node, however its address is spelt: the heartbeats of
// two spellings register one worker, and every new shard goes to it under
// the one spelling. A shard stored under an earlier spelling (capitals, a
// port with leading zeros) stays that worker's across a restart.
TEST(MetaServiceCore, EachEndpointIsOneNodeAndKeepsItsShardsStoredUnderAnotherSpelling) {
  CoreFixture f;
  ASSERT_TRUE(f.run(f.core->start()));
  for (const char* addr : {"http://Worker-A:0071", "http://worker-a.:71", "http://WORKER-A:71"})
    EXPECT_EQ(f.worker_heartbeat(addr).status, 0) << addr;
  f.worker_heartbeat("http://[0:0:0:0:0:0:0:1]:72");
  f.worker_heartbeat("http://[::1]:072");
  for (int64_t t = 1; t <= 4; ++t) ASSERT_EQ(f.create_index(t, 1).status, 0);
  auto stored = [&f] { return f.run(f.store->restore_shards()).value(); };
  std::map<std::string, int> writers;
  for (const auto& s : stored()) ++writers[s.writer];
  EXPECT_EQ(writers, (std::map<std::string, int>{{"http://[::1]:72", 2}, {"http://worker-a:71", 2}}));

  // The rows as an earlier build stored them, under the spellings sent then.
  for (const auto& s : stored()) {
    shard_info::ShardInfoUpdate u;
    u.writer = s.writer == "http://worker-a:71" ? "http://Worker-A:0071" : "http://[0:0:0::1]:72";
    ASSERT_TRUE(f.run(f.store->update_shard("test", s, std::move(u))));
  }
  f.shutdown();
  f.core = build_core(f.deps);
  f.impl = std::make_shared<MetaServiceGrpcImpl>(*f.deps.config, f.core);
  ASSERT_TRUE(f.run(f.core->start()));
  f.worker_heartbeat("http://WORKER-A:71");
  f.worker_heartbeat("http://[::1]:72");
  f.loop.settle();
  for (const auto& s : stored()) {
    const std::string one = s.writer.starts_with("http://W") ? "http://worker-a:71" : "http://[::1]:72";
    EXPECT_TRUE(f.run(f.core->worker_node_mgr().holds_shard(one, s.shard_id))) << s.writer;
  }
  EXPECT_FALSE(f.run(f.core->worker_node_mgr().is_worker_registered("http://worker-b:71")));
}

// Holds the index map so that the shard task runner, busy with a task that
// looks an index up, cannot reach the stop task queued behind it.
struct BlockedRunner {
  explicit BlockedRunner(CoreFixture& f) : f(f) {
    auto [tx, rx] = rt::oneshot<>();
    release_tx.emplace(std::move(tx));
    holder = f.loop.spawn(hold(f.core->shard_task_mgr(), std::move(rx)));
    f.loop.settle();
    auto [ctx, reply_rx] = ManualCompactionCtx::with_reply(f.time);
    reply.emplace(std::move(reply_rx));
    f.core->shard_task_mgr().shard_task_sender().send(
        ShardTask(ManualCompactionTask{std::move(ctx), ShardTaskHeader{1, 2, {}, 1}, 0}));
    f.loop.settle();
  }
  static boost::asio::awaitable<void> hold(writer::shard_task_mgr::ShardTaskManager& mgr,
                                           rt::OneshotReceiver<> released) {
    auto guard = co_await mgr.indexes().write();
    co_await released.recv();
  }
  void release() {
    if (release_tx) release_tx->send();
    release_tx.reset();
    f.loop.settle();
  }
  ~BlockedRunner() { release(); }
  CoreFixture& f;
  std::optional<rt::OneshotSender<>> release_tx;
  std::future<void> holder;
  std::optional<rt::OneshotReceiver<Result<grpc::ErrorCode>>> reply;
};

// The stopped flag is tested at once and then every second: a manager that
// needs 2.5 s is seen stopped at 3 s.
TEST(MetaServiceCore, StopTestsTheStoppedFlagEverySecond) {
  CoreFixture f;
  ASSERT_TRUE(f.run(f.core->start()));
  BlockedRunner blocked(f);
  auto done = f.loop.spawn(f.core->stop());
  f.loop.settle();
  EXPECT_TRUE(logged(f, "Stop meta service: shard_task_manager"));
  f.loop.advance(2500ms);
  blocked.release();
  EXPECT_TRUE(f.core->shard_task_mgr().stopped());
  f.loop.advance(499ms);
  EXPECT_FALSE(logged(f, "Stop meta service: worker_node_mgr"));
  f.loop.advance(1ms);
  EXPECT_TRUE(logged(f, "Stop meta service: worker_node_mgr"));
  for (int i = 0; i < 10 && done.wait_for(0s) != std::future_status::ready; ++i) f.loop.advance(1s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(f.core->worker_node_mgr().stopped());

  // The whole sequence, in order.
  std::vector<std::string> all = f.log.messages();
  std::vector<std::string> expected{"Stop meta service: shard_task_manager", "shutdown shard scheduler",
                                    "Stop meta service: worker_node_mgr", "ImportTaskMgr stopped.",
                                    "Stop meta service: finished"};
  auto at = all.begin();
  for (const std::string& line : expected) {
    at = std::find(at, all.end(), line);
    EXPECT_NE(at, all.end()) << "missing or out of order: " << line;
  }
}

// A manager that never stops does not hold the stop for ever: after the bound
// the stop logs it and goes on with the rest.
TEST(MetaServiceCore, StopGoesOnAfterTheBound) {
  CoreOptions options;
  options.stop_wait_bound = 5s;
  CoreFixture f(options);
  ASSERT_TRUE(f.run(f.core->start()));
  BlockedRunner blocked(f);
  auto done = f.loop.spawn(f.core->stop());
  f.loop.advance(4999ms);
  EXPECT_FALSE(logged(f, "Stop meta service: worker_node_mgr"));
  f.loop.advance(1ms);
  EXPECT_TRUE(logged(f, "Stop meta service: shard_task_manager has not stopped within 5000 ms, going on"));
  EXPECT_TRUE(logged(f, "Stop meta service: worker_node_mgr"));
  for (int i = 0; i < 10 && done.wait_for(0s) != std::future_status::ready; ++i) f.loop.advance(1s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(logged(f, "Stop meta service: finished"));
  EXPECT_FALSE(f.core->shard_task_mgr().stopped());
  // Let go: the runner answers its task and ends on the stop task.
  blocked.release();
  EXPECT_TRUE(f.core->shard_task_mgr().stopped());
}

// --- failover ------------------------------------------------------------------

constexpr std::string_view kWorker = "http://10.0.0.1:1";

grpc::WorkerNodeHeartbeatResponse beat(CoreFixture& f, std::vector<uint64_t> held) {
  grpc::WorkerNodeHeartbeatRequest req;
  req.addr = std::string(kWorker);
  req.status = grpc::WorkerNodeStatus{0.5, 1};
  for (uint64_t id : held) {
    grpc::WorkerNodeShardStatus s;
    s.shard_id = id;
    req.shards.push_back(s);
  }
  return f.call(&MetaServiceGrpcImpl::worker_node_heartbeat, std::move(req));
}

std::vector<uint64_t> added(const grpc::WorkerNodeHeartbeatResponse& r) {
  std::vector<uint64_t> ids;
  for (const auto& a : r.to_add) ids.push_back(a.shard->shard_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The manifest query's (status, shard id) for the first shard of an index.
std::pair<int32_t, uint64_t> served(CoreFixture& f, int64_t table_id, int64_t index_id) {
  grpc::DebugGetShardManifestRequest m;
  m.table_id = table_id;
  m.index_id = index_id;
  m.key_range = grpc::KeyRange{testing::table_start(table_id), ""};
  auto r = f.call(&MetaServiceGrpcImpl::debug_get_shard_manifest, m);
  return {r.status, r.shard_id};
}

// Another instance led for a while: it dropped an index this instance
// served and created one. When this instance wins the next term, it serves
// what the store holds once it has read the store again, and not before:
// until then the term is withheld from the shard-adding writes ("try
// again") and no heartbeat tells a worker to drop a shard.
TEST(MetaServiceCore, AWonTermHasTheStoreReadAgainBeforeTheInstanceActsAsLeader) {
  CoreFixture f;
  ASSERT_TRUE(f.run(f.core->start()));
  EXPECT_EQ(f.ready->ready_term(), std::optional<int64_t>(77));
  beat(f, {});
  ASSERT_EQ(f.create_index(1, 2).status, 0);
  const uint64_t dropped = served(f, 1, 2).second;
  ASSERT_NE(dropped, 0u);
  EXPECT_EQ(added(beat(f, {})), std::vector<uint64_t>{dropped});

  // The term goes to the other instance, which removes (1, 2) and stores (3, 2)
  // with its first shard on the same worker (written here as the term is
  // still held: the rows are what counts).
  grpc::CreateIndexRequest other = CoreFixture::create_request(3, 2);
  ASSERT_TRUE(f.run(f.store->init_index(*other.table_info, *other.index_info, "b", "p")));
  shard_info::ShardInfo row;
  row.table_id = 3;
  row.index_id = 2;
  row.range = writer::shard_task_mgr::table_range(3);
  row.epoch = 1;
  row.writer = std::string(kWorker);
  const uint64_t created = f.run(f.store->init_first_shard(row)).value();
  f.leadership->term.reset();
  f.loop.advance(200ms);
  ASSERT_TRUE(f.run(f.store->drop_index(1, 2)));

  // Without the term: the worker keeps the shard this instance does not know.
  EXPECT_TRUE(beat(f, {dropped, created}).to_remove.empty());

  f.leadership->term = 78;
  // Won, not ready yet: nothing adds a shard, no worker drops one.
  Result<uint64_t> early = f.run(f.store->init_shard(row));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "leader term 78 is not ready: the store is being read again, try again");
  EXPECT_TRUE(beat(f, {dropped, created}).to_remove.empty());

  f.loop.advance(100ms);
  EXPECT_EQ(f.ready->ready_term(), std::optional<int64_t>(78));
  EXPECT_TRUE(logged(f, "leader term 78 won: reading the store again before acting as the leader"));
  // The map is the store's: (1, 2) is gone, (3, 2) is served, and the worker
  // is told to drop only the shard of the removed index.
  EXPECT_NE(served(f, 1, 2).first, 0);
  EXPECT_EQ(served(f, 3, 2), std::make_pair(0, created));
  EXPECT_EQ(f.core->shard_task_mgr().shard_count().load(), 1u);
  grpc::WorkerNodeHeartbeatResponse after = beat(f, {dropped, created});
  EXPECT_EQ(after.to_remove, std::vector<uint64_t>{dropped});
  EXPECT_TRUE(after.to_add.empty());
  EXPECT_EQ(added(beat(f, {})), std::vector<uint64_t>{created});
  // The term is given to the shard-adding writes again.
  EXPECT_EQ(f.run(f.ready->leader_term()), Result<int64_t>(78));
}

// The instance without a ready term says once per worker that it left the
// shards it does not hold on the worker, and lists them again once it leads.
TEST(MetaServiceCore, AHeartbeatWithoutTheTermListsNothingToRemoveAndSaysSoOnce) {
  CoreFixture f;
  f.leadership->term.reset();
  ASSERT_TRUE(f.run(f.core->start()));
  EXPECT_EQ(f.ready->ready_term(), std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(beat(f, {41, 42}).to_remove.empty());
  size_t lines = 0;
  for (const std::string& m : f.log.messages(writer::worker_node_meta::kTarget))
    if (m.starts_with("handle_heartbeat: not the leader")) ++lines;
  EXPECT_EQ(lines, 1u);
  f.leadership->term = 5;
  f.loop.advance(100ms);
  std::vector<uint64_t> removed = beat(f, {41, 42}).to_remove;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint64_t>{41, 42}));
}

// A started core with index (1, 2), its shard on the worker: the shard's id
// (0 when any step failed).
uint64_t start_with_index(CoreFixture& f) {
  if (!f.run(f.core->start())) return 0;
  beat(f, {});
  if (f.create_index(1, 2).status != 0) return 0;
  return served(f, 1, 2).second;
}

// An index that the other instance removed (its index row and shard rows
// gone) leaves memory here as after a removal once this instance meets it:
// a heartbeat of a worker that no longer holds its shard (the other
// instance told it to drop it), or the patrol's look while the worker still
// holds it. Only the instance with a ready term acts; without one the index
// stays until the instance wins the term and reads the store again.
TEST(MetaServiceCore, AnIndexRemovedAtTheOtherInstanceLeavesMemoryWhenMet) {
  struct Case {
    std::string name;
    bool leading;
    bool worker_dropped;  // else only the patrol's look meets it
  };
  for (const Case& c : std::vector<Case>{{"heartbeat, leader", true, true},
                                         {"patrol, leader", true, false},
                                         {"heartbeat, standby", false, true},
                                         {"patrol, standby", false, false}}) {
    SCOPED_TRACE(c.name);
    CoreFixture f;
    const uint64_t shard = start_with_index(f);
    ASSERT_NE(shard, 0u);
    ASSERT_TRUE(beat(f, {shard}).to_add.empty());
    if (!c.leading) {
      f.leadership->term.reset();
      f.loop.advance(100ms);
    }
    ASSERT_TRUE(f.run(f.store->drop_index(1, 2)));
    const std::vector<uint64_t> held =
        c.worker_dropped ? std::vector<uint64_t>{} : std::vector<uint64_t>{shard};
    // Up to the patrol's next check pass, the worker beating all along.
    const auto& shard_cfg = f.deps.config->shard;
    for (uint64_t i = 0; i < shard_cfg.merge_strategy.merge_check_tick; ++i) {
      beat(f, held);
      f.loop.advance(std::chrono::milliseconds(shard_cfg.patrol_interval.as_millis()));
    }
    f.loop.settle();
    auto& mgr = f.core->shard_task_mgr();
    if (!c.leading) {
      EXPECT_EQ(served(f, 1, 2), std::make_pair(0, shard));
      EXPECT_EQ(mgr.shard_count().load(), 1u);
      continue;
    }
    EXPECT_NE(served(f, 1, 2).first, 0);
    EXPECT_EQ(mgr.shard_count().load(), 0u);
    EXPECT_EQ(f.run(mgr.patrol().count_of(1, 2)), std::optional<size_t>(0));
    EXPECT_FALSE(f.run(f.core->worker_node_mgr().holds_shard(std::string(kWorker), shard)));
    // Gone from the worker's schedule: a worker that still holds it is told
    // to drop it.
    grpc::WorkerNodeHeartbeatResponse after = beat(f, {shard});
    EXPECT_TRUE(after.to_add.empty());
    EXPECT_EQ(after.to_remove, std::vector<uint64_t>{shard});
  }
}

// A scheduled shard that the worker has not taken yet, of an index that is
// stored, is looked at and stays: the look finds its row. The store is read
// for an index once in ten seconds, however many heartbeats meet it.
TEST(MetaServiceCore, AShardNotYetTakenOfAStoredIndexStays) {
  CoreFixture f;
  const uint64_t shard = start_with_index(f);
  ASSERT_NE(shard, 0u);
  f.store->clear_calls();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(added(beat(f, {})), std::vector<uint64_t>{shard});
  f.loop.settle();
  EXPECT_EQ(f.store->count_calls(StoreOp::read_shard), 1u);
  f.loop.advance(10s);
  EXPECT_EQ(added(beat(f, {})), std::vector<uint64_t>{shard});
  f.loop.settle();
  EXPECT_GT(f.store->count_calls(StoreOp::read_shard), 1u) << "no look after the ten seconds";
  EXPECT_EQ(served(f, 1, 2), std::make_pair(0, shard));
  EXPECT_EQ(f.core->shard_task_mgr().shard_count().load(), 1u);
}

// An append that found its shard before the store was read again for a won
// term, and waited for the record meanwhile, is not written on the record
// that left the map: it goes to the shard read anew, and what it was
// answered is what the store and the map hold.
TEST(MetaServiceCore, AnAppendWaitingWhileTheStoreIsReadAgainLandsOnTheShardReadAnew) {
  CoreFixture f;
  const uint64_t shard = start_with_index(f);
  ASSERT_NE(shard, 0u);
  auto& mgr = f.core->shard_task_mgr();
  writer::fts_index::ShardRef old =
      f.run(mgr.get_shard(1, 2, writer::shard_task_mgr::table_range(1).start)).value();
  // The record is held (a compaction's commit, say) while the term changes
  // hands and the reading begins; the append comes behind both.
  auto [release_tx, release_rx] = rt::oneshot<>();
  auto hold = [](writer::fts_index::ShardRef r, rt::OneshotReceiver<> released) -> awaitable<void> {
    auto guard = co_await r->write();
    co_await released.recv();
  };
  auto holder = f.loop.spawn(hold(old, std::move(release_rx)));
  f.loop.settle();
  f.leadership->term = 78;
  f.loop.advance(100ms);
  grpc::AppendDeltaFragMetaRequest req;
  req.table_id = 1;
  req.index_id = 2;
  req.shard_id = shard;
  req.worker_node_addr = std::string(kWorker);
  grpc::FragMeta frag;
  frag.frag_path = "d1";
  const std::string t1 = testing::table_start(1);
  frag.property = grpc::FragProperty{10, 1, t1 + "a", t1 + "a", t1 + "b"};
  req.frag_metas = {frag};
  auto appended =
      f.loop.spawn(f.impl->append_delta_frag_meta(grpc::Request<grpc::AppendDeltaFragMetaRequest>{req, {}}));
  f.loop.settle();
  release_tx.send();
  f.loop.settle();
  EXPECT_EQ(f.ready->ready_term(), std::optional<int64_t>(78));
  auto answered = f.loop.settled_value(appended, 0s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->message.status, 0);
  writer::fts_index::ShardRef now =
      f.run(mgr.get_shard(1, 2, writer::shard_task_mgr::table_range(1).start)).value();
  EXPECT_NE(now, old);
  auto fragments = [](writer::fts_index::ShardRef r) -> awaitable<size_t> {
    auto rec = co_await r->read();
    co_return rec->manifest.fragments.size();
  };
  EXPECT_EQ(f.run(fragments(now)), 1u);
  std::vector<shard_info::ShardInfo> rows = f.run(f.store->restore_shards()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].manifest.fragments.size(), 1u);
  EXPECT_EQ(f.run(fragments(old)), 0u) << "the append was written on the record that left the map";
}

}  // namespace
}  // namespace nusk::meta::service
