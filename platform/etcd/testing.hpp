#pragma once
// Test helpers: the etcd endpoint of the test harness and unique key names.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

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

}  // namespace nusk::platform::etcd::testing

#define NUSK_ETCD_ENDPOINT_OR_SKIP(var)                                \
  auto var##_opt = ::nusk::platform::etcd::testing::endpoint();        \
  if (!var##_opt) GTEST_SKIP() << "no etcd (NUSK_TEST_ETCD_ENDPOINT)"; \
  const std::string var = *var##_opt
