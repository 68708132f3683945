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

#include "platform/base/testing.hpp"
#include "platform/etcd/client.hpp"
#include "platform/runtime/testing.hpp"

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

// A test loop and a client of the test etcd whose connection lives on it;
// skips the test when there is no etcd. The loop runs only while the test
// drives it (loop_.run, loop_.run_until, pause).
class EtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ep = endpoint();
    if (!ep) GTEST_SKIP() << "no etcd (NUSK_TEST_ETCD_ENDPOINT)";
    endpoint_ = *ep;
    auto c = loop_.run(Client::connect(loop_.io(), endpoint_));
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }

  // Lets `d` of real time pass with the loop running (etcd answers meanwhile).
  void pause(std::chrono::milliseconds d) { loop_.run(real_pause(d)); }

  rt::testing::TestLoop loop_;
  std::string endpoint_;
  std::shared_ptr<Client> client_;
};

// An etcd of the test's own (for tests that restart it), on free loopback
// ports with its data in a private directory that outlives restarts.
class PrivateEtcd {
 public:
  PrivateEtcd() : dir_("etcd") { pick_ports(); }

  // Starts etcd (again, on the same ports and data) and waits until it
  // answers; false when it does not come up. A port found free can be taken
  // by another process before etcd binds it: the first start then tries
  // fresh ports (a restart keeps its ports, its clients know them).
  bool start() {
    for (int attempt = 0;; ++attempt) {
      if (start_once()) {
        started_ = true;
        return true;
      }
      if (started_ || attempt == 2) return false;
      proc_.stop();
      pick_ports();
    }
  }
  void stop() { proc_.stop(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(client_port_); }

 private:
  void pick_ports() {
    client_port_ = nusk::testing::free_port();
    do peer_port_ = nusk::testing::free_port();
    while (peer_port_ == client_port_);
  }

  bool start_once() {
    std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    bool spawned = proc_.start(
        {"etcd", "--name", "nusk-private", "--data-dir", dir_.path() + "/data", "--listen-client-urls",
         endpoint(), "--advertise-client-urls", endpoint(), "--listen-peer-urls", peer,
         "--initial-advertise-peer-urls", peer, "--initial-cluster", "nusk-private=" + peer},
        dir_.path() + "/etcd.log");
    if (!spawned) return false;
    return proc_.wait_ready(
        [&] {
          return nusk::testing::quiet("ETCDCTL_API=3 etcdctl --endpoints=" + endpoint() + " endpoint health");
        },
        std::chrono::milliseconds(15000));
  }

  nusk::testing::TempDir dir_;
  uint16_t client_port_ = 0;
  uint16_t peer_port_ = 0;
  bool started_ = false;
  nusk::testing::ChildProcess proc_;
};

}  // namespace nusk::platform::etcd::testing
