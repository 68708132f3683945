#pragma once
// Fixtures of the worker node tests: a worker node's proxy or the worker node
// manager over fake worker clients on a test loop, and the manager over the
// real gRPC worker client against a worker served over sockets.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/fake_nodes.hpp"
#include "src/worker/worker_node_client.hpp"

namespace nusk::meta::writer::worker_node_mgr::testing {

// What the proxy and the manager run on: a TestLoop over the manual time, the
// fake worker clients (connection attempts three, a second apart) and an
// index for the shards pushed. Nothing runs until the test settles the loop
// and no time passes unless it advances it.
struct WorkerFixture {
  WorkerNodeDeps deps() {
    return WorkerNodeDeps{loop.executor(), time, workers,
                          worker_node_meta::ConnectPolicy{3, std::chrono::seconds(1)}};
  }
  void settle() { loop.settle(); }
  // Runs `aw` to its end without moving the manual time; throws when it has
  // not ended after settling.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return loop.run_settled(std::move(aw));
  }
  // Settles and says whether `pred` holds; with `move_time`, moves the manual
  // time a second at a time (settling after each) until it does, for at
  // most 3000 s.
  bool wait_for(const std::function<bool()>& pred, bool move_time = false) {
    if (!move_time) {
      settle();
      return pred();
    }
    return loop.advance_until(pred, std::chrono::seconds(3000));
  }

  log::CaptureSink sink;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  std::shared_ptr<nusk::testing::FakeWorkerClientFactory> workers =
      std::make_shared<nusk::testing::FakeWorkerClientFactory>(time);
  fts_index::FTSIndexRef index = writer::testing::make_index(writer::testing::mem_store());
};

// The worker node manager over the real gRPC worker client, against a worker
// served over sockets (the fake worker server, a grpcio worker). The manager
// and the client's channels run on the test loop; what the worker's answers
// bring about is waited for on the loop, for at most kPeerWait of real time.
// The manual time moves only when the test moves it.
struct GrpcWorkerFixture {
  static constexpr std::chrono::seconds kPeerWait{10};

  ~GrpcWorkerFixture() { stop(); }
  void start(config::MetaServiceConfig config, worker::NodeClientOptions options = {}) {
    clients = std::make_shared<worker::GrpcWorkerClientFactory>(
        [this]() -> boost::asio::io_context& { return loop.io(); }, options);
    auto [stx, srx] = rt::unbounded_channel<shard_task::ShardTask>();
    shard_rx.emplace(std::move(srx));
    auto [wtx, wrx] = rt::unbounded_channel<WorkerNodeTask>();
    tx = wtx;
    mgr = WorkerNodeMgr::create(stx, wtx, std::move(wrx), config,
                                WorkerNodeDeps{loop.executor(), time, clients, {}});
  }
  // Stops the manager and waits until it has ended.
  void stop() {
    if (!mgr || mgr->stopped()) return;
    mgr->stop();
    EXPECT_TRUE(settle_until([&] { return mgr->stopped(); })) << "the worker node manager did not stop";
  }
  // Registers (or refreshes) the worker at `addr` with a heartbeat.
  Result<grpc::WorkerNodeHeartbeatResponse> heartbeat(grpc::WorkerNodeHeartbeatRequest req) {
    return run(mgr->report_worker_node_status(std::move(req)));
  }
  static grpc::WorkerNodeHeartbeatRequest heartbeat_of(std::string addr) {
    grpc::WorkerNodeHeartbeatRequest hb;
    hb.addr = std::move(addr);
    hb.status = grpc::WorkerNodeStatus{0.5, 1};
    return hb;
  }
  // Runs `aw` to its end, with the worker's answers.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return loop.run_settled(std::move(aw), kPeerWait);
  }
  template <class Pred>
  bool settle_until(Pred pred) {
    return loop.run_until(pred, kPeerWait);
  }

  log::CaptureSink sink;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  std::shared_ptr<worker::GrpcWorkerClientFactory> clients;
  std::optional<rt::Receiver<shard_task::ShardTask>> shard_rx;
  rt::Sender<WorkerNodeTask> tx;
  std::shared_ptr<WorkerNodeMgr> mgr;
  // Shards pushed to the worker belong to this index.
  fts_index::FTSIndexRef index = writer::testing::make_index(writer::testing::mem_store());
};

}  // namespace nusk::meta::writer::worker_node_mgr::testing
