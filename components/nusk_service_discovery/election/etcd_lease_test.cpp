#include "components/nusk_service_discovery/election/etcd_lease.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "components/nusk_service_discovery/testing.hpp"
#include "platform/etcd/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/testing.hpp"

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
    auto resp = loop_.run(client_->range(r));
    return resp && !resp->kvs.empty();
  }

  // Runs the loop (real time, bounded) until the task has ended by itself.
  bool ends(const rt::TaskHandle<void>& task) {
    return loop_.run_until([&] { return task.is_finished(); });
  }

  // Runs the loop (real time, bounded) until the keep-alive is parked on its
  // tick number `k` (etcd's answer to the cycle before has come).
  bool parked_on_tick(int k) {
    return loop_.run_until([&] { return time_->next_deadline() == t0_ + k * kPeriod; });
  }

  static constexpr Nanos kPeriod = Nanos(3'333'333'333);  // a third of 10 s
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>();
  const MonoTime t0_ = time_->mono_now();
  const WallTime w0_ = time_->wall_now();
  std::string prefix_;
};

TEST_F(EtcdLeaseTest, GrantKeepAliveAndCloseRevokesTheLease) {
  EtcdLease lease(client_, time_);
  EXPECT_TRUE(lease.is_expired());
  EXPECT_EQ(lease.id(), 0);

  testing::LogCapture log;
  ASSERT_TRUE(loop_.run(lease.grant(10)));
  ASSERT_NE(lease.id(), 0);
  EXPECT_FALSE(lease.is_expired());
  EXPECT_EQ(lease.expire_at(), w0_ + 10s);
  etcd::PutRequest put;
  put.key = prefix_ + "owned";
  put.lease = lease.id();
  ASSERT_TRUE(loop_.run(client_->put(put)));

  // Two cycles at once (the first tick is due at the start), then one per
  // period; each answer moves the expiry to its send time plus etcd's TTL.
  // Over 1.5 TTLs only the renewals keep the lease from lapsing locally.
  auto task = rt::spawn(loop_.executor(), keep_alive_of(lease));
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(parked_on_tick(k)) << k;
    EXPECT_EQ(lease.expire_at(), w0_ + (k - 1) * kPeriod + 10s) << k;
    time_->advance(kPeriod);
  }
  ASSERT_TRUE(parked_on_tick(5));
  time_->advance(15s - 4 * kPeriod);
  loop_.settle();
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(lease.is_expired());
  EXPECT_GT(lease.expire_at(), time_->wall_now() + 5s);
  task.abort();
  EXPECT_TRUE(ends(task));

  loop_.run(lease.close());
  EXPECT_TRUE(lease.is_expired());
  EXPECT_FALSE(key_exists(put.key));
  loop_.run(lease.close());  // a second close revokes again, silently

  const std::string& text = log.text();
  EXPECT_NE(text.find(fmt::format("lease granted, lease-id={}, lease-timeout=10", lease.id())),
            std::string::npos);
  EXPECT_NE(text.find("keep_alive started, interval=3.333333333s"), std::string::npos);
  EXPECT_NE(text.find("keep_alive stopped"), std::string::npos);
  EXPECT_EQ(text.find("revoke lease failed"), std::string::npos);
  EXPECT_EQ(text.find("lease expired"), std::string::npos);
}

TEST_F(EtcdLeaseTest, WallClockPastTheExpiryEndsTheKeepAlive) {
  EtcdLease lease(client_, time_);
  ASSERT_TRUE(loop_.run(lease.grant(10)));
  testing::LogCapture log;
  auto task = rt::spawn(loop_.executor(), keep_alive_of(lease));
  ASSERT_TRUE(parked_on_tick(1));
  time_->set_wall(time_->wall_now() + 11s);
  loop_.settle();
  EXPECT_FALSE(task.is_finished());  // seen at the next cycle only
  time_->advance(kPeriod);
  EXPECT_TRUE(ends(task));
  EXPECT_TRUE(lease.is_expired());
  EXPECT_TRUE(log.has(fmt::format("lease expired, lease-id={}", lease.id())));
  EXPECT_TRUE(log.has("keep_alive stopped"));
  loop_.run(lease.close());
}

TEST_F(EtcdLeaseTest, LeaseGoneAtTheServerLapsesLocallyAtItsExpiry) {
  EtcdLease lease(client_, time_);
  ASSERT_TRUE(loop_.run(lease.grant(10)));
  // Revoked behind the handle's back: renewals are answered with TTL 0,
  // which leaves the expiry where the grant put it.
  ASSERT_TRUE(loop_.run(client_->lease_revoke(lease.id())));
  WallTime expiry = lease.expire_at();
  testing::LogCapture log;
  auto task = rt::spawn(loop_.executor(), keep_alive_of(lease));
  // The cycle at 3 periods (9.999999999 s) still finds the lease live; the
  // one at 4 periods ends the keep-alive.
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(parked_on_tick(k)) << k;
    loop_.settle();
    EXPECT_FALSE(task.is_finished());
    time_->advance(kPeriod);
  }
  EXPECT_TRUE(ends(task));
  EXPECT_EQ(lease.expire_at(), expiry);
  EXPECT_GE(time_->wall_now(), expiry);
  EXPECT_TRUE(log.has(fmt::format("lease expired, lease-id={}", lease.id())));
}

TEST_F(EtcdLeaseTest, ExpiryBoundaryAndUnreachableServer) {
  // The lease counts as live at exactly its expiry and as expired just after.
  EtcdLease probe(client_, time_);
  ASSERT_TRUE(loop_.run(probe.grant(10)));
  time_->set_wall(w0_ + 10s);
  EXPECT_FALSE(probe.is_expired());
  time_->set_wall(w0_ + 10s + 1ns);
  EXPECT_TRUE(probe.is_expired());
  loop_.run(probe.close());

  // A lease whose server cannot be reached: the grant fails and leaves it new;
  // close sends nothing and reports nothing.
  auto ch = platform::grpc::Channel::create(loop_.io(), "127.0.0.1:1");
  auto down = std::make_shared<etcd::Client>(*ch, "127.0.0.1:1");
  EtcdLease orphan(down, time_);
  testing::LogCapture log;
  EXPECT_FALSE(loop_.run(orphan.grant(10)));
  EXPECT_EQ(orphan.id(), 0);
  EXPECT_TRUE(orphan.is_expired());
  loop_.run(orphan.close());
  EXPECT_EQ(log.text().find("lease"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace nusk::service_discovery::election
