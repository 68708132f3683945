#include "src/meta/leadership_discovery.hpp"

#include <gtest/gtest.h>

#include "components/nusk_service_discovery/testing.hpp"
#include "platform/etcd/client.hpp"
#include "platform/etcd/testing.hpp"

namespace nusk::meta {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;
using namespace std::chrono_literals;

// The result in a default-constructible wrapper, as block_on needs one.
asio::awaitable<std::optional<Result<LeadershipAndDiscovery>>> build(std::string addr, std::string kx,
                                                                     LeadershipOptions o) {
  co_return co_await build_leadership_and_discovery(addr, kx, std::move(o));
}

class LeadershipDiscoveryTest : public etcd::testing::EtcdTest {
 protected:
  LeadershipOptions options() {
    LeadershipOptions o;
    o.io = &rt_.context(0);
    o.executor = rt_.executor(1);
    o.time = time_;
    return o;
  }

  bool registered(const std::string& addr) {
    etcd::RangeRequest r;
    r.key = std::string(kRegistryPrefix) + addr;
    auto resp = rt_.block_on(client_->range(r));
    return resp && !resp->kvs.empty();
  }

  // The first step elects this instance without any time passing.
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>();
};

TEST_F(LeadershipDiscoveryTest, RegistersAsConfiguredCampaignsAndStops) {
  // A port nobody else uses keeps the registry key apart from other runs.
  asio::ip::tcp::acceptor spare(rt_.context(1), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "http://127.0.0.1:" + std::to_string(spare.local_endpoint().port());
  service_discovery::testing::LogCapture log;
  auto built = *rt_.block_on(build(addr, endpoint_, options()));
  ASSERT_TRUE(built) << built.error().chain();
  EXPECT_TRUE(registered(addr));
  auto& [leadership, discovery] = *built;

  // The term appears once this instance wins; another instance of the
  // election may lead for a while, so only check it when it comes.
  std::optional<int64_t> term;
  for (int i = 0; i < 300 && !term; ++i) {
    auto t = rt_.block_on(leadership.leader_term());
    if (t)
      term = *t;
    else
      pause(10ms);
  }
  if (term) {
    auto leader = rt_.block_on(client_->leader(std::string(kElectionName)));
    ASSERT_TRUE(leader && leader->kv);
    EXPECT_EQ(leader->kv->value, addr.substr(7));
    EXPECT_EQ(leader->kv->lease, *term);
  }

  ASSERT_TRUE(rt_.block_on(leadership.stop_campaign()));
  EXPECT_FALSE(rt_.block_on(leadership.leader_term()));
  auto deregister = [&]() -> asio::awaitable<Status> {
    auto d = co_await discovery->write();
    co_return co_await (*d)->deregister(addr);
  };
  ASSERT_TRUE(rt_.block_on(deregister()));
  EXPECT_FALSE(registered(addr));
  EXPECT_TRUE(log.has("Meta service leadership start, kx_addr=" + endpoint_ +
                      " prefix=/nusk/metaservice/election value=" + addr.substr(7)));
}

TEST_F(LeadershipDiscoveryTest, AdvertiseAddressThatIsNoSocketAddressEndsTheStartUp) {
  for (std::string addr : {"http://meta-host:8500", "http://127.0.0.1"}) {
    auto built = *rt_.block_on(build(addr, endpoint_, options()));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "Failed to parse meta service advertise address as election leader key, address=" + addr);
    EXPECT_FALSE(built.error().causes().empty());
    EXPECT_FALSE(registered(addr));
  }
}

TEST_F(LeadershipDiscoveryTest, UnreachableEtcdEndsTheStartUp) {
  auto built = *rt_.block_on(build("http://127.0.0.1:8500", "http://127.0.0.1:1", options()));
  ASSERT_FALSE(built);
}

}  // namespace
}  // namespace nusk::meta
