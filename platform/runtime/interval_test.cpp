#include "platform/runtime/interval.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/test_util.hpp"

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

TEST(Interval, NextTickTable) {
  using TP = std::chrono::steady_clock::time_point;
  TP t0{};
  struct Case {
    MissedTick mode;
    std::chrono::milliseconds fired_at, want;
  };
  // period 10ms, tick due at 0
  for (auto c : {Case{MissedTick::Burst, 3ms, 10ms}, Case{MissedTick::Skip, 3ms, 10ms},
                 Case{MissedTick::Burst, 35ms, 10ms}, Case{MissedTick::Skip, 35ms, 40ms},
                 Case{MissedTick::Skip, 10ms, 20ms}, Case{MissedTick::Skip, 9ms, 10ms}}) {
    EXPECT_EQ(next_tick(c.mode, t0, t0 + c.fired_at, 10ms), t0 + c.want)
        << int(c.mode) << " at " << c.fired_at.count();
  }
}

TEST(Interval, FirstTickImmediateThenBurstCatchesUp) {
  Runtime rt(1);
  auto body = []() -> awaitable<bool> {
    // Periods long enough for the slack of sanitizer builds on a busy machine.
    Interval iv(co_await asio::this_coro::executor, 100ms, MissedTick::Burst);
    auto start = std::chrono::steady_clock::now();
    auto first = co_await iv.tick();
    bool immediate = std::chrono::steady_clock::now() - start < 75ms;
    co_await test::sleep_for(220ms);  // two ticks missed
    auto a = co_await iv.tick();
    auto b = co_await iv.tick();
    bool burst = std::chrono::steady_clock::now() - first < 300ms;  // no wait for a, b
    co_return immediate&& a == first + 100ms && b == first + 200ms && burst;
  };
  EXPECT_TRUE(rt.block_on(body()));
}

TEST(Interval, SkipKeepsTheGrid) {
  Runtime rt(1);
  auto body = []() -> awaitable<bool> {
    Interval iv(co_await asio::this_coro::executor, 100ms, MissedTick::Skip);
    auto first = co_await iv.tick();
    co_await test::sleep_for(220ms);
    auto a = co_await iv.tick();  // due at +100, fired late at once
    auto b = co_await iv.tick();  // +300: the missed +200 is dropped
    co_return a == first + 100ms && b == first + 300ms;
  };
  EXPECT_TRUE(rt.block_on(body()));
}

}  // namespace
}  // namespace nusk::rt
