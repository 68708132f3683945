// The pool's capacity under cancellation: takers that are cancelled at any
// point, also just as a slot is handed to them, must leave every slot to the
// pool. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <thread>

#include "platform/base/testing.hpp"
#include "platform/mysql/pool.hpp"

namespace nusk::mysql {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// One taker: races get_conn against a short random timer, many times.
awaitable<void> taker(std::shared_ptr<Pool> pool, unsigned seed, int rounds, std::atomic<int>* took) {
  using namespace asio::experimental::awaitable_operators;
  std::minstd_rand rng(seed);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    asio::steady_timer t(ex, std::chrono::microseconds(rng() % 400));
    auto got = co_await (pool->get_conn() || t.async_wait(asio::use_awaitable));
    if (got.index() == 0 && std::get<0>(got)) ++*took;
  }
}

TEST(MysqlPoolStress, CancelledTakersKeepTheCapacity) {
  // Nothing listens on the port, so every handed-out slot is an empty one
  // whose taker must open a connection: the longest window after the hand-off.
  Options o;
  o.port = nusk::testing::free_port();
  o.pool_max = 3;
  o.connect_timeout = std::chrono::seconds(1);
  o.acquire_timeout = 2000ms;
  auto pool = Pool::create(o);

  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kThreads; ++i) ios.push_back(std::make_unique<asio::io_context>());
  std::atomic<int> took{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 12; ++i)
    done.push_back(asio::co_spawn(*ios[i % kThreads], taker(pool, 1000 + i, 150, &took), asio::use_future));
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  for (auto& d : done) d.get();

  // Every slot is back: pool_max takers at once each get a slot at once (and
  // fail to connect) instead of waiting for a slot that was lost.
  asio::io_context io;
  std::vector<std::future<Result<PooledConn>>> all;
  for (uint32_t i = 0; i < o.pool_max; ++i)
    all.push_back(asio::co_spawn(io, pool->get_conn(), asio::use_future));
  io.run();
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().find("waiting for a connection"), std::string::npos) << r.error().chain();
  }
}

}  // namespace
}  // namespace nusk::mysql
