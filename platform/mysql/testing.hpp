#pragma once
// Test helpers: find the test database server (NUSK_TEST_MYSQL_URL); the
// coroutine runner is the runtime's (platform/runtime/testing.hpp).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/runtime/testing.hpp"

namespace nusk::mysql::testing {

using rt::testing::run_sync;

// The server URL, or nothing (the caller skips) when no server was started;
// with NUSK_TEST_REQUIRE_SERVICES=1 a missing server fails the test.
inline std::optional<std::string> server_url() {
  const char* url = std::getenv("NUSK_TEST_MYSQL_URL");
  if (url && *url) return std::string(url);
  const char* req = std::getenv("NUSK_TEST_REQUIRE_SERVICES");
  if (req && std::string(req) == "1") ADD_FAILURE() << "NUSK_TEST_MYSQL_URL is not set";
  return std::nullopt;
}

}  // namespace nusk::mysql::testing

#define NUSK_MYSQL_URL_OR_SKIP(var)                                 \
  auto var##_opt = ::nusk::mysql::testing::server_url();            \
  if (!var##_opt) GTEST_SKIP() << "NUSK_TEST_MYSQL_URL is not set"; \
  const std::string var = *var##_opt
