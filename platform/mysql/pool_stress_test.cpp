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
#include "platform/mysql/testing.hpp"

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

// One caller: calls under a deadline that moves with their progress, with
// steps about as long as the deadline, many times.
awaitable<void> progressing_caller(std::shared_ptr<Pool> pool, unsigned seed, int rounds,
                                   std::atomic<int>* answered, std::atomic<int>* given_up) {
  std::minstd_rand rng(seed);
  for (int i = 0; i < rounds; ++i) {
    Result<PooledConn> c = co_await pool->get_conn();
    if (!c) continue;
    auto count = std::make_shared<std::atomic<uint64_t>>(0);
    auto work = [count, pause = std::chrono::microseconds(rng() % 1500),
                 steps = int(rng() % 6)](Connection&) {
      for (int s = 0; s < steps; ++s) {
        std::this_thread::sleep_for(pause);
        count->fetch_add(1);
      }
      return Status{};
    };
    StallPolicy d;
    d.count = count;
    d.idle = 1ms;
    Status st = co_await c->blocking_while_progressing<Status>(std::move(work), std::move(d));
    if (!st) ++*given_up;
    ++*answered;
  }
}

// The deadline's re-arming, the end of the call on a pool thread and the
// caller's cancel of the armed wait meet on different threads: each call is
// answered once, and every slot comes back.
TEST(MysqlPoolStress, MovingDeadlinesRaceTheEndOfTheirCalls) {
  auto url = testing::server_url();
  if (!url) GTEST_SKIP() << "no test database";
  auto o = parse_url(*url);
  ASSERT_TRUE(o) << o.error().message();
  o->pool_max = 3;
  o->acquire_timeout = 30s;
  auto pool = Pool::create(*o);

  constexpr int kThreads = 4, kCallers = 8, kRounds = 40;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kThreads; ++i) ios.push_back(std::make_unique<asio::io_context>());
  std::atomic<int> answered{0}, given_up{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kCallers; ++i)
    done.push_back(asio::co_spawn(*ios[i % kThreads],
                                  progressing_caller(pool, 7 + i, kRounds, &answered, &given_up),
                                  asio::use_future));
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  for (auto& d : done) d.get();
  EXPECT_EQ(answered.load(), kCallers * kRounds);
  // Both ends were raced: calls that finished and calls given up.
  EXPECT_GT(given_up.load(), 0);
  EXPECT_LT(given_up.load(), answered.load());

  // Every slot is back, each with a working connection.
  asio::io_context io;
  auto select = [](std::shared_ptr<Pool> p) -> awaitable<Status> {
    Result<PooledConn> c = co_await p->get_conn();
    if (!c) co_return std::unexpected(std::move(c).error());
    Result<ExecResult> r = co_await c->query("SELECT 1");
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return Status{};
  };
  std::vector<std::future<Status>> all;
  for (uint32_t i = 0; i < o->pool_max; ++i)
    all.push_back(asio::co_spawn(io, select(pool), asio::use_future));
  io.run();
  for (auto& f : all) {
    Status st = f.get();
    EXPECT_TRUE(st) << st.error().chain();
  }
  asio::io_context closing;
  auto closed = asio::co_spawn(closing, pool->disconnect(), asio::use_future);
  closing.run();
  closed.get();
}

}  // namespace
}  // namespace nusk::mysql
