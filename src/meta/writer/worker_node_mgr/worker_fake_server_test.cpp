// The worker node manager, its proxy and the real gRPC worker client against
// a fake worker served by our own gRPC server: scripted replies, failures,
// delays on the manual time and a worker that never answers.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/worker_node_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/fake_worker_server.hpp"

namespace nusk::meta::writer::worker_node_mgr {
namespace {

using namespace std::chrono_literals;
using nusk::testing::FakeWorkerReply;
using nusk::testing::FakeWorkerServer;
using worker::WorkerServiceClient;

TEST(WorkerFakeServer, PushesFailuresDelaysAndASilentWorker) {
  testing::GrpcWorkerFixture f;
  rt::Runtime peer(2);  // the worker's own threads
  auto server = FakeWorkerServer::start(peer, f.time);
  ASSERT_TRUE(server) << server.error().message();
  auto& worker = **server;
  const std::string addr = worker.addr();

  // The call deadline of the client runs on the real clock (the gRPC layer's
  // own timer); it is short so that the silent worker's call ends soon.
  worker::NodeClientOptions options;
  options.call_timeout = 500ms;
  config::MetaServiceConfig config;
  config.s3.bucket = "b";
  config.s3.prefix = "p";
  f.start(config, options);

  grpc::WorkerNodeHeartbeatRequest hb = f.heartbeat_of(addr);
  // A heartbeat answered now; the shards the worker should take but does not report.
  auto to_add = [&] {
    auto reply = f.heartbeat(hb);
    EXPECT_TRUE(reply) << reply.error().message();
    std::vector<uint64_t> ids;
    if (reply)
      for (const auto& a : reply->to_add) ids.push_back(a.shard ? a.shard->shard_id : 0);
    std::sort(ids.begin(), ids.end());  // the reply's order is not specified
    return ids;
  };
  EXPECT_TRUE(to_add().empty());

  auto add = [&](uint64_t id) {
    return worker_node_task::ModifyShardTaskAdd{{id, "a", "b", 1, 1},
                                                {"cdc-" + std::to_string(id), {}},
                                                {"bucket", "frags"},
                                                common::ShardStats(f.time),
                                                f.index,
                                                true};
  };
  auto pushed = [&](uint64_t id) {
    return f.sink.contains("add_shard: notified the worker node(" + addr + "); index_id=") &&
           f.sink.contains("shard=SMH { epoch: 1, shard_id: " + std::to_string(id));
  };

  // A newly placed shard is pushed with AddShard after the heartbeat that
  // registered the worker; the request arrives whole.
  ASSERT_TRUE(f.run(f.mgr->send_modify_shard(addr, {add(1)}, {})));
  ASSERT_TRUE(f.settle_until([&] { return pushed(1); }));
  auto calls = worker.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, WorkerServiceClient::kAddShard);
  ASSERT_TRUE(calls[0].add_shard && calls[0].add_shard->shard);
  EXPECT_EQ(calls[0].add_shard->shard->shard_id, 1u);
  EXPECT_EQ(calls[0].add_shard->cdc_s3_last_file, "cdc-1");
  EXPECT_TRUE(f.sink.contains("Connected to WorkerServiceCore gRPC Server at " + addr));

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
  ASSERT_TRUE(f.run(f.mgr->send_add_compaction(shard, c)));
  // Answered once tracked; the call follows.
  ASSERT_TRUE(f.settle_until(
      [&] { return f.sink.contains("handle_task(AddCompaction): failed to notify worker, shard=SMH"); }));
  EXPECT_EQ(worker.calls(WorkerServiceClient::kCompactFragments), 1u);
  EXPECT_TRUE(f.sink.contains("receive error response of nusk_grpc::nusk::CompactFragResponse, code="));
  EXPECT_TRUE(f.sink.contains("message=busy details=[]"));
  EXPECT_FALSE(f.sink.contains("notify_compaction: notified the worker node"));

  // An import build the worker refuses (reply status 3): the sender is
  // told; the request carries the output location under the bucket.
  worker.script(WorkerServiceClient::kImportWrite, FakeWorkerReply{3, std::nullopt, {}, false});
  auto [import_ctx, import_rx] = worker_node_task::UnitTaskCtx::with_reply("");
  f.tx.send(WorkerNodeTask(worker_node_task::AddImportFragBuildTask{
      import::Task{5, 1, import::TaskParams{10, 2, 7, "", "", "s3://src"}}, std::move(import_ctx)}));
  std::optional<Result<rt::Unit>> refused = f.run(import_rx.recv());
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
  ASSERT_TRUE(f.run(f.mgr->send_modify_shard(addr, {add(2)}, {})));
  ASSERT_TRUE(f.settle_until([&] { return worker.pending() == 1; }));
  EXPECT_EQ(to_add(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(worker.pending(), 1u);
  f.time->advance(9s);
  EXPECT_EQ(to_add(), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(pushed(2));
  f.time->advance(1s);
  ASSERT_TRUE(f.settle_until([&] { return pushed(2); }));
  EXPECT_EQ(worker.pending(), 0u);

  // A worker that takes the call and never answers: the call ends at its
  // deadline, heartbeats go on meanwhile, and the next push is not held back.
  worker.script(WorkerServiceClient::kAddShard, FakeWorkerReply{0, std::nullopt, {}, true});
  ASSERT_TRUE(f.run(f.mgr->send_modify_shard(addr, {add(3)}, {})));
  ASSERT_TRUE(f.settle_until([&] { return worker.pending() == 1; }));
  hb.shards.push_back(grpc::WorkerNodeShardStatus{});
  hb.shards.back().shard_id = 1;
  EXPECT_EQ(to_add(), (std::vector<uint64_t>{2, 3}));
  ASSERT_TRUE(f.settle_until([&] {
    return f.sink.contains(
        "handle_task(AddShard): failed to notify worker, shard=SMH { epoch: 1, shard_id: 3");
  }));
  EXPECT_TRUE(f.sink.contains("receive error response of nusk_grpc::nusk::AddShardResponse, code="));
  EXPECT_EQ(worker.pending(), 1u);  // the worker still holds it; nobody waits for it
  ASSERT_TRUE(f.run(f.mgr->send_modify_shard(addr, {add(4)}, {})));
  ASSERT_TRUE(f.settle_until([&] { return pushed(4); }));
  EXPECT_EQ(worker.calls(WorkerServiceClient::kAddShard), 4u);

  f.stop();
  ASSERT_TRUE(f.mgr->stopped());
  worker.shutdown();
  EXPECT_EQ(worker.pending(), 0u);
}

// An ImportWrite the worker answers after the call's deadline (on the manual
// time): the worker may be building the task, so the sender is told it
// accepted, not to hand it to another; only the worker's removal, told the
// import job manager, gives it back.
TEST(WorkerFakeServer, ImportWriteAnsweredLateStaysWithItsWorker) {
  testing::GrpcWorkerFixture f;
  rt::Runtime peer(2);  // the worker's own threads
  auto server = FakeWorkerServer::start(peer, f.time);
  ASSERT_TRUE(server) << server.error().message();
  auto& worker = **server;
  worker::NodeClientOptions options;
  options.call_timeout = worker::kWorkerCallTimeout;
  options.time = f.time;
  config::MetaServiceConfig config;
  config.worker_node.worker_node_down_timeout = config::ReadableDuration::from_secs(3600);
  f.start(config, options);
  ASSERT_TRUE(f.heartbeat(f.heartbeat_of(worker.addr())));

  worker.script(WorkerServiceClient::kImportWrite, FakeWorkerReply{0, std::nullopt, 20s, false});
  std::vector<std::string> removed;
  f.mgr->set_worker_removed_hook([&](const std::string& addr) { removed.push_back(addr); });
  auto [ctx, answer] = worker_node_task::UnitTaskCtx::with_reply("");
  f.tx.send(WorkerNodeTask(worker_node_task::AddImportFragBuildTask{
      import::Task{5, 1, import::TaskParams{10, 2, 7, "", "", "s3://src"}}, std::move(ctx)}));
  ASSERT_TRUE(f.settle_until([&] { return worker.pending() == 1; }));
  f.time->advance(worker::kWorkerCallTimeout);
  std::optional<Result<rt::Unit>> got = f.run(answer.recv());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);  // not put back: no other worker gets it
  EXPECT_TRUE(f.sink.contains(
      "receive error response of nusk_grpc::nusk::ImportWriteResponse, code=Deadline expired"));
  EXPECT_TRUE(f.sink.contains("the outcome is unknown: the task stays with the worker"));
  f.time->advance(10s);  // the late answer changes nothing
  EXPECT_TRUE(removed.empty());
  f.run(f.mgr->remove_worker_node(worker.addr(), "timeout"));
  EXPECT_EQ(removed, std::vector<std::string>{worker.addr()});

  f.stop();
  ASSERT_TRUE(f.mgr->stopped());
  worker.shutdown();
}

}  // namespace
}  // namespace nusk::meta::writer::worker_node_mgr
