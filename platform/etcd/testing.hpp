#pragma once
// Test helpers: the etcd endpoint of the test harness and unique key names.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "platform/etcd/client.hpp"
#include "platform/runtime/runtime.hpp"

namespace nusk::platform::etcd::testing {

// NUSK_TEST_ETCD_ENDPOINT, or nothing (the caller skips) when no etcd was
// started; with NUSK_TEST_REQUIRE_SERVICES=1 a missing etcd fails the test.
inline std::optional<std::string> endpoint() {
  const char* ep = std::getenv("NUSK_TEST_ETCD_ENDPOINT");
  if (ep && *ep) return std::string(ep);
  const char* req = std::getenv("NUSK_TEST_REQUIRE_SERVICES");
  if (req && std::string(req) == "1") ADD_FAILURE() << "NUSK_TEST_ETCD_ENDPOINT is not set";
  return std::nullopt;
}

// A key prefix no other test run uses: "/nusk-test/<tag>/<random>/".
inline std::string unique_prefix(const std::string& tag) {
  std::random_device rd;
  auto n =
      (uint64_t(rd()) << 32) ^ rd() ^ uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  return "/nusk-test/" + tag + "/" + std::to_string(n) + "/";
}

// A real-time pause (for waiting on what another task or etcd does).
inline boost::asio::awaitable<void> real_pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// A runtime of two io threads and a client of the test etcd, whose
// connection lives on the first; skips the test when there is no etcd.
class EtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ep = endpoint();
    if (!ep) GTEST_SKIP() << "no etcd (NUSK_TEST_ETCD_ENDPOINT)";
    endpoint_ = *ep;
    auto c = rt_.block_on(Client::connect(rt_.context(0), endpoint_));
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }

  void pause(std::chrono::milliseconds d) { rt_.block_on(real_pause(d)); }

  rt::Runtime rt_{2};
  std::string endpoint_;
  std::shared_ptr<Client> client_;
};

}  // namespace nusk::platform::etcd::testing
