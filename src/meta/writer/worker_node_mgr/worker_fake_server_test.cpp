// The worker node manager, its proxy and the real gRPC worker client against
// a fake worker served by our own gRPC server: scripted replies, failures,
// delays on the manual time and a worker that never answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/fake_worker_server.hpp"

namespace nusk::meta::writer::worker_node_mgr {
namespace {

using namespace std::chrono_literals;
using nusk::testing::FakeWorkerReply;
using nusk::testing::FakeWorkerServer;
using worker::WorkerServiceClient;

// Waits for what other threads (the runtime, the network) bring about; no
// time of the code under test passes here.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  for (auto waited = 0ms; waited < limit; waited += 1ms) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(WorkerFakeServer, PushesFailuresDelaysAndASilentWorker) {
  log::CaptureSink sink;
  rt::Runtime rt(2);
  auto time = std::make_shared<rt::ManualTime>();
  auto server = FakeWorkerServer::start(rt, time);
  ASSERT_TRUE(server) << server.error().message();
  auto& worker = **server;
  const std::string addr = worker.addr();

  // The call deadline of the client runs on the real clock (the gRPC layer's
  // own timer); it is short so that the silent worker's call ends soon.
  worker::NodeClientOptions options;
  options.call_timeout = 500ms;
  auto clients = std::make_shared<worker::GrpcWorkerClientFactory>(grpc::round_robin(rt), options);
  auto [stx, srx] = rt::unbounded_channel<shard_task::ShardTask>();
  auto [tx, rx] = rt::unbounded_channel<WorkerNodeTask>();
  config::MetaServiceConfig config;
  config.s3.bucket = "b";
  config.s3.prefix = "p";
  auto mgr =
      WorkerNodeMgr::create(stx, tx, std::move(rx), config, WorkerNodeDeps{rt.executor(), time, clients, {}});

  grpc::WorkerNodeHeartbeatRequest hb;
  hb.addr = addr;
  hb.status = grpc::WorkerNodeStatus{0.5, 1};
  // A heartbeat answered now; the shards the worker should take but does not report.
  auto to_add = [&] {
    auto reply = rt.block_on(mgr->report_worker_node_status(hb));
    EXPECT_TRUE(reply) << reply.error().message();
    std::vector<uint64_t> ids;
    if (reply)
      for (const auto& a : reply->to_add) ids.push_back(a.shard ? a.shard->shard_id : 0);
    std::sort(ids.begin(), ids.end());  // the reply's order is not specified
    return ids;
  };
  EXPECT_TRUE(to_add().empty());

  auto index = writer::testing::make_index(writer::testing::mem_store());
  auto add = [&](uint64_t id) {
    return worker_node_task::ModifyShardTaskAdd{{id, "a", "b", 1, 1},
                                                {"cdc-" + std::to_string(id), {}},
                                                {"bucket", "frags"},
                                                common::ShardStats(time),
                                                index,
                                                true};
  };
  auto pushed = [&](uint64_t id) {
    return sink.contains("add_shard: notified the worker node(" + addr + "); index_id=") &&
           sink.contains("shard=SMH { epoch: 1, shard_id: " + std::to_string(id));
  };

  // A newly placed shard is pushed with AddShard after the heartbeat that
  // registered the worker; the request arrives whole.
  ASSERT_TRUE(rt.block_on(mgr->send_modify_shard(addr, {add(1)}, {})));
  ASSERT_TRUE(eventually([&] { return pushed(1); }));
  auto calls = worker.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, WorkerServiceClient::kAddShard);
  ASSERT_TRUE(calls[0].add_shard && calls[0].add_shard->shard);
  EXPECT_EQ(calls[0].add_shard->shard->shard_id, 1u);
  EXPECT_EQ(calls[0].add_shard->cdc_s3_last_file, "cdc-1");
  EXPECT_TRUE(sink.contains("Connected to WorkerServiceCore gRPC Server at " + addr));

  // A failing CompactFragments: the failure is logged with the gRPC status,
  // and the sender is still answered with success (the compaction stays
  // tracked for the heartbeats).
  worker.script(
      WorkerServiceClient::kCompactFragments,
      FakeWorkerReply{
          0, platform::grpc::RpcStatus(platform::grpc::Code::ResourceExhausted, "busy"), {}, false});
  shard_info::ShardInfo shard;
  shard.shard_id = 1;
  shard.writer = addr;
  compaction::CompactionState c;
  c.shard_id = 1;
  c.worker = addr;
  ASSERT_TRUE(rt.block_on(mgr->send_add_compaction(shard, c)));
  // Answered once tracked; the call follows.
  ASSERT_TRUE(eventually(
      [&] { return sink.contains("handle_task(AddCompaction): failed to notify worker, shard=SMH"); }));
  EXPECT_EQ(worker.calls(WorkerServiceClient::kCompactFragments), 1u);
  EXPECT_TRUE(sink.contains("receive error response of nusk_grpc::nusk::CompactFragResponse, code="));
  EXPECT_TRUE(sink.contains("message=busy details=[]"));
  EXPECT_FALSE(sink.contains("notify_compaction: notified the worker node"));

  // An import build the worker refuses (reply status 3): the sender is
  // told; the request carries the output location under the bucket.
  worker.script(WorkerServiceClient::kImportWrite, FakeWorkerReply{3, std::nullopt, {}, false});
  auto [import_ctx, import_rx] = worker_node_task::UnitTaskCtx::with_reply("");
  tx.send(WorkerNodeTask(worker_node_task::AddImportFragBuildTask{
      import::Task{5, 1, import::TaskParams{10, 2, 7, "", "", "s3://src"}}, std::move(import_ctx)}));
  std::optional<Result<rt::Unit>> refused = rt.block_on(import_rx.recv());
  ASSERT_TRUE(refused && !*refused);
  EXPECT_NE(
      refused->error().message().find("notify_import_frag_build: error from worker node logic status=3"),
      std::string::npos)
      << refused->error().message();
  calls = worker.calls();
  ASSERT_TRUE(calls.back().import_write);
  EXPECT_EQ(calls.back().import_write->task_id, 5u);
  EXPECT_EQ(calls.back().import_write->storage_uri, "s3://src");
  EXPECT_EQ(calls.back().import_write->output_uri, "s3://b/p/t_10/i_2/import/7/frags");

  // A push the worker takes 10 s (manual time) to answer: heartbeats are
  // answered meanwhile and list the shard until the worker reports it.
  worker.script(WorkerServiceClient::kAddShard, FakeWorkerReply{0, std::nullopt, 10s, false});
  ASSERT_TRUE(rt.block_on(mgr->send_modify_shard(addr, {add(2)}, {})));
  ASSERT_TRUE(eventually([&] { return worker.pending() == 1; }));
  EXPECT_EQ(to_add(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(worker.pending(), 1u);
  time->advance(9s);
  EXPECT_EQ(to_add(), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(pushed(2));
  time->advance(1s);
  ASSERT_TRUE(eventually([&] { return pushed(2); }));
  EXPECT_EQ(worker.pending(), 0u);

  // A worker that takes the call and never answers: the call ends at its
  // deadline, heartbeats go on meanwhile, and the next push is not held back.
  worker.script(WorkerServiceClient::kAddShard, FakeWorkerReply{0, std::nullopt, {}, true});
  ASSERT_TRUE(rt.block_on(mgr->send_modify_shard(addr, {add(3)}, {})));
  ASSERT_TRUE(eventually([&] { return worker.pending() == 1; }));
  hb.shards.push_back(grpc::WorkerNodeShardStatus{});
  hb.shards.back().shard_id = 1;
  EXPECT_EQ(to_add(), (std::vector<uint64_t>{2, 3}));
  ASSERT_TRUE(eventually([&] {
    return sink.contains("handle_task(AddShard): failed to notify worker, shard=SMH { epoch: 1, shard_id: 3");
  }));
  EXPECT_TRUE(sink.contains("receive error response of nusk_grpc::nusk::AddShardResponse, code="));
  EXPECT_EQ(worker.pending(), 1u);  // the worker still holds it; nobody waits for it
  ASSERT_TRUE(rt.block_on(mgr->send_modify_shard(addr, {add(4)}, {})));
  ASSERT_TRUE(eventually([&] { return pushed(4); }));
  EXPECT_EQ(worker.calls(WorkerServiceClient::kAddShard), 4u);

  mgr->stop();
  ASSERT_TRUE(eventually([&] { return mgr->stopped(); }));
  worker.shutdown();
  EXPECT_EQ(worker.pending(), 0u);
}

// An ImportWrite the worker answers after the call's deadline (on the manual
// time): the worker may be building the task, so it stays recorded with that
// worker and the sender is not told to hand it to another; only the worker's
// removal gives it back.
TEST(WorkerFakeServer, ImportWriteAnsweredLateStaysWithItsWorker) {
  log::CaptureSink sink;
  rt::Runtime rt(2);
  auto time = std::make_shared<rt::ManualTime>();
  auto server = FakeWorkerServer::start(rt, time);
  ASSERT_TRUE(server) << server.error().message();
  auto& worker = **server;
  worker::NodeClientOptions options;
  options.call_timeout = worker::kWorkerCallTimeout;
  options.time = time;
  auto clients = std::make_shared<worker::GrpcWorkerClientFactory>(grpc::round_robin(rt), options);
  auto [stx, srx] = rt::unbounded_channel<shard_task::ShardTask>();
  auto [tx, rx] = rt::unbounded_channel<WorkerNodeTask>();
  config::MetaServiceConfig config;
  config.worker_node.worker_node_down_timeout = config::ReadableDuration::from_secs(3600);
  auto mgr =
      WorkerNodeMgr::create(stx, tx, std::move(rx), config, WorkerNodeDeps{rt.executor(), time, clients, {}});
  grpc::WorkerNodeHeartbeatRequest hb;
  hb.addr = worker.addr();
  hb.status = grpc::WorkerNodeStatus{0.5, 1};
  ASSERT_TRUE(rt.block_on(mgr->report_worker_node_status(hb)));

  worker.script(WorkerServiceClient::kImportWrite, FakeWorkerReply{0, std::nullopt, 20s, false});
  auto [lost_tx, lost_rx] = rt::unbounded_channel<worker_node_task::LostImportTask>();
  auto [ctx, answer] = worker_node_task::UnitTaskCtx::with_reply("");
  tx.send(WorkerNodeTask(worker_node_task::AddImportFragBuildTask{
      import::Task{5, 1, import::TaskParams{10, 2, 7, "", "", "s3://src"}}, std::move(ctx), lost_tx}));
  ASSERT_TRUE(eventually([&] { return worker.pending() == 1; }));
  time->advance(worker::kWorkerCallTimeout);
  std::optional<Result<rt::Unit>> got = rt.block_on(answer.recv());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);  // not put back: no other worker gets it
  EXPECT_TRUE(
      sink.contains("receive error response of nusk_grpc::nusk::ImportWriteResponse, code=Deadline expired"));
  EXPECT_TRUE(sink.contains("the outcome is unknown: the task stays with the worker"));
  WorkerNodeMetaRef node = rt.block_on(mgr->get_worker_node(worker.addr()));
  ASSERT_TRUE(node);
  EXPECT_TRUE(rt.block_on(node->get_import_task(5)));
  time->advance(10s);  // the late answer changes nothing
  EXPECT_FALSE(lost_rx.try_recv());
  rt.block_on(mgr->remove_worker_node(worker.addr(), "timeout"));
  std::optional<worker_node_task::LostImportTask> lost = lost_rx.try_recv();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->task_id, 5u);
  EXPECT_FALSE(lost_rx.try_recv());

  mgr->stop();
  ASSERT_TRUE(eventually([&] { return mgr->stopped(); }));
  worker.shutdown();
}

}  // namespace
}  // namespace nusk::meta::writer::worker_node_mgr
