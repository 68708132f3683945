#include "src/meta/server.hpp"

#include <gtest/gtest.h>

#include "platform/etcd/testing.hpp"
#include "platform/log/log.hpp"
#include "platform/mysql/testing.hpp"

namespace nusk::meta {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;

// The result in a default-constructible wrapper, as block_on needs one.
rt::awaitable<std::optional<Result<std::unique_ptr<MetaServiceServer>>>> create(config::MetaServiceConfig c) {
  co_return co_await MetaServiceServer::create(std::move(c));
}

class ServerStart : public etcd::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto url = mysql::testing::server_url();
    if (!url) GTEST_SKIP() << "NUSK_TEST_MYSQL_URL is not set";
    config_.zemra_servers = {*url};
    config_.kx_addr = endpoint_;
    // Ports nobody else uses keep the registry key apart from other runs.
    config_.advertise_addr = "http://127.0.0.1:" + std::to_string(advertised_.local_endpoint().port());
  }

  bool registered() {
    etcd::RangeRequest r;
    r.key = std::string(kRegistryPrefix) + config_.advertise_addr;
    auto resp = rt_.block_on(client_->range(r));
    return resp && !resp->kvs.empty();
  }

  asio::ip::tcp::acceptor advertised_{rt_.context(1), {asio::ip::make_address("127.0.0.1"), 0}};
  config::MetaServiceConfig config_;
};

// A second instance whose gRPC port is taken: the start fails, and the
// registration (a key without a lease) must not stay behind in etcd.
TEST_F(ServerStart, AFailedStartStopsTheCampaignAndDeregisters) {
  asio::ip::tcp::acceptor taken(rt_.context(1), {asio::ip::make_address("127.0.0.1"), 0});
  config_.addr = "http://127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  log::CaptureSink log;

  auto created = *rt_.block_on(create(config_));
  ASSERT_TRUE(created) << created.error().chain();
  auto server = std::move(*created);
  EXPECT_TRUE(registered());

  auto [tx, rx] = rt::oneshot<>();
  auto started = rt_.block_on(server->start(std::move(rx)));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().chain().find("Address already in use"), std::string::npos)
      << started.error().chain();
  EXPECT_FALSE(registered());
  EXPECT_FALSE(rt_.block_on(server->deps().leadership->leader_term()));
  EXPECT_TRUE(log.contains("Service discovery deregistered successfully"));
}

}  // namespace
}  // namespace nusk::meta
