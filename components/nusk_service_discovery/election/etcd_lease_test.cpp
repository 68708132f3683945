#include "components/nusk_service_discovery/election/etcd_lease.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "components/nusk_service_discovery/testing.hpp"
#include "platform/etcd/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace nusk::service_discovery::election {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;
using namespace std::chrono_literals;

asio::awaitable<void> keep_alive_of(EtcdLease lease) { co_await lease.keep_alive(); }

class EtcdLeaseTest : public etcd::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    prefix_ = etcd::testing::unique_prefix("lease");
  }

  bool key_exists(const std::string& key) {
    etcd::RangeRequest r;
    r.key = key;
    auto resp = rt_.block_on(client_->range(r));
    return resp && !resp->kvs.empty();
  }

  // Waits (real time, bounded) until the task has ended by itself.
  bool ends_within(const rt::TaskHandle<void>& task, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (task.is_finished()) return true;
      pause(10ms);
    }
    return task.is_finished();
  }

  std::string prefix_;
};

TEST_F(EtcdLeaseTest, GrantKeepAliveAndCloseRevokesTheLease) {
  auto time = std::make_shared<testing::FastTime>(10);  // 10 s pass in 1 s
  EtcdLease lease(client_, time);
  EXPECT_TRUE(lease.is_expired());
  EXPECT_EQ(lease.id(), 0);

  testing::LogCapture log;
  ASSERT_TRUE(rt_.block_on(lease.grant(10)));
  ASSERT_NE(lease.id(), 0);
  EXPECT_FALSE(lease.is_expired());
  etcd::PutRequest put;
  put.key = prefix_ + "owned";
  put.lease = lease.id();
  ASSERT_TRUE(rt_.block_on(client_->put(put)));

  // Run it for 1.5 local TTLs: only the renewals keep the lease from lapsing.
  auto task = rt::spawn(rt_.executor(1), keep_alive_of(lease));
  pause(1500ms);
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(lease.is_expired());
  EXPECT_GT(lease.expire_at(), time->wall_now() + 5s);
  task.abort();
  EXPECT_TRUE(ends_within(task, 2000ms));

  rt_.block_on(lease.close());
  EXPECT_TRUE(lease.is_expired());
  EXPECT_FALSE(key_exists(put.key));
  rt_.block_on(lease.close());  // a second close revokes again, silently

  const std::string& text = log.text();
  EXPECT_NE(text.find(fmt::format("lease granted, lease-id={}, lease-timeout=10", lease.id())),
            std::string::npos);
  EXPECT_NE(text.find("keep_alive started, interval=3.333333333s"), std::string::npos);
  EXPECT_NE(text.find("keep_alive stopped"), std::string::npos);
  EXPECT_EQ(text.find("revoke lease failed"), std::string::npos);
  EXPECT_EQ(text.find("lease expired"), std::string::npos);
}

TEST_F(EtcdLeaseTest, WallClockPastTheExpiryEndsTheKeepAlive) {
  auto time = std::make_shared<testing::FastTime>(10);
  EtcdLease lease(client_, time);
  ASSERT_TRUE(rt_.block_on(lease.grant(10)));
  testing::LogCapture log;
  auto task = rt::spawn(rt_.executor(1), keep_alive_of(lease));
  pause(100ms);
  time->shift_wall(11s);
  EXPECT_TRUE(ends_within(task, 2000ms));
  EXPECT_TRUE(lease.is_expired());
  EXPECT_TRUE(log.has(fmt::format("lease expired, lease-id={}", lease.id())));
  EXPECT_TRUE(log.has("keep_alive stopped"));
  rt_.block_on(lease.close());
}

TEST_F(EtcdLeaseTest, LeaseGoneAtTheServerLapsesLocallyAtItsExpiry) {
  auto time = std::make_shared<testing::FastTime>(10);
  EtcdLease lease(client_, time);
  ASSERT_TRUE(rt_.block_on(lease.grant(10)));
  // Revoked behind the handle's back: renewals are answered with TTL 0,
  // which leaves the expiry where the grant put it.
  ASSERT_TRUE(rt_.block_on(client_->lease_revoke(lease.id())));
  WallTime expiry = lease.expire_at();
  testing::LogCapture log;
  auto task = rt::spawn(rt_.executor(1), keep_alive_of(lease));
  EXPECT_TRUE(ends_within(task, 3000ms));
  EXPECT_EQ(lease.expire_at(), expiry);
  EXPECT_GE(time->wall_now(), expiry);
  EXPECT_TRUE(log.has(fmt::format("lease expired, lease-id={}", lease.id())));
}

TEST_F(EtcdLeaseTest, ExpiryBoundaryAndUnreachableServer) {
  auto time = std::make_shared<testing::FastTime>(1);
  EtcdLease lease(client_, time);
  ASSERT_TRUE(rt_.block_on(lease.grant(10)));
  // The lease counts as live at exactly its expiry and as expired just after.
  auto frozen = std::make_shared<testing::FastTime>(0);
  EtcdLease probe(client_, frozen);
  ASSERT_TRUE(rt_.block_on(probe.grant(10)));
  frozen->shift_wall(10s);
  EXPECT_FALSE(probe.is_expired());
  frozen->shift_wall(1ns);
  EXPECT_TRUE(probe.is_expired());
  rt_.block_on(probe.close());
  rt_.block_on(lease.close());

  // A lease whose server cannot be reached: the grant fails and leaves it new;
  // close sends nothing and reports nothing.
  auto ch = platform::grpc::Channel::create(rt_.context(0), "127.0.0.1:1");
  auto down = std::make_shared<etcd::Client>(*ch, "127.0.0.1:1");
  EtcdLease orphan(down, time);
  testing::LogCapture log;
  EXPECT_FALSE(rt_.block_on(orphan.grant(10)));
  EXPECT_EQ(orphan.id(), 0);
  EXPECT_TRUE(orphan.is_expired());
  rt_.block_on(orphan.close());
  EXPECT_EQ(log.text().find("lease"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace nusk::service_discovery::election
