// The worker node manager and proxies against a real gRPC worker (Python
// grpcio, src/worker/fake_nodes.py): the pushes and the import dispatch are
// encoded, sent and decoded as a worker of another implementation sees them.

#include <gtest/gtest.h>

#include <thread>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/python_fake_nodes.hpp"

namespace nusk::meta::writer::worker_node_mgr {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(WorkerGrpcInterop, PushesAndImportReachAGrpcioWorker) {
  nusk::testing::PythonFakeNodes fake;
  ASSERT_NE(fake.port(), 0) << "fake worker did not start";
  log::CaptureSink sink;
  {
    rt::Runtime rt(2);
    auto time = std::make_shared<rt::ManualTime>();
    auto clients = std::make_shared<worker::GrpcWorkerClientFactory>(grpc::round_robin(rt));
    auto [stx, srx] = rt::unbounded_channel<shard_task::ShardTask>();
    auto [tx, rx] = rt::unbounded_channel<WorkerNodeTask>();
    config::MetaServiceConfig config;
    config.s3.bucket = "b";
    auto mgr = WorkerNodeMgr::create(stx, tx, std::move(rx), config,
                                     WorkerNodeDeps{rt.executor(), time, clients, {}});
    std::string addr = fake.url();

    grpc::WorkerNodeHeartbeatRequest hb;
    hb.addr = addr;
    hb.status = grpc::WorkerNodeStatus{0.5, 1};
    ASSERT_TRUE(rt.block_on(mgr->report_worker_node_status(hb)));

    // The fake answers AddShard with the request's size as status, and a
    // NOT_FOUND status when cdc_s3_last_file is "status".
    auto index = writer::testing::make_index(writer::testing::mem_store());
    auto add = [&](uint64_t id, std::string mode) {
      return worker_node_task::ModifyShardTaskAdd{{id, "a", "b", 1, 1},     {mode, {}}, {"bucket", "frags"},
                                                  common::ShardStats(time), index,      true};
    };
    ASSERT_TRUE(rt.block_on(mgr->send_modify_shard(addr, {add(1, "cdc-1"), add(2, "status")}, {})));
    ASSERT_TRUE(eventually([&] { return sink.contains("shard=SMH { epoch: 1, shard_id: 2"); }));
    EXPECT_TRUE(sink.contains("add_shard: error from worker node logic status="));
    EXPECT_TRUE(
        sink.contains("receive error response of nusk_grpc::nusk::AddShardResponse, code=Some requested "
                      "entity was not found "
                      "message=no such shard details=[]"));
    EXPECT_TRUE(sink.contains("Connected to WorkerServiceCore gRPC Server at " + addr));

    // CompactFragments answers status = seq: 0 is success.
    shard_info::ShardInfo shard;
    shard.shard_id = 1;
    shard.writer = addr;
    compaction::CompactionState c;
    c.shard_id = 1;
    c.worker = addr;
    ASSERT_TRUE(rt.block_on(mgr->send_add_compaction(shard, c)));
    // Answered once tracked; the call follows.
    EXPECT_TRUE(
        eventually([&] { return sink.contains("notify_compaction: notified the worker node; shard="); }));

    // ImportWrite answers an empty reply, status 0.
    import::Task task{5, 1, import::TaskParams { 10, 2, 7, "", "", "s3://src" }};
    auto [import_ctx, import_rx] = worker_node_task::UnitTaskCtx::with_reply("");
    tx.send(WorkerNodeTask(worker_node_task::AddImportFragBuildTask{task, std::move(import_ctx)}));
    std::optional<Result<rt::Unit>> accepted = rt.block_on(import_rx.recv());
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_TRUE(sink.contains("handle_task(AddImportFragBuildTask): notified the worker node"));

    mgr->stop();
    ASSERT_TRUE(eventually([&] { return mgr->stopped(); }));
  }
}

}  // namespace
}  // namespace nusk::meta::writer::worker_node_mgr
