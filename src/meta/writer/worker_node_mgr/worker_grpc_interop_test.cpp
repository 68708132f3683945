// The worker node manager and proxies against a real gRPC worker (Python
// grpcio, src/worker/fake_nodes.py): the pushes and the import dispatch are
// encoded, sent and decoded as a worker of another implementation sees them.

#include <gtest/gtest.h>

#include "src/meta/writer/worker_node_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/python_fake_nodes.hpp"

namespace nusk::meta::writer::worker_node_mgr {
namespace {

TEST(WorkerGrpcInterop, PushesAndImportReachAGrpcioWorker) {
  nusk::testing::PythonFakeNodes fake;
  ASSERT_NE(fake.port(), 0) << "fake worker did not start";
  testing::GrpcWorkerFixture f;
  config::MetaServiceConfig config;
  config.s3.bucket = "b";
  f.start(config);
  std::string addr = fake.url();
  ASSERT_TRUE(f.heartbeat(f.heartbeat_of(addr)));

  // The fake answers AddShard with the request's size as status, and a
  // NOT_FOUND status when cdc_s3_last_file is "status".
  auto add = [&](uint64_t id, std::string mode) {
    return worker_node_task::ModifyShardTaskAdd{{id, "a", "b", 1, 1},       {mode, {}}, {"bucket", "frags"},
                                                common::ShardStats(f.time), f.index,    true};
  };
  ASSERT_TRUE(f.run(f.mgr->send_modify_shard(addr, {add(1, "cdc-1"), add(2, "status")}, {})));
  ASSERT_TRUE(f.settle_until([&] { return f.sink.contains("shard=SMH { epoch: 1, shard_id: 2"); }));
  EXPECT_TRUE(f.sink.contains("add_shard: error from worker node logic status="));
  EXPECT_TRUE(
      f.sink.contains("receive error response of nusk_grpc::nusk::AddShardResponse, code=Some requested "
                      "entity was not found "
                      "message=no such shard details=[]"));
  EXPECT_TRUE(f.sink.contains("Connected to WorkerServiceCore gRPC Server at " + addr));

  // CompactFragments answers status = seq: 0 is success.
  shard_info::ShardInfo shard;
  shard.shard_id = 1;
  shard.writer = addr;
  compaction::CompactionState c;
  c.shard_id = 1;
  c.worker = addr;
  ASSERT_TRUE(f.run(f.mgr->send_add_compaction(shard, c)));
  // Answered once tracked; the call follows.
  EXPECT_TRUE(
      f.settle_until([&] { return f.sink.contains("notify_compaction: notified the worker node; shard="); }));

  // ImportWrite answers an empty reply, status 0.
  import::Task task{5, 1, import::TaskParams { 10, 2, 7, "", "", "s3://src" }};
  auto [import_ctx, import_rx] = worker_node_task::UnitTaskCtx::with_reply("");
  f.tx.send(WorkerNodeTask(worker_node_task::AddImportFragBuildTask{task, std::move(import_ctx)}));
  std::optional<Result<rt::Unit>> accepted = f.run(import_rx.recv());
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_TRUE(f.sink.contains("handle_task(AddImportFragBuildTask): notified the worker node"));

  f.stop();
  EXPECT_TRUE(f.mgr->stopped());
}

}  // namespace
}  // namespace nusk::meta::writer::worker_node_mgr
