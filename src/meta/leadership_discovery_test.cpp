#include "src/meta/leadership_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "components/nusk_service_discovery/election/etcd_client.hpp"
#include "components/nusk_service_discovery/testing.hpp"
#include "platform/etcd/client.hpp"
#include "platform/etcd/testing.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::meta {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;
using namespace std::chrono_literals;

// The result in a default-constructible wrapper, as co_spawn needs one.
asio::awaitable<std::optional<Result<LeadershipAndDiscovery>>> build(std::string addr, std::string kx,
                                                                     LeadershipOptions o) {
  co_return co_await build_leadership_and_discovery(addr, kx, std::move(o));
}

// The election name is fixed, so every instance that runs against the shared
// test etcd (other tests, the end-to-end suite) campaigns in the same
// election: these tests bring an etcd of their own, where nobody else leads.
class LeadershipDiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new etcd::testing::PrivateEtcd();
    started_ = etcd_->start();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  void SetUp() override {
    if (!started_) {
      // Under scripts/test (NUSK_TEST_REQUIRE_SERVICES=1) that is a failure.
      const char* req = std::getenv("NUSK_TEST_REQUIRE_SERVICES");
      if (req && std::string(req) == "1") FAIL() << "the private etcd did not start";
      GTEST_SKIP() << "no etcd to start";
    }
    endpoint_ = etcd_->endpoint();
    auto c = loop_.run(etcd::Client::connect(loop_.io(), endpoint_));
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }

  LeadershipOptions options() {
    LeadershipOptions o;
    o.io = &loop_.io();
    o.executor = loop_.executor();
    o.time = time_;
    return o;
  }

  bool registered(const std::string& addr) {
    etcd::RangeRequest r;
    r.key = std::string(kRegistryPrefix) + addr;
    auto resp = loop_.run(client_->range(r));
    return resp && !resp->kvs.empty();
  }

  void pause(std::chrono::milliseconds d) { loop_.run(etcd::testing::real_pause(d)); }

  static etcd::testing::PrivateEtcd* etcd_;
  static bool started_;
  rt::testing::TestLoop loop_;
  std::string endpoint_;
  std::shared_ptr<etcd::Client> client_;
  // The first step elects this instance without any time passing.
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>();
};
etcd::testing::PrivateEtcd* LeadershipDiscoveryTest::etcd_ = nullptr;
bool LeadershipDiscoveryTest::started_ = false;

TEST_F(LeadershipDiscoveryTest, RegistersAsConfiguredCampaignsAndStops) {
  // A port nobody else uses keeps the registry key apart from other runs.
  asio::ip::tcp::acceptor spare(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "http://127.0.0.1:" + std::to_string(spare.local_endpoint().port());
  service_discovery::testing::LogCapture log;
  auto built = *loop_.run(build(addr, endpoint_, options()));
  ASSERT_TRUE(built) << built.error().chain();
  EXPECT_TRUE(registered(addr));
  auto& [leadership, discovery] = *built;

  // Nobody else campaigns here: this instance wins, and its term is its lease.
  std::optional<int64_t> term;
  ASSERT_TRUE(loop_.run_until(
      [&] {
        auto t = loop_.run(leadership.leader_term());
        if (t) term = *t;
        return t.has_value();
      },
      5000ms));
  auto leader = loop_.run(client_->leader(std::string(kElectionName)));
  ASSERT_TRUE(leader && leader->kv);
  EXPECT_EQ(leader->kv->value, addr.substr(7));
  EXPECT_EQ(leader->kv->lease, *term);

  ASSERT_TRUE(loop_.run(leadership.stop_campaign()));
  EXPECT_FALSE(loop_.run(leadership.leader_term()));
  auto deregister = [&]() -> asio::awaitable<Status> {
    auto d = co_await discovery->write();
    co_return co_await (*d)->deregister(addr);
  };
  ASSERT_TRUE(loop_.run(deregister()));
  EXPECT_FALSE(registered(addr));
  EXPECT_TRUE(log.has("Meta service leadership start, kx_addr=" + endpoint_ +
                      " prefix=/nusk/metaservice/election value=" + addr.substr(7)));
}

// The campaign runs on the etcd connection's thread. A standby's Campaign
// waits there for as long as another instance leads; the connection must
// go on serving the registration and every other request meanwhile.
TEST_F(LeadershipDiscoveryTest, StandbyCampaignLeavesTheConnectionFree) {
  namespace sd = service_discovery;
  asio::ip::tcp::acceptor spare(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor rival_port(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "http://127.0.0.1:" + std::to_string(spare.local_endpoint().port());
  const std::string rival_value = "127.0.0.1:" + std::to_string(rival_port.local_endpoint().port());
  // The rival leads first (on the real time: it keeps no lease alive, and
  // etcd lets it lapse after one TTL, long after this test).
  auto rival = std::make_shared<sd::election::EtcdElectionClient>(
      rival_value, std::string(kElectionName),
      std::make_shared<rt::RwLock<sd::election::EtcdElectionClient::LeaseSlot>>(), client_,
      rt::TimeSource::system());
  auto rival_step = rt::spawn(loop_.executor(), rival->campaign(kCampaignTtlSeconds));
  if (!loop_.run_until([&] { return rival_step.is_finished(); }, 5000ms)) {
    rival_step.abort();
    FAIL() << "the rival did not win an election that nobody else leads";
  }
  auto won = loop_.run(rival_step.join());
  ASSERT_TRUE(won && *won && **won);
  etcd::PutRequest put;
  put.key = std::string(kRegistryPrefix) + rival_value;
  ASSERT_TRUE(loop_.run(client_->put(put)));

  auto built = *loop_.run(build(addr, endpoint_, options()));
  ASSERT_TRUE(built) << built.error().chain();
  auto& [leadership, discovery] = *built;
  EXPECT_TRUE(registered(addr));
  // The Campaign waits behind the rival; Leader on the same connection is
  // answered meanwhile.
  auto peers = [&]() -> asio::awaitable<Result<sd::discovery::AllPeers>> {
    auto d = co_await discovery->read();
    co_return co_await (*d)->get_all_peers();
  };
  for (int i = 0; i < 3; ++i) {
    auto all = loop_.run(peers());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->leader, rival_value);
    EXPECT_NE(std::find(all->peers.begin(), all->peers.end(), addr), all->peers.end());
    EXPECT_FALSE(loop_.run(leadership.leader_term()));
    pause(50ms);
  }
  // Once the rival resigns the standby's Campaign is answered.
  ASSERT_TRUE(loop_.run(rival->resign()));
  EXPECT_TRUE(loop_.run_until([&] { return bool(loop_.run(leadership.leader_term())); }, 5000ms));

  ASSERT_TRUE(loop_.run(leadership.stop_campaign()));
  auto deregister = [&]() -> asio::awaitable<Status> {
    auto d = co_await discovery->write();
    co_return co_await (*d)->deregister(addr);
  };
  ASSERT_TRUE(loop_.run(deregister()));
  etcd::DeleteRangeRequest del;
  del.key = put.key;
  EXPECT_TRUE(loop_.run(client_->delete_range(del)));
}

TEST_F(LeadershipDiscoveryTest, AdvertiseAddressThatIsNoSocketAddressEndsTheStartUp) {
  for (std::string addr : {"http://meta-host:8500", "http://127.0.0.1"}) {
    auto built = *loop_.run(build(addr, endpoint_, options()));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "Failed to parse meta service advertise address as election leader key, address=" + addr);
    EXPECT_FALSE(built.error().causes().empty());
    EXPECT_FALSE(registered(addr));
  }
}

TEST_F(LeadershipDiscoveryTest, UnreachableEtcdEndsTheStartUp) {
  auto built = *loop_.run(build("http://127.0.0.1:8500", "http://127.0.0.1:1", options()));
  ASSERT_FALSE(built);
}

}  // namespace
}  // namespace nusk::meta
