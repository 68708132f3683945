/*
 * Checks that TestLoop moves a ManualTime to the waits of its coroutines, and that without one a
 * wait nothing completes ends in an exception.
 */
#include "platform/runtime/testing.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/oneshot.hpp"

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

TEST(TestLoop, RunJumpsTimeToEachWaitAndAdvanceSettlesBetweenSteps) {
  auto time = std::make_shared<ManualTime>();
  testing::TestLoop loop(time);
  const MonoTime t0 = time->mono_now();
  std::vector<Duration> woke;
  auto ticker = [&](int n) -> awaitable<int> {
    for (int i = 0; i < n; ++i) {
      co_await time->sleep_for(1s);
      woke.push_back(time->mono_now() - t0);
    }
    co_return n;
  };
  EXPECT_EQ(loop.run(ticker(3)), 3);
  EXPECT_EQ(woke, (std::vector<Duration>{1s, 2s, 3s}));

  // One advance over several periods wakes each one in turn, because the
  // loop settles after every step.
  woke.clear();
  // The clock still stands at t0 + 3s. advance() settles first, parking the first wait at 4s,
  // which two 500ms steps then reach.
  auto f = loop.spawn(ticker(3));
  loop.advance(3s, 500ms);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(woke, (std::vector<Duration>{4s, 5s, 6s}));
}

TEST(TestLoop, RunRefusesACoroutineThatWaitsOnNothing) {
  testing::TestLoop loop;
  // Real time that run() blocks before it throws.
  loop.set_stall_limit(20ms);
  auto [tx, rx] = oneshot<int>();
  auto stuck = [&rx]() -> awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  };
  EXPECT_THROW(loop.run(stuck()), std::logic_error);
  EXPECT_THROW(loop.advance(1s), std::logic_error);  // no manual time
  // The coroutine is still suspended after the throw. This lets it end while `rx` and `stuck`,
  // which it refers to, exist; `loop` outlives both.
  tx.send(5);
  loop.settle();
}

}  // namespace
}  // namespace nusk::rt
