#pragma once
// The service core on fakes: the in-memory store, a fake leadership, scripted
// worker and reader clients, the manual time and a test loop. The fixture
// stops what the core started before the loop goes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/service/core.hpp"
#include "src/meta/service/grpc_impl.hpp"
#include "src/meta/store/mem_store.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::meta::service::testing {

inline config::MetaServiceConfig test_config() {
  config::MetaServiceConfig c;
  c.s3.bucket = "b";
  c.s3.prefix = "p";
  return c;
}

// The start key of an index's first shard: where its table's keys begin.
inline std::string table_start(int64_t table_id) {
  return writer::shard_task_mgr::table_range(table_id).start.to_bytes();
}

class CoreFixture {
 public:
  explicit CoreFixture(CoreOptions options = {}, config::MetaServiceConfig config = test_config()) {
    deps.executor = loop.executor();
    deps.time = time;
    deps.config = std::make_shared<const config::MetaServiceConfig>(std::move(config));
    deps.leadership = ready;
    deps.store = store;
    deps.workers = workers;
    deps.readers = readers;
    core = build_core(deps, options);
    impl = std::make_shared<MetaServiceGrpcImpl>(*deps.config, core);
  }
  ~CoreFixture() { shutdown(); }

  // Stops the core (once) and lets every task it leaves end.
  void shutdown() {
    if (!core) return;
    loop.run(core->stop());
    impl.reset();
    core.reset();
    loop.settle();
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return loop.run(std::move(aw));
  }

  // One call of a handler (&MetaServiceGrpcImpl::op); the reply message (the
  // test fails when the call answers with a status).
  template <class Op, class Req>
  auto call(Op op, Req req) {
    auto r = run(std::invoke(op, *impl, grpc::Request<Req>{std::move(req), {}}));
    using Resp = decltype(r->message);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return Resp{};
    return Resp(std::move(r->message));
  }

  grpc::WorkerNodeHeartbeatResponse worker_heartbeat(std::string addr, bool with_status = true) {
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = std::move(addr);
    if (with_status) req.status = grpc::WorkerNodeStatus{0.5, 1};
    return call(&MetaServiceGrpcImpl::worker_node_heartbeat, std::move(req));
  }

  // A request whose descriptions pass their checks.
  static grpc::CreateIndexRequest create_request(int64_t table_id, int64_t index_id) {
    return writer::testing::create_index_request(table_id, index_id);
  }
  grpc::CreateIndexResponse create_index(int64_t table_id, int64_t index_id) {
    return call(&MetaServiceGrpcImpl::create_index, create_request(table_id, index_id));
  }

  log::CaptureSink log;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  std::shared_ptr<service_discovery::election::FakeLeadership> leadership =
      std::make_shared<service_discovery::election::FakeLeadership>();
  // The gate over it, which the store and the core see: the term the test
  // sets is ready once the core has read the store for it.
  std::shared_ptr<service_discovery::election::LeaderReady> ready =
      std::make_shared<service_discovery::election::LeaderReady>(leadership);
  std::shared_ptr<store::MemMetaStore> store = std::make_shared<store::MemMetaStore>(ready, time);
  std::shared_ptr<nusk::testing::FakeWorkerClientFactory> workers =
      std::make_shared<nusk::testing::FakeWorkerClientFactory>(time);
  std::shared_ptr<nusk::testing::FakeReaderClientFactory> readers =
      std::make_shared<nusk::testing::FakeReaderClientFactory>(time);
  ServiceDeps deps;
  MetaServiceCoreRef core;
  std::shared_ptr<MetaServiceGrpcImpl> impl;
};

}  // namespace nusk::meta::service::testing
