// The warm-up call against a reader node served by grpcio (an independent
// gRPC implementation): the placement query places a shard through it.

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "src/meta/reader/testing.hpp"
#include "src/testing/python_fake_nodes.hpp"

namespace nusk::meta::reader {
namespace {

using testing::beat;
using testing::index_info;
using testing::shard;

// Runs a shard's placement from sync to query with the warm-up going over a real gRPC connection.
// One fake node and its port are shared by the whole suite, while each call of the helper builds a
// fresh manager and pool, so no placement carries over between tests. The helper syncs the shard,
// registers the reader by heartbeat and only then queries. The tests vary bucket, host and scheme,
// and check both the returned placement and the captured log.
class ReaderOverGrpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new nusk::testing::PythonFakeNodes();
    port_ = fake_->port();
    ASSERT_NE(port_, 0) << "fake reader did not start";
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // The placement of one shard through a reader registered under `host`
  // and the fake's port (without scheme unless `scheme`).
  std::optional<std::vector<grpc::ShardLocalCacheInfo>> place(const std::string& bucket,
                                                              const std::string& host = "127.0.0.1",
                                                              const std::string& scheme = "") {
    config::MetaServiceConfig cfg;
    cfg.s3.bucket = bucket;
    auto time = rt::TimeSource::system();
    // The callback captures the fixture, so the clients use the same loop that runs the coroutines
    // below.
    auto clients = std::make_shared<grpc::reader::GrpcReaderClientFactory>(
        [this]() -> boost::asio::io_context& { return loop.io(); },
        shard_cache::allocation::reader_client_options(cfg));
    auto manager = shard_cache::manager::ShardCacheManager::create(cfg, time);
    auto pool = reader_pool::ReaderPool::create(cfg, manager, time, clients);
    // Shard 7 of index (1, 1) has empty start and end keys; its epoch and seq take the helper's
    // default of 1.
    loop.run(manager->handle_full_sync({index_info(1, 1)}, {shard(1, 1, 7, "", "")}));
    loop.run(pool->handle_heartbeat(beat(scheme + host + ":" + std::to_string(port_), {}, "engine:1")));
    // Table 1, index 1, no key ranges and a limit of 0.
    grpc::GetShardLocalCacheRequest req{1, 1, {}, 0};
    return loop.run(manager->get_shard_local_cache(req, *pool));
  }

  static nusk::testing::PythonFakeNodes* fake_;
  static int port_;
  rt::testing::TestLoop loop;
};
nusk::testing::PythonFakeNodes* ReaderOverGrpc::fake_ = nullptr;
int ReaderOverGrpc::port_ = 0;

TEST_F(ReaderOverGrpc, AnAcceptedWarmupPlacesTheShard) {
  log::CaptureSink sink;
  auto got = place("bkt");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).shard, (grpc::ShardManifestHeader{7, "", "", 1, 1}));
  EXPECT_EQ(got->at(0).sorvel_server_addrs, std::vector<std::string>{"engine:1"});
  EXPECT_TRUE(sink.contains("Warmup successful, shard_id=7"));
}

TEST_F(ReaderOverGrpc, AReaderUnderAHostNameIsDialledThere) {
  for (std::string scheme : {"", "http://"}) {
    log::CaptureSink sink;
    auto got = place("bkt", "localhost", scheme);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u) << scheme;
    EXPECT_TRUE(
        sink.contains("Warmup successful, shard_id=7, addr=" + scheme + "localhost:" + std::to_string(port_)))
        << scheme;
  }
}

TEST_F(ReaderOverGrpc, ARefusedWarmupIsTriedThreeTimesAndLeavesTheShardOut) {
  log::CaptureSink sink;
  auto got = place("full");  // the fake answers status 5 "cache full"
  ASSERT_TRUE(got);
  // A refused warm-up does not fail the query: the result is present but holds no shard.
  EXPECT_TRUE(got->empty());
  auto lines = sink.messages(shard_cache::allocation::kTarget);
  // Each failed try logs one line with the node's own message, so the count of lines is the count
  // of tries.
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("err=Warmup failed, err=cache full") != l.npos; }),
            3);
}

}  // namespace
}  // namespace nusk::meta::reader
