#include "platform/runtime/select.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/runtime/interval.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

TEST(Select, PicksTheReadySourceAndTheOtherKeepsItsItem) {
  Runtime rt(2);
  auto [qtx, qrx] = unbounded_channel<int>();
  auto [otx, orx] = oneshot<>();
  auto body = [](Receiver<int>& q, OneshotReceiver<>& quit) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto i = co_await select(quit, q);
      if (i == 0) {
        got.push_back(-1);
        co_return got;
      }
      auto v = q.try_recv();
      if (!v) co_return got;
      got.push_back(*v);
    }
  };
  auto fut = asio::co_spawn(rt.executor(0), body(qrx, orx), asio::use_future);
  // Each item is taken before the next event, so only one source is ready
  // at each select and the order is fixed.
  auto feed = [](Sender<int> s, OneshotSender<> o, Receiver<int>& q) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      s.send(i);
      while (q.len() > 0) co_await testing::sleep_for(1ms);
    }
    o.send();
  };
  asio::co_spawn(rt.executor(1), feed(qtx, std::move(otx), qrx), asio::detached);
  EXPECT_EQ(fut.get(), (std::vector<int>{0, 1, 2, -1}));
  qtx.send(3);
  EXPECT_EQ(qrx.try_recv(), 3);  // sent after the loop ended: still there
}

TEST(Select, RandomOrderGivesBothAChanceAndInOrderDoesNot) {
  testing::TestLoop loop;
  auto body = []() -> awaitable<std::array<int, 3>> {
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<int>();
    atx.send(1);
    btx.send(2);
    int first_b = 0, inorder_b = 0, ready_b = 0;
    for (int i = 0; i < 200; ++i) {
      first_b += co_await select(arx, brx) == 1;
      inorder_b += co_await select(SelectOrder::InOrder, arx, brx) == 1;
      ready_b += ready_index(SelectOrder::Random, arx, brx) == size_t(1);
    }
    co_return std::array<int, 3>{first_b, inorder_b, ready_b};
  };
  auto [random_b, inorder_b, ready_b] = loop.run(body());
  EXPECT_GT(random_b, 50);
  EXPECT_LT(random_b, 150);
  EXPECT_EQ(inorder_b, 0);
  // The choice without the wait is the same as select's.
  EXPECT_GT(ready_b, 50);
  EXPECT_LT(ready_b, 150);
  auto [ctx, crx] = unbounded_channel<int>();
  auto [otx, orx] = oneshot<>();
  EXPECT_EQ(ready_index(SelectOrder::Random, crx, orx), std::nullopt);  // select would wait
  otx.send();
  EXPECT_EQ(ready_index(SelectOrder::Random, crx, orx), size_t(1));
}

TEST(Select, TimersAsSources) {
  auto time = std::make_shared<ManualTime>();
  testing::TestLoop loop(time);
  const MonoTime t0 = time->mono_now();
  auto body = [&]() -> awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = unbounded_channel<int>();
    Sleep deadline(time, 5ms);
    Interval iv(time, ex, 1h);
    bool tick_first = co_await select(SelectOrder::InOrder, rx, iv, deadline) == 1;
    co_await iv.tick();
    bool then_deadline = co_await select(rx, iv, deadline) == 2;
    co_return tick_first&& then_deadline &&
        time->mono_now() == t0 + 5ms;  // the sleep's deadline, not the tick's
  };
  EXPECT_TRUE(loop.run(body()));
}

// A producer on another thread races the quit signal: every item sent is
// either handled by the loop or still in the queue afterwards.
TEST(SelectStress, NoItemLostWhenQuitWins) {
  Runtime rt(3);
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = unbounded_channel<int>();
    auto [qtx, qrx] = oneshot<>();
    auto loop = [](Receiver<int>& q, OneshotReceiver<>& quit) -> awaitable<int> {
      int handled = 0;
      for (;;) {
        if (co_await select(quit, q) == 0) co_return handled;
        if (!q.try_recv()) co_return handled;
        ++handled;
      }
    };
    auto fut = asio::co_spawn(rt.executor(0), loop(rx, qrx), asio::use_future);
    int n = round % 50;
    std::promise<void> produced;
    auto all_sent = produced.get_future();
    asio::post(rt.executor(1), [tx = std::move(tx), n, &produced]() mutable {
      for (int i = 0; i < n; ++i) tx.send(i);
      produced.set_value();
    });
    asio::post(rt.executor(2), [qtx = std::move(qtx)]() mutable { qtx.send(); });
    int handled = fut.get();
    all_sent.get();  // the producer is done: what was not handled is queued
    int left = int(rx.len());
    EXPECT_EQ(handled + left, n);
  }
}

}  // namespace
}  // namespace nusk::rt
