#include "src/meta/server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "platform/etcd/testing.hpp"
#include "platform/log/log.hpp"
#include "platform/mysql/testing.hpp"
#include "src/testing/python_fake_nodes.hpp"

namespace nusk::meta {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;
constexpr std::string_view kServerLog = "nusk::meta::server";

TEST(StatusListenAddr, PrefixRuleAndRefusals) {
  struct Case {
    std::string status_addr;
    std::optional<std::string> listens;  // none: no status port
    bool error = false;
  };
  std::vector<Case> cases = {
      {"", std::nullopt},
      {"http://0.0.0.0:9000", "0.0.0.0:9000"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"0.0.0.0:9000", "127.0.0.1:8501"},  // without the prefix the address is not used
      {"https://10.0.0.1:9000", "127.0.0.1:8501"},
      {"http://localhost:9000", std::nullopt, true},
      {"http://", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_addr);
    auto r = status_listen_addr(c.status_addr);
    ASSERT_EQ(!r, c.error);
    if (c.error) {
      EXPECT_NE(r.error().chain().find("invalid status_addr"), std::string::npos);
      continue;
    }
    ASSERT_EQ(r->has_value(), c.listens.has_value());
    if (*r) {
      EXPECT_EQ((*r)->to_string(), *c.listens);
    }
  }
}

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
    auto resp = loop_.run(client_->range(r));
    return resp && !resp->kvs.empty();
  }

  // Runs the grpcio client script with `action`; its standard output.
  std::string client(const MetaServiceServer& server, const std::string& worker, int64_t table_id,
                     const std::string& action) {
    auto ep = [](const asio::ip::tcp::endpoint& e) {
      return e.address().to_string() + ":" + std::to_string(e.port());
    };
    std::string cmd = std::string("/usr/bin/python3 ") + NUSK_SERVER_TEST_CLIENT + " " + NUSK_PROTO_DIR +
                      " " + ep(*server.grpc_endpoint()) + " " + ep(*server.status_endpoint()) + " " + worker +
                      " " + std::to_string(table_id) + " " + action;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  }

  bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
  }

  // The service's own threads (Runtime::global), on which the binary builds,
  // starts and stops it: its etcd connection and campaign live where it is
  // built, and run on while a blocking client calls it. The test's own etcd
  // reads go through loop_.
  rt::Runtime service_{2};
  asio::ip::tcp::acceptor advertised_{loop_.io(), {asio::ip::make_address("127.0.0.1"), 0}};
  config::MetaServiceConfig config_;
};

// A port that is taken fails the build before the campaign and the
// registration: nothing is left in etcd and no term was sought.
TEST_F(ServerStart, ATakenPortFailsTheBuildBeforeRegistering) {
  asio::ip::tcp::acceptor taken(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(taken.local_endpoint().port());
  for (bool status : {false, true}) {
    SCOPED_TRACE(status ? "status port" : "gRPC port");
    config_.addr = status ? "http://127.0.0.1:0" : "http://127.0.0.1:" + port;
    config_.status_addr = status ? "http://127.0.0.1:" + port : "";
    log::CaptureSink log;
    auto created = *service_.block_on(create(config_));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().chain().find("Address already in use"), std::string::npos)
        << created.error().chain();
    EXPECT_FALSE(registered());
    EXPECT_FALSE(log.contains("Meta service leadership start"));
  }
}

// The same configuration started twice: the second copy cannot bind and
// ends, and the first keeps its registration and keeps serving.
TEST_F(ServerStart, ASecondCopyLeavesTheFirstRegistered) {
  asio::ip::tcp::acceptor probe(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  config_.addr = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto created = *service_.block_on(create(config_));
  ASSERT_TRUE(created) << created.error().chain();
  auto first = std::move(*created);
  auto [tx, rx] = rt::oneshot<>();
  ASSERT_TRUE(service_.block_on(first->start(std::move(rx))));
  ASSERT_TRUE(registered());

  auto again = *service_.block_on(create(config_));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().chain().find("Address already in use"), std::string::npos) << again.error().chain();
  EXPECT_TRUE(registered());
  asio::ip::tcp::socket s(loop_.io());
  boost::system::error_code ec;
  s.connect(*first->grpc_endpoint(), ec);
  EXPECT_FALSE(ec) << ec.message();
  s.close();

  tx.send();
  ASSERT_TRUE(service_.block_on(first->stop()));
  EXPECT_FALSE(registered());
}

// The whole road once: build, start, CreateIndex and DropIndex from an
// independent gRPC client, the operator command on the status port reaching
// the core, the stop in its order.
TEST_F(ServerStart, ServesTheMethodsAndStopsInOrder) {
  // An etcd of its own: no other instance holds the leadership that index
  // creation needs.
  etcd::testing::PrivateEtcd private_etcd;
  ASSERT_TRUE(private_etcd.start());
  config_.kx_addr = private_etcd.endpoint();
  auto connected = loop_.run(etcd::Client::connect(loop_.io(), private_etcd.endpoint()));
  ASSERT_TRUE(connected) << connected.error().message();
  client_ = *connected;
  nusk::testing::PythonFakeNodes worker;
  ASSERT_NE(worker.port(), 0);
  config_.addr = "http://127.0.0.1:0";
  config_.status_addr = "http://127.0.0.1:0";
  // A table of this run only: the database outlives the test.
  const int64_t table_id = int64_t(std::random_device{}() % 1'000'000'000) + 1'000'000;
  log::CaptureSink log;

  auto created = *service_.block_on(create(config_));
  ASSERT_TRUE(created) << created.error().chain();
  auto server = std::move(*created);
  auto [tx, rx] = rt::oneshot<>();
  auto started = service_.block_on(server->start(std::move(rx)));
  ASSERT_TRUE(started) << started.error().chain();
  ASSERT_TRUE(server->grpc_endpoint());
  ASSERT_TRUE(server->status_endpoint());
  // The campaign runs in the background.
  for (int i = 0; i < 150 && !service_.block_on(server->deps().leadership->leader_term()); ++i)
    pause(std::chrono::milliseconds(100));
  ASSERT_TRUE(service_.block_on(server->deps().leadership->leader_term()));

  std::string out = client(*server, worker.url(), table_id, "create");
  EXPECT_TRUE(contains(out, R"("heartbeat": 0)")) << out;
  EXPECT_TRUE(contains(out, R"("create": [0, ""])")) << out;
  EXPECT_TRUE(contains(out, R"("create_again": [0, "create_index: already created CreateIndexRequest {)"))
      << out;
  EXPECT_TRUE(contains(out, R"("progress": [12, "not yet implemented"])")) << out;
  EXPECT_TRUE(contains(out, R"("compact_range": [200, "error_code: )")) << out;
  out = client(*server, worker.url(), table_id, "drop");
  EXPECT_TRUE(contains(out, R"("drop": [0, ""])")) << out;

  tx.send();
  auto stopped = service_.block_on(server->stop());
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_FALSE(registered());
  std::vector<std::string> lines = log.messages(kServerLog);
  std::vector<std::string> expected{"Meta service is starting...",
                                    "Meta service started successfully",
                                    "MetaServiceServer is stopping...",
                                    "Grpc server is stopping...",
                                    "Grpc server stopped successfully",
                                    "StatusService stopped successfully",
                                    "MetaService stopped successfully",
                                    "Service discovery deregistered successfully",
                                    "Zemra connection pools stopped successfully",
                                    "MetaServiceServer stopped successfully..."};
  auto at = lines.begin();
  for (const std::string& line : expected) {
    at = std::find(at, lines.end(), line);
    EXPECT_NE(at, lines.end()) << "missing or out of order: " << line;
  }
}

TEST_F(ServerStart, AnUnparsableStatusAddressFailsTheBuild) {
  config_.status_addr = "http://localhost:8501";
  auto created = *service_.block_on(create(config_));
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().chain().find("invalid status_addr \"http://localhost:8501\""), std::string::npos)
      << created.error().chain();
  EXPECT_FALSE(registered());
}

// With etcd gone the campaign's stop fails: the deregistration is still
// tried and the pools still stop, and the first error is returned.
TEST_F(ServerStart, AFailedCampaignStopDoesNotSkipTheRest) {
  etcd::testing::PrivateEtcd private_etcd;
  ASSERT_TRUE(private_etcd.start());
  config_.kx_addr = private_etcd.endpoint();
  config_.addr = "http://127.0.0.1:0";
  log::CaptureSink log;
  auto created = *service_.block_on(create(config_));
  ASSERT_TRUE(created) << created.error().chain();
  auto server = std::move(*created);
  auto [tx, rx] = rt::oneshot<>();
  ASSERT_TRUE(service_.block_on(server->start(std::move(rx))));
  private_etcd.stop();
  tx.send();
  auto stopped = service_.block_on(server->stop());
  ASSERT_FALSE(stopped);
  bool campaign = false, deregister = false;
  for (const std::string& m : log.messages(kServerLog)) {
    campaign = campaign || m.starts_with("stop_campaign err=");
    deregister = deregister || m.starts_with("deregister ");
  }
  EXPECT_TRUE(campaign);
  EXPECT_TRUE(deregister);
  EXPECT_TRUE(log.contains("Zemra connection pools stopped successfully"));
  EXPECT_FALSE(log.contains("MetaServiceServer stopped successfully..."));
}

}  // namespace
}  // namespace nusk::meta
