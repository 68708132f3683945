#pragma once
// Test helpers: run a coroutine to completion on a private io_context, and
// find the test database server (NUSK_TEST_MYSQL_URL).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <optional>
#include <string>

namespace nusk::mysql::testing {

template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  return run_sync(io, std::move(aw));
}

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
