#include "platform/runtime/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

TEST(OnceCell, FailedInitLeavesItUnsetForTheNext) {
  testing::TestLoop loop;
  OnceCell<int> cell;
  auto fail = []() -> awaitable<Result<int>> { co_return make_error("no"); };
  auto ok = []() -> awaitable<Result<int>> { co_return 7; };
  auto body = [&]() -> awaitable<bool> {
    auto a = co_await cell.get_or_try_init(fail);
    if (a || a.error().message() != "no" || cell.get()) co_return false;
    auto b = co_await cell.get_or_try_init(ok);
    auto c = co_await cell.get_or_try_init(fail);  // already set: not called
    co_return b&&** b == 7 && c&&* c == *b;
  };
  EXPECT_TRUE(loop.run(body()));
  EXPECT_FALSE(cell.set(8));
  EXPECT_EQ(*cell.get(), 7);
}

// Callers on every thread race; the first initialisers fail, one succeeds, and
// then every caller sees that one value; the initialiser of a cancelled
// caller hands its turn on.
TEST(OnceCellStress, ConcurrentCallersOneValue) {
  Runtime rt(4);
  for (int round = 0; round < 30; ++round) {
    OnceCell<int> cell;
    std::atomic<int> calls{0};
    auto caller = [](OnceCell<int>& c, std::atomic<int>& calls, int id) -> awaitable<int> {
      auto init = [&calls, id]() -> awaitable<Result<int>> {
        int n = calls++;
        co_await testing::sleep_for(std::chrono::milliseconds(n % 2));
        if (n < 3) co_return make_error("not yet");
        co_return id;
      };
      for (;;) {
        auto r = co_await c.get_or_try_init(init);
        if (r) co_return **r;
      }
    };
    std::vector<std::future<int>> f;
    for (int i = 0; i < 12; ++i)
      f.push_back(asio::co_spawn(rt.executor(), caller(cell, calls, i), asio::use_future));
    // One more caller whose wait is cancelled while others initialise.
    asio::cancellation_signal sig;
    std::promise<void> gone;
    auto ex = rt.executor(0);
    asio::co_spawn(
        ex, caller(cell, calls, 99),
        asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr, int) { gone.set_value(); }));
    std::promise<void> emitted;
    asio::post(ex, [&] {
      sig.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    gone.get_future().get();
    emitted.get_future().get();
    int v = f[0].get();
    for (size_t i = 1; i < f.size(); ++i) EXPECT_EQ(f[i].get(), v);
    EXPECT_EQ(*cell.get(), v);
  }
}

}  // namespace
}  // namespace nusk::rt
